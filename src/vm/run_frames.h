// The run of the dispatch loop from a frame to its end (Vm::run_frames),
// inlined where native callbacks run theirs: a run that meets no C++
// exception costs no call of its own.
#pragma once

#include <exception>

#include "vm/vm.h"

namespace qv {

[[gnu::always_inline]] inline RunEnd Vm::run_frames_here(ExecContext& ctx, std::size_t base, RunOutcome& out) {
    try {
        return run_loop<false>(ctx, &out, base);
    } catch (const std::exception&) {
        // Only the error is taken here: the loop resumes outside the handler.
        out.error = frame_exception_error(ctx, base);
    }
    return resume_frames(ctx, base, out);
}

}  // namespace qv
