// The virtual machine of one script thread.
//
// A Vm holds what a running program shares between its functions: globals and
// constants, the tables tying functions and classes to their chunks, the
// output buffer, the stack of source files being executed and the position of
// the instruction being executed. `run_chunk` runs a chunk: its runnable code
// (exec/code.h) in the dispatch loop (exec/interpreter.cpp), or the compiled
// code on the reference interpreter. A script call from script code runs as
// a frame of the calling loop (exec/frames.h); calls from native code, and
// calls that need a source frame of their own, nest further runs of it on
// the native stack.
//
// Everything here belongs to the Vm's thread: counts are not atomic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lang/chunk.h"
#include "lang/errors.h"
#include "lang/result.h"
#include "lang/span.h"
#include "lang/value.h"
#include "vm/deferred.h"
#include "vm/step_budget.h"
#include "vm/vm_events.h"

namespace qv {

enum class Capability : std::uint8_t;  // capabilities.h
struct CapabilityLimit;                // capabilities.h
class ExtensionManager;      // extensions subsystem
class DisposedHandles;       // extension_manager.h
struct WebResponseControl;   // web server: present only while serving a request

// The variables of a running function, by name-table slot: each slot empty or
// holding a cell shared with the closures that captured it.
using CellVector = std::vector<Ref<CellObject>>;

// Canonical paths already run by `include_once` within the outermost native entry.
using IncludeOnceSet = std::shared_ptr<std::unordered_set<std::string>>;
// Extension object handles released by a disposing extension method.
using DisposedHandleSet = std::shared_ptr<DisposedHandles>;

// Script calls nest no deeper than this, whether as frames of one loop or as
// nested runs on the native stack. Script threads get a stack large enough
// for as many nested runs (see script_runner.cpp).
inline constexpr std::uint32_t kMaxRunDepth = 10000;
// A run is refused when less native stack than this is left (value walks of
// the deepest allowed values need it even in sanitizer builds).
inline constexpr std::size_t kNativeStackReserve = std::size_t{4} << 20;
// An index write may grow an array by at most this many elements at once.
inline constexpr std::uint64_t kMaxArrayGrowth = 16'777'216;

// Variable names are short: an inline FNV-1a hash beats the library's.
struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};
template <class T>
using NameMap = std::unordered_map<std::string, T, TransparentHash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, TransparentHash, std::equal_to<>>;

// A number no other stamp of the process has had; a moved-from stamp takes
// a new one. Chunks remember the global slots they reach under the stamp of
// the Vm's globals (see `globals_shape_changed`).
class UniqueStamp {
public:
    UniqueStamp() noexcept : value_(next()) {}
    UniqueStamp(const UniqueStamp&) = delete;
    UniqueStamp& operator=(const UniqueStamp&) = delete;
    UniqueStamp(UniqueStamp&& o) noexcept : value_(std::exchange(o.value_, next())) {}
    UniqueStamp& operator=(UniqueStamp&& o) noexcept {
        value_ = std::exchange(o.value_, next());
        return *this;
    }
    std::uint64_t value() const noexcept { return value_; }
    void renew() noexcept { value_ = next(); }

private:
    static std::uint64_t next() noexcept;
    std::uint64_t value_;
};

// A source file being executed; `dir` is the base of relative paths.
struct SourceFrame {
    std::string file;
    std::string dir;
};

// Where a register's value came from, to word operand errors and to recognise
// values read from `this`. Absent when `span` is null. The span and variable
// point into a chunk that outlives the run, or that `span_owner` holds.
struct RegisterSource {
    const Span* span = nullptr;
    const std::string* variable = nullptr;  // name the value was loaded from
    bool undefined = false;                 // that name was found nowhere
    // The chunk of the span, for a span in a chunk the run does not hold (a
    // call's result).
    Ref<HeapObject> span_owner;

    bool present() const noexcept { return span != nullptr; }
};

inline bool register_source_is_this(const RegisterSource& s) noexcept {
    // Size first, then a fixed-length compare the compiler inlines: this
    // runs on every member access.
    return s.span && s.variable && s.variable->size() == 4 && std::memcmp(s.variable->data(), "this", 4) == 0;
}

struct TryHandler {
    std::uint64_t catch_target = 0;
    std::uint32_t catch_slot = 0;
};

enum class FlowKind : std::uint8_t { Ended, Returned, Thrown, Exited, Next, JumpTo };

// The outcome of one instruction or one run of the loop.
struct Flow {
    FlowKind kind = FlowKind::Ended;
    Value value;                // Returned, Thrown, Exited
    std::uint64_t target = 0;   // JumpTo

    static Flow ended() { return {}; }
    static Flow returned(Value v) { return {FlowKind::Returned, std::move(v), 0}; }
    static Flow thrown(Value v) { return {FlowKind::Thrown, std::move(v), 0}; }
    static Flow exited(Value v) { return {FlowKind::Exited, std::move(v), 0}; }
    static Flow next() { return {FlowKind::Next, Value(), 0}; }
    static Flow jump_to(std::uint64_t t) { return {FlowKind::JumpTo, Value(), t}; }
};

using RunResult = Result<Flow, RuntimeError>;

// How a run of the loop to the end of its frame ended. What it gives is
// left in the RunOutcome its caller handed it (the value of a return, throw
// or exit; the error of a failure), so that native code calling a script
// function many times reads each result where it lies.
enum class RunEnd : std::uint8_t { Ended, Returned, Thrown, Exited, Failed };
struct RunOutcome {
    Value value;
    Deferred<RuntimeError> error;
};
using CallResult = Result<Value, RuntimeError>;
using VoidResult = Result<void, RuntimeError>;

class Vm;
class ScriptCallback;
class ReferenceRun;
namespace exec {
struct Frame;
class Stack;
struct RunCode;
}  // namespace exec

inline constexpr std::uint32_t kNoSlot = UINT32_MAX;

// What an instruction's step outside the dispatch loop sees of its frame:
// the running chunk and the run's state.
struct ExecContext {
    const Chunk& chunk;
    std::uint64_t pc;  // the compiled instruction running
    Vm& vm;
    Value* registers;
    std::uint32_t register_slots;  // the compiled code's registers: register count + 1
    CellVector* cells;             // null at a program's top level
    Ref<Chunk>& shared_chunk;      // the run's shared chunk handle, made on first need
    Ref<ActivationObject>& activation;  // what the run's closures share, made by the first
    // The reference interpreter's whole source record of every register;
    // null for the runnable code, whose sources are worked out at need.
    RegisterSource* sources = nullptr;
    // The runnable code of the frame (its shared member keys), null for the
    // reference interpreter.
    const exec::RunCode* code = nullptr;
    // Every register of the frame, its variables' registers included.
    std::uint32_t window_slots = 0;
    // `cells` is the call's own vector (a nested run's), not a closure's:
    // a cell in it that nothing else holds is held by this run alone.
    bool cells_own = false;
};

// The RegisterSource of register `r` of a reference run (absent for the
// runnable code's frames).
RegisterSource register_source_of(const ExecContext& ctx, std::uint32_t r);
// Whether register `r` of a reference run was read from the variable `this`.
bool register_is_this(const ExecContext& ctx, std::uint32_t r);

class Vm {
public:
    Vm();
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;
    Vm(Vm&&) noexcept;
    Vm& operator=(Vm&&) noexcept;
    ~Vm();

    // A Vm rooted at `root`, normalised lexically (no file access).
    static Vm with_root(const std::filesystem::path& root);
    static Vm with_root_str(std::string_view root);

    // ---- dispatch loop -------------------------------------------------
    // Runs `chunk` (a heap chunk that outlives the call) to its end. `cells`
    // is the call's own cell vector, never a closure's (null at top level);
    // `function_name` must stay valid during the run.
    RunResult run_chunk(const Chunk& chunk, CellVector* cells = nullptr, const std::string* function_name = nullptr,
                        Ref<Chunk> shared_chunk = {});
    // The run of `ctx`'s chunk on the reference interpreter (exec/reference.cpp),
    // once run_chunk has set it up.
    RunResult run_reference(ExecContext& ctx);
    // Its steps, out of line: only the loop's own frame stays on the native
    // stack while a call nests a run.
    [[gnu::noinline]] void reference_step(ReferenceRun& run, const Instruction& ins, RunResult& step);
    // What follows a step: false when it ends the run, with what it gives in `step`.
    [[gnu::noinline]] bool reference_goes_on(ReferenceRun& run, RunResult& step);

    // ---- variables (program top level: globals by name; functions: cells) --
    VoidResult store_variable(const Chunk& chunk, CellVector* cells, std::uint32_t slot, Value value,
                              std::uint64_t pc);
    VoidResult store_name(const Chunk& chunk, Ref<Chunk>& shared, CellVector* cells, std::uint32_t slot,
                          Value value, std::uint64_t pc);
    VoidResult define_constant(const Chunk& chunk, Ref<Chunk>& shared, CellVector* cells, std::uint32_t slot,
                               Value value, std::uint64_t pc);
    VoidResult import_variable(const Chunk& chunk, CellVector* cells, std::string_view name, Value value,
                               std::uint64_t pc);
    // `constant_flags` may be shorter than `slots`; missing flags are clear.
    VoidResult destructure(const Chunk& chunk, Ref<Chunk>& shared, CellVector* cells, const Value& source,
                           std::span<const std::uint32_t> slots, std::span<const std::uint32_t> constant_flags,
                           std::uint64_t pc);
    VoidResult define_global_constant(const Chunk& chunk, Ref<Chunk>& shared, std::uint32_t symbol, Value value,
                                      std::uint64_t pc);
    // The global of that name; a LocalFunction with a defining chunk becomes a Function on it.
    std::optional<Value> lookup_global(std::string_view name) const;
    // The entry of that global in `globals`, copied there first from the
    // rendering machine when this one runs a template tag; end() when none.
    NameMap<Value>::iterator find_global(std::string_view name);
    // The global's value as it stands, here or in the rendering machines; null when none.
    const Value* peek_global(std::string_view name) const;
    bool has_global(std::string_view name) const { return peek_global(name) != nullptr; }
    // The run's shared chunk handle, made now when missing.
    Ref<Chunk>& shared_chunk_for(const Chunk& chunk, Ref<Chunk>& shared);

    // "symbol number {} does not exist" beyond the table.
    Result<const std::string*, RuntimeError> chunk_symbol_at(const Chunk& chunk, std::uint32_t symbol,
                                                             std::uint64_t pc) const;

    // ---- errors --------------------------------------------------------
    // At the current span and function name; no thrown value.
    RuntimeError runtime_error(std::string message, std::uint64_t pc) const;
    RuntimeError runtime_error_str(std::string_view message, std::uint64_t pc) const;
    RuntimeError runtime_error_at(std::string message, const Span& span, std::uint64_t pc) const;

    // Ok when the capability is on; else the denial at the current position.
    VoidResult require_capability(Capability c, std::uint64_t pc) const;

    // ---- paths and output ----------------------------------------------
    std::string current_script_dir() const;
    std::string current_script_file() const;
    // `resolve_script_path` of `path` against the root and the current script dir.
    std::string resolve_script_relative(std::string_view path) const;
    // The display text of `arg` resolved that way; a missing or empty one fails with `message`.
    Result<std::string, RuntimeError> required_path_argument(const Value* arg, std::string_view message,
                                                             std::uint64_t pc) const;
    // Argument 0 replaced by its resolved path; "{call} requires a path argument" without one.
    VoidResult take_path_argument(std::vector<Value>& args, std::string_view call, std::uint64_t pc) const;
    // Writes the output buffer to standard output and empties it; flushes.
    void flush_output();
    // Loads and installs the extensions of the root's `extensions` folder.
    Result<void> load_extensions();
    Result<void> install_extensions(std::shared_ptr<ExtensionManager> manager);

    // ---- template strings ----------------------------------------------
    Span template_position(std::string_view text, std::size_t offset) const;
    Vm fork_for_template() const;

    // Current position and function of the running instruction.
    // While a frame of the runnable code runs, the current span is its
    // instruction's (live), looked up only when asked for at the frame's
    // saved pc, which the loop saves before whatever may ask; otherwise it
    // is the span of one instruction of a chunk (kept), which a finished
    // run leaves as its last.
    const Span* current_span() const noexcept {
        if (span_live_) return live_span();
        return span_kept_ ? current_span_chunk_->span_at(kept_span_pc_) : nullptr;
    }
    const std::string* current_function_name() const noexcept;
    // The current span made instruction `pc` of `chunk`'s (the reference
    // interpreter's, as each of its instructions begins).
    void set_current_instruction(const Chunk& chunk, std::uint64_t pc) noexcept {
        span_live_ = false;
        span_kept_ = true;
        current_span_chunk_ = &chunk;
        kept_span_pc_ = pc;
    }
    // The chunk the current span points into, and the reference that keeps
    // it alive once its run has ended (null while it is still running).
    const Chunk* current_span_chunk() const noexcept { return current_span_chunk_; }
    const Ref<HeapObject>& current_span_owner() const noexcept { return current_span_owner_; }

    // Step budget for fuzzing: when set, a run fails once that many steps
    // (runs started and jumps taken, which bound every loop) have happened
    // on this Vm. Off (0) by default.
    void set_step_budget(std::uint64_t budget) noexcept {
        step_budget_ = budget;
    }
    // From any thread: the run stops at its next step, as when its budget
    // is spent ("step budget exhausted").
    void interrupt() noexcept { step_budget_ = 1; }
    // What stops this Vm's run from another thread; the Vms it makes for
    // template tags share it.
    std::shared_ptr<RunStop> run_stop;

    // ---- calls, member lookup, built-ins ----
    // Defined in src/vm/calls*.cpp, members*.cpp and builtins*.cpp.
    CallResult call_value(const Chunk& calling_chunk, Value callee, std::vector<Value> args, std::uint64_t pc);
    CallResult call_function(const Chunk& chunk, std::uint32_t index, std::vector<Value> args, std::uint64_t pc);
    CallResult call_function_with_this(const Chunk& chunk, std::uint32_t index, std::vector<Value> args,
                                       std::optional<Value> receiver, const CellVector* captured,
                                       std::uint64_t pc);
    CallResult call_function_with_receiver(const Chunk& chunk, std::uint32_t index, std::vector<Value> args,
                                           Value receiver, std::uint64_t pc);
    // The common part of every script call (calls_invoke.h).
    template <class ArgAt, class Bound>
    CallResult invoke_script(const Chunk& chunk, std::uint32_t index, std::size_t argc, ArgAt&& arg, Bound&& bound,
                             std::optional<Value> receiver, const CellVector* captured, std::uint64_t pc);
    CallResult call_callback(const Chunk& calling_chunk, Value callee, std::vector<Value> args, std::uint64_t pc);
    VoidResult deliver_error_callback(const Chunk& chunk, std::optional<Value> callback, std::string text);
    CallResult call_function_by_name(std::string_view name, std::vector<Value> args);
    Result<std::pair<std::string, Value>, RuntimeError> call_function_capture(Ref<Chunk> chunk);
    // Runs a program's top level; the output text on success.
    Result<std::string, RuntimeError> run_main(const Chunk& program);
    std::optional<IncludeOnceSet> enter_native_scope();
    void leave_native_scope(std::optional<IncludeOnceSet> saved);
    // "Uncaught exception: {}" carrying the value.
    RuntimeError uncaught_exception(std::uint64_t pc, const Value& thrown) const;
    // Member access by name; an error text on failure.
    Result<Value> get_member(const Value& receiver, const Value& key, bool through_this);
    CallResult call_builtin(const Chunk& calling_chunk, std::string_view name, std::vector<Value> args,
                            std::uint64_t pc);
    // A method called on `receiver` by name (a BoundMethod being called).
    CallResult call_method(const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                           bool through_this, std::vector<Value> args, std::uint64_t pc);
    // A method of a kind a module registered (registry.h).
    CallResult call_registered_method(const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                                      std::vector<Value>& args, std::uint64_t pc);
    // An empty argument vector, reusing the buffer of a finished call when
    // there is one; script calls hand their buffers back.
    std::vector<Value> take_arg_vector() {
        if (arg_vector_pool_.empty()) return {};
        std::vector<Value> v = std::move(arg_vector_pool_.back());
        arg_vector_pool_.pop_back();
        return v;
    }
    void recycle_arg_vector(std::vector<Value>&& v) {
        v.clear();
        if (v.capacity() != 0 && arg_vector_pool_.size() < kVectorPoolLimit) arg_vector_pool_.push_back(std::move(v));
    }
    // ---- end of calls, member lookup, built-ins ----

    // ---- state (Vm record) ---------------------------------------------
    // The value of an `exit` that is ending the runs; the loop looks at it
    // after every instruction that may run code.
    std::optional<Value> exit_value;
    void set_exit_value(std::optional<Value> value) { exit_value = std::move(value); }
    std::optional<Value> take_exit_value() { return std::exchange(exit_value, std::nullopt); }
    std::string output;
    // Set on a machine whose output nobody reads (a desktop application's
    // main script): flushing and `echo` drop the text instead of writing it.
    bool output_discarded = false;
    std::string root_path = ".";   // display form
    bool root_path_is_utf8 = true;
    std::vector<SourceFrame> source_frames;
    // Entries are never removed: chunks remember pointers to them. Whoever
    // replaces the table wholesale, or changes constant_names, calls
    // globals_shape_changed().
    NameMap<Value> globals;
    // A template tag's machine sees the globals of the machine rendering it
    // (under the rendering function's variables, which `globals` starts
    // with) without copying them all: a global is copied into `globals` the
    // first time the tag uses it, and the tag's writes stay its own.
    const Vm* template_parent = nullptr;
    NameSet constant_names;
    NameMap<Ref<Chunk>> defining_chunks;                          // global function name -> defining chunk
    std::uint64_t defining_chunks_version = 0;  // bumped by every change of defining_chunks
    // Every change of defining_chunks or constant_names calls this: what
    // chunks remember of global slots no longer holds.
    void globals_shape_changed() noexcept {
        ++defining_chunks_version;
        globals_stamp_.renew();
    }
    std::uint64_t globals_stamp() const noexcept { return globals_stamp_.value(); }
    DisposedHandleSet disposed_handles;
    IncludeOnceSet include_once;
    std::shared_ptr<ExtensionManager> extension_manager;
    // Set on a machine that may use fewer capabilities than the process
    // (copied to its template forks and tasks).
    std::shared_ptr<const CapabilityLimit> capability_limit;
    std::shared_ptr<WebResponseControl> web_request;
    std::uint32_t native_depth = 0;
    std::uint64_t next_callback_id = 1;
    // Nested runs on this thread before this Vm's first frame (a template
    // fork continues its parent's count); run_depth() counts the frames too.
    std::uint32_t outer_run_depth = 0;
    std::uint32_t run_depth() const noexcept;
    // Values native code holds across a script call it makes (a new
    // instance while its constructor runs), for the store check to count
    // among the holders outside containers.
    std::vector<const Value*> held_across_calls;
    // How many of the values held outside containers by this Vm's runs are
    // `id`: the registers of every run and frame, the receivers frames keep
    // and held_across_calls. Stops counting at `enough`; nullopt when that
    // would read more than `budget` registers (store_cycles.cpp).
    std::optional<std::size_t> count_held_outside_containers(const void* id, std::size_t enough,
                                                             std::size_t budget) const;
    VmEvents events;  // timers, task completions, network callbacks

private:
    friend class ScriptCallback;  // native code's calls of script functions enter frames as the loop does
    friend class ReferenceRun;
    friend struct RunFrameGuard;

    // ---- frames (exec/interpreter.cpp) ----
    // The loop over the frames from the top one, until the frame at
    // `entry` (the stack's depth index) ends: how it ended, with what that
    // gives in `out`. A script call from a frame enters the callee's frame
    // in the loop; the frame at `entry` is left on the stack.
    RunEnd execute(RunOutcome& out);  // runs the newest frame
    // A script call of `function` entered as a frame: its arguments
    // `from[args[i]]`, `receiver` bound to `this`, a closure's `captured`
    // cells. Null when the call is to take the general way (`err` unset)
    // or failed before its body began (`err` set: the depth limit, the
    // step budget).
    exec::Frame* enter_call(const FunctionProto& function, const Value* from, std::span<const std::uint32_t> args,
                            const Value* receiver, const CellVector* captured, Deferred<RuntimeError>& err);
    // The end of a frame: its registers cleared, its records released, the
    // Vm's function and depth restored, the frame popped.
    void end_frame(exec::Frame& f);
    // The current span made the frame's running instruction's, looked up
    // when asked for.
    void go_live(const exec::Frame& f) noexcept;
    // A live span fixed to the frame's running instruction, its chunk kept
    // alive while it is current.
    void keep_span(const exec::Frame& f);
    // The chunk of a kept span held alive when it is `chunk`.
    void keep_span_owner(const Chunk& chunk);
    const Span* live_span() const noexcept;
    // The blame tag of a call's result (exec/blame.h) from the current span,
    // once the call at `pc` of `chunk` has returned.
    Value call_span_tag(const Chunk& chunk, std::uint64_t pc) const;
    // The error at instruction `pc` of the C++ exception being handled;
    // called only from a handler.
    RuntimeError current_exception_error(std::uint64_t pc) const;
    // A script call's result from its run's outcome, as the call at `pc`
    // answers it.
    CallResult call_outcome(RunResult&& flow, std::uint64_t pc);
    // The same for a run that ended with `end`, answered in place: true with
    // the call's value in `out.value`, false with its error in `out.error`.
    bool settle_call(RunEnd end, RunOutcome& out, std::uint64_t pc);
    // The running instruction's index, in the innermost frame (0 for none).
    std::uint64_t innermost_pc() const;

    UniqueStamp globals_stamp_;
    // Renewed whenever the source frame stack changes: a chunk remembers
    // under which stamp it was found to need no frame of its own.
    UniqueStamp frames_stamp_;
    void renew_frames_stamp() noexcept { frames_stamp_.renew(); }
    // The current span: live (the top frame's instruction), or kept (instruction
    // kept_span_pc_ of current_span_chunk_), or none.
    bool span_live_ = false;
    bool span_kept_ = false;
    const Chunk* current_span_chunk_ = nullptr;
    std::uint64_t kept_span_pc_ = 0;
    Ref<HeapObject> current_span_owner_;  // keeps the chunk of the last finished run's span alive
    std::unique_ptr<exec::Stack> stack_;
    // Buffers of finished calls, kept so the next calls need not allocate.
    static constexpr std::size_t kVectorPoolLimit = 256;
    std::vector<std::vector<Value>> arg_vector_pool_;
    std::vector<CellVector> cell_vector_pool_;
    friend class PooledCells;
    StepBudget step_budget_;
    std::uint64_t steps_run_ = 0;
};

// "JSON_PRETTY", "QV", "Math", "ffi": names no script may define.
bool is_reserved_constant_name(std::string_view name) noexcept;
// The cell of a slot; none beyond the vector or for an empty slot.
inline CellObject* cell_at_slot(const CellVector* cells, std::uint32_t slot) noexcept {
    return cells && slot < cells->size() ? (*cells)[slot].get() : nullptr;
}

// Built-in values by name (defined with the built-ins).
std::optional<Value> builtin_function_value(std::string_view name);
std::optional<Value> builtin_global_object(std::string_view name);
// The module objects among those (QV, Math), which no store can replace:
// their names are reserved constants.
const Value* builtin_module_object(std::string_view name);

}  // namespace qv
