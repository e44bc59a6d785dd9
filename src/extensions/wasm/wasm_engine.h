// The WebAssembly engine: modules compiled once and shared read-only by any
// number of threads, and instances that each belong to one thread, linked to
// the WASI preview 1 host and nothing else.
//
// Guest code runs synchronously on the calling thread, in slices: between two
// slices the instance checks its engine's epoch against its deadline and its
// time limit, so a deadline, or an interruption flag read by the deadline
// callback, stops even a guest that loops for ever. A trap, an exit of the
// guest (proc_exit) and such a stop all end the call with an error; none
// ends the host.
//
// No engine header appears here: the engine library is used only inside the
// .cpp files of this folder, which are built as C++17 (its headers need it),
// so this header keeps to what C++17 and C++20 share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "extensions/wasi/guest_memory.h"
#include "extensions/wasm/wasm_types.h"
#include "lang/result.h"

namespace qv::wasi {
class Context;
}

namespace qv::wasm {

inline constexpr std::uint64_t kWasmPageBytes = 65536;

struct EngineConfig {
    // Instances of modules compiled with this engine honour epoch deadlines.
    bool epoch_interruption = false;
    // The most bytes one memory of an instance may hold: a memory that
    // starts larger fails the instantiation, and a memory.grow past it stops
    // the call with a trap that says so (a grow the module's own maximum
    // refuses answers -1, as the instruction does).
    std::uint64_t memory_limit = 1073741824;
};

// One per loaded extension. Its epoch counter may be advanced from any thread.
class Engine {
public:
    static std::shared_ptr<Engine> create(EngineConfig config = {});

    bool epoch_interruption() const noexcept { return config_.epoch_interruption; }
    std::uint64_t memory_limit() const noexcept { return config_.memory_limit; }
    std::uint64_t epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
    void increment_epoch() noexcept { epoch_.fetch_add(1, std::memory_order_acq_rel); }

    explicit Engine(EngineConfig config) : config_(config) {}

private:
    EngineConfig config_;
    std::atomic<std::uint64_t> epoch_{0};
};

// A validated, compiled module: read-only, shared by every instance of it.
class Module {
public:
    // Parses and validates the bytes; the engine's text on failure.
    static Result<std::shared_ptr<const Module>> compile(std::shared_ptr<Engine> engine, const std::uint8_t* bytes,
                                                         std::size_t size);
    ~Module();

    const std::shared_ptr<Engine>& engine() const noexcept { return engine_; }
    const std::vector<ExportInfo>& exports() const noexcept { return exports_; }
    const std::vector<ImportInfo>& imports() const noexcept { return imports_; }
    const ExportInfo* find_export(std::string_view name) const noexcept;

    struct Compiled;
    const Compiled& compiled() const noexcept { return *compiled_; }

private:
    Module() = default;
    std::shared_ptr<Engine> engine_;
    std::unique_ptr<Compiled> compiled_;
    std::vector<ExportInfo> exports_;
    std::vector<ImportInfo> imports_;
};

// How a call ended when it did not return.
enum class StopKind {
    Trap,         // the guest trapped (message: the engine's description)
    Exit,         // the guest called proc_exit (exit_code)
    Interrupted,  // a deadline, a time limit or the deadline callback stopped it
};

struct CallError {
    StopKind kind = StopKind::Trap;
    std::string message;
    std::uint32_t exit_code = 0;
};

// What the epoch-deadline callback decides: stop the guest with `stop` as
// the message, or let it run until `continue_ticks` ticks past the epoch now.
struct EpochDecision {
    std::optional<std::string> stop;
    std::uint64_t continue_ticks = 1;
};

// The results of a call: held inline, as a function has one result or none
// nearly always.
using CallResults = boost::container::small_vector<Value, 2>;

// An exported function of one instance, with its type.
struct Function {
    std::uint32_t export_index = 0;
    FuncType type;
};

class Instance {
public:
    // Instantiates `module` with `context` as its WASI host (made with
    // wasi::Context::create). Every import must be a WASI preview 1 function
    // of exactly its type. A start function runs as a call does.
    static Result<std::unique_ptr<Instance>> instantiate(std::shared_ptr<const Module> module,
                                                         std::shared_ptr<wasi::Context> context);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const Module& module() const noexcept { return *module_; }
    wasi::Context& wasi() noexcept { return *wasi_; }

    // The exported function `name`, or the engine's text when it is missing
    // or not a function; with `type`, also when its type differs.
    Result<Function> function(std::string_view name) const;
    Result<Function> function(std::string_view name, const FuncType& type) const;

    // Calls `f` with `args`, which must match its parameter types.
    Result<CallResults, CallError> call(const Function& f, const Value* args, std::size_t count);
    Result<CallResults, CallError> call(const Function& f, std::initializer_list<Value> args) {
        return call(f, args.begin(), args.size());
    }
    Result<CallResults, CallError> call(const Function& f, const std::vector<Value>& args) {
        return call(f, args.data(), args.size());
    }

    // The exported memory "memory" as it is now (a view that a later call
    // may invalidate by growing the memory); empty when there is none.
    wasi::GuestMemory memory() noexcept;
    bool has_memory() const noexcept;
    // Copies out of or into the memory; out of bounds gives the engine's text.
    Result<void> read_memory(std::uint64_t ptr, std::uint8_t* out, std::size_t len);
    Result<void> write_memory(std::uint64_t ptr, const std::uint8_t* bytes, std::size_t len);

    // The guest stops once the engine's epoch reaches now + `ticks` (only
    // when the engine has epoch interruption), or calls `callback` then.
    void set_epoch_deadline(std::uint64_t ticks) noexcept;
    void set_epoch_deadline_callback(std::function<EpochDecision()> callback);
    // Calls stop (Interrupted) once `limit` has passed from their start;
    // nothing means no limit. This works whatever the engine's settings.
    void set_call_time_limit(std::optional<std::chrono::steady_clock::duration> limit) noexcept;

    struct State;

private:
    Instance() = default;
    std::shared_ptr<const Module> module_;
    std::shared_ptr<wasi::Context> wasi_;
    std::unique_ptr<State> state_;
};

}  // namespace qv::wasm
