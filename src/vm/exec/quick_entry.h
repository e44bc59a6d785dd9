// The quick entry of a script call: the frame of a call whose function's
// plan (CallPlan) says where its parameters start, entered with nothing
// that may fail or allocate. The dispatch loop's calls and the general
// entry (Vm::enter_call) both try it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "vm/chunk_memo.h"
#include "vm/exec/frames.h"

namespace qv::exec {

// The quick entry of a call by its plan's way: the frame of the call of
// `argc` arguments (the registers `args` of `from`), when the way is made,
// the arguments leave no parameter to its default and the stack has room;
// else null, and the general entry answers.
[[gnu::always_inline]] inline Frame* enter_quick(Stack& stack, const CallPlan& plan, const CallWay& way,
                                                 const Value* from, const std::uint32_t* args, std::uint32_t argc,
                                                 const CellVector* captured, const Value* receiver) noexcept {
    const RunCode* code = way.code;
    const std::size_t n = way.params.size();
    if (!code || argc < n || !stack.fits(code->window)) return nullptr;
    Value* base;
    Frame* f = stack.push_fitting(code->window, base);
    f->code = code;
    f->base = base;
    f->ip = code->code.data();
    f->flags = 0;
    f->cells = const_cast<CellVector*>(captured);
    f->function_name = plan.name;
    // The window's values are Empty: nothing to let go of.
    const std::uint16_t* params = way.params.data();
    for (std::size_t i = 0; i < n; ++i) ::new (&base[params[i]]) Value(from[args[i]]);
    if (way.this_register != kNoTag) ::new (&base[way.this_register]) Value(*receiver);
    return f;
}

}  // namespace qv::exec
