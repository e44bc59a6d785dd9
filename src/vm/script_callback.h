// A function that native code calls many times in a row: array and object
// callbacks, sort comparators, replacement functions. The callee is resolved
// once, when the native method starts; each call of a script function then
// enters its frame on the Vm's frame stack as a script call from the
// dispatch loop would (the arguments copied straight into the parameters the
// function declares, a closure running on its own cells) and runs the body in
// a loop of its own until that frame returns. The loop leaves the value in
// this object's result slot and answers only how the run ended, so no
// result object is built and moved per call. Any other callee, and every
// call the frame machinery declines (the depth limit, the step budget, a
// source frame to push, a pending exit), takes the general call, which
// answers those cases as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

class ScriptCallback {
public:
    // How a callee that is no script function is called: as call_callback
    // calls it (built-ins and bound methods give Empty) or as call_value does.
    enum class Others : std::uint8_t { AsCallback, AsValue };

    // The callee is held for as long as the object lives; `calling_chunk`
    // resolves a bare function index, as in the general call.
    ScriptCallback(Vm& vm, const Chunk& calling_chunk, Value callee, std::uint64_t pc,
                   Others others = Others::AsCallback);
    // The method `name` of `receiver`, called from outside its class as
    // Vm::call_method calls it; a class's script method runs in place with
    // the receiver as `this`.
    ScriptCallback(Vm& vm, const Chunk& calling_chunk, Value receiver, std::string_view name, std::uint64_t pc);
    ScriptCallback(const ScriptCallback&) = delete;
    ScriptCallback& operator=(const ScriptCallback&) = delete;

    // How many leading arguments a call reads: the parameters of a script
    // function, all of them for any other callee. Callers may leave the
    // arguments beyond it unmade.
    std::size_t arguments_read(std::size_t given) const noexcept { return read_limit_ < given ? read_limit_ : given; }

    // Calls the callee with `args[0..argc)`; only the first
    // arguments_read(argc) of them are read. True when the call succeeded,
    // its value then in result() until the next call; false when it
    // failed, its error then in failure().
    [[nodiscard]] bool call(const Value* args, std::size_t argc);
    // The same with the values at `positions` of `values` (elements of a
    // list, read where they lie).
    [[nodiscard]] bool call_at(const Value* values, std::span<const std::uint32_t> positions);
    // The same with a whole argument vector, which the general call takes over.
    [[nodiscard]] bool call_vector(std::vector<Value>&& args);
    // One call's answer as a CallResult, for a callee called once.
    CallResult call_once(std::vector<Value>&& args);

    Value& result() noexcept { return outcome_.value; }
    // The last call's error, handed over.
    Unexpected<RuntimeError> failure() { return fail(std::move(*outcome_.error)); }

    const Value& callee() const noexcept { return callee_; }

private:
    // The script function called in place; null for any other callee. Looked
    // up in its table at each call: only a chunk still being built grows it.
    const FunctionProto* script_function() const noexcept {
        return body_owner_ && index_ < body_owner_->functions.size() ? &body_owner_->functions[index_] : nullptr;
    }
    // The body run as a frame of the frame stack, `entered`.
    bool run_entered(exec::Frame& entered);
    // The frame of a call of the script function bound from those
    // arguments; null when the call is to take the general way (or failed,
    // its error then in the outcome: `failed` is set).
    exec::Frame* enter(const Value* values, std::span<const std::uint32_t> positions, std::size_t argc,
                       bool& failed);
    bool call_general(std::vector<Value> args);

    Vm& vm_;
    const Chunk& calling_chunk_;
    Value callee_;  // the receiver of a method called by name
    std::uint64_t pc_;
    Others others_;
    // A method called by name: its name, and, when it runs in place, the
    // receiver and the chunk of its class's methods, held for the calls.
    bool by_name_ = false;
    std::string_view method_name_;
    const Value* receiver_ = nullptr;
    Ref<HeapObject> methods_chunk_;
    // For a script function called in place: the chunk whose function table
    // holds it (null otherwise), its index there and a closure's cells.
    const Chunk* body_owner_ = nullptr;
    std::uint32_t index_ = 0;
    const CellVector* captured_ = nullptr;
    // The parameter count of a script function found in its table, which
    // no call changes (tables only grow); every argument for any other.
    std::size_t read_limit_ = SIZE_MAX;
    // Whether the native stack had room for the loop's nested runs.
    bool stack_room_ = false;
    // The last call's value or error.
    RunOutcome outcome_;
};

}  // namespace qv
