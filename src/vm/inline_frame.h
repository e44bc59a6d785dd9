// The records of a run of the dispatch loop: what it changed on the Vm and
// gives back when it ends, and the whole state of a script call that runs
// inside its caller's loop instead of a nested one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vm/register_stack.h"
#include "vm/vm.h"

namespace qv {

struct Vm::RunSaved {
    RegisterStack::Mark window;
    const std::string* function = nullptr;
    // A run's alone (finish_run): a frame run in place leaves them as they are.
    const std::uint64_t* pc = nullptr;
    std::size_t inline_base = 0;
    bool pushed_frame = false;
};

// What run_chunk and invoke_script keep on the native stack for one call,
// kept here for a call the loop runs in place. Records are reused, so their
// buffers (handlers, cells) keep their capacity.
struct Vm::InlineFrame {
    std::uint64_t frame_pc = 0;
    std::vector<TryHandler> handlers;
    Ref<Chunk> shared_chunk;
    Ref<ActivationObject> activation;
    CellVector cells;
    // The function whose parameter cells `cells` keeps, empty and held
    // nowhere else, between its calls; null when it keeps none. A call with
    // a receiver binds `this` in `this_slot`, and the record may keep that
    // cell too (`keeps_this`) for the next call with a receiver.
    const FunctionProto* cells_for = nullptr;
    std::optional<std::uint32_t> this_slot;
    bool keeps_this = false;
    // A method's receiver and chunk, alive for the whole call.
    Value receiver;
    Ref<HeapObject> held;
    // Whether the call set the receiver, its chunk or cells of its own
    // (end_inline_frame gives them up).
    bool binds = false;
    // Whether the call is a class's static call, whose receiver is the new
    // instance it gives when it returns nothing (it binds too).
    bool constructs = false;
    RunSaved saved;
    ExecContext* caller = nullptr;
    // The context of the call running in this record (null before the
    // first): one of those kept for the last bodies the record ran, since a
    // record often cycles through a few functions (the methods one method
    // calls in turn), and only what differs between runs of one body is set
    // again on entry. A body met anew takes the slots in turn.
    static constexpr std::size_t kKeptContexts = 4;
    ExecContext* context = nullptr;
    const Chunk* context_chunk = nullptr;  // context's chunk, tested in one load
    std::optional<ExecContext> kept_contexts[kKeptContexts];
    const Chunk* kept_chunks[kKeptContexts] = {};  // each kept context's chunk, null for none
    std::uint8_t next_kept = 0;

    // The end of the call (Vm::end_frame_here); at a return, `returned` is
    // the value it gives, which a static call's record makes good first
    // (constructor_result), while it still holds the instance.
    void end(Vm& vm, Value* returned);
};

}  // namespace qv
