// Loops, break and continue. Every loop is: a setup run once, a head run on
// each iteration (a condition test or an iterator step that leaves when done),
// the body, and a back jump to the head.
#include "lang/compiler.h"

namespace qv {

// The head is known when a loop opens but its end is not, so breaks are collected as jumps to be
// patched later. The current try depth is saved so that compile_break_continue can tell which
// handlers were opened inside the loop.
void Compiler::push_loop(const std::string& label, std::uint32_t head) {
    LoopContext loop;
    loop.label = label;
    loop.continue_target = head;
    loop.try_depth = try_depth;
    loops.push_back(std::move(loop));
}

// Closes the innermost loop: its breaks are aimed at `end`, its continues at the head. It must run
// once the back jump is emitted, so that `end` lies beyond it.
void Compiler::pop_loop(std::uint32_t end) {
    if (loops.empty()) return;
    LoopContext loop = std::move(loops.back());
    loops.pop_back();
    for (std::uint32_t j : loop.break_jumps)
        if (opcode_is_jump(chunk->code[j].op)) set_target(j, end);
    for (std::uint32_t j : loop.continue_jumps)
        if (opcode_is_jump(chunk->code[j].op)) set_target(j, loop.continue_target);
}

std::optional<std::uint32_t> Compiler::declare_loop_variable(const std::string& name, std::string_view what,
                                                             SpanRef span) {
    // An empty name or `_` gives no index, and the iterator step is then told to bind nothing for
    // that position.
    if (name.empty() || name == "_") return std::nullopt;
    check_lowercase_name(name, what, span);
    std::uint32_t index = intern(name);
    chunk_mark_local(*chunk, index);
    return index;
}

// Body and back jump of a loop whose head is at `head`; every break and, with
// `head_exits`, the iterator step at the head leave to just after the back jump.
void Compiler::compile_loop_body(const std::string& label, std::uint32_t head, const StmtList& body,
                                 SpanRef span, bool head_exits) {
    push_loop(label, head);
    compile_block(body);
    emit(ins::jump(head), span);
    auto end = static_cast<std::uint32_t>(chunk->code.size());
    // Patches the instruction at `head` itself, so callers passing true must have the iterator
    // step exactly there. With the step at 10, a body at 11 to 13 and the back jump at 14, the end
    // is 15.
    if (head_exits) set_target(head, end);
    pop_loop(end);
}

void Compiler::compile_while(const WhileStmt& stmt) {
    const Span* at = &stmt.condition.span;
    // Taken before the condition is compiled, so each back jump and each `continue` evaluates it
    // again. The exit test sits after the condition's code rather than at the head, which is why
    // this loop patches it separately instead of using compile_loop_body.
    auto head = static_cast<std::uint32_t>(chunk->code.size());
    std::uint32_t c = compile_expression(stmt.condition);
    std::uint32_t exit = emit(ins::jump_if_false(c, 0), at);
    push_loop(stmt.label, head);
    compile_block(stmt.body);
    emit(ins::jump(head), at);
    patch_jump(*chunk, exit);
    pop_loop(static_cast<std::uint32_t>(chunk->code.size()));
}

void Compiler::compile_loop(const LoopStmt& stmt) {
    // With no condition and no iterator step, the head is the first instruction of the body, and
    // the loop has no exit of its own.
    auto head = static_cast<std::uint32_t>(chunk->code.size());
    compile_loop_body(stmt.label, head, stmt.body, nullptr, false);
}

void Compiler::compile_for(const ForStmt& stmt) {
    const Span* at = &stmt.iterable.span;
    // The iterable and the step are evaluated before the head, so they run once however many times
    // the loop repeats.
    std::uint32_t source = compile_expression(stmt.iterable);
    std::uint32_t iter = alloc_register();
    if (stmt.step) {
        // A stepped `for` counts: its iterable must be an integer.
        std::uint32_t step = compile_expression(*stmt.step);
        emit(ins::for_count_start(step, iter, source), at);
    } else {
        emit(ins::iter_start(iter, source), at);
    }
    // compile_loop_body patches the instruction at this index, so the iterator step must be the
    // next one emitted. Declaring the variables in between only interns and marks names.
    auto head = static_cast<std::uint32_t>(chunk->code.size());
    auto key = declare_loop_variable(stmt.key_name, "for key variable", at);
    auto value = declare_loop_variable(stmt.value_name, "for value variable", at);
    emit(ins::iter_next(key, value, iter, 0), at);
    compile_loop_body(stmt.label, head, stmt.body, at, true);
}

void Compiler::compile_for_count(const ForCountStmt& stmt) {
    const Span* at = &stmt.count.span;
    std::uint32_t count = compile_expression(stmt.count);
    std::optional<std::uint32_t> step;
    if (stmt.step) step = compile_expression(*stmt.step);
    std::uint32_t iter = alloc_register();
    emit(ins::for_count_start(step, iter, count), at);
    auto head = static_cast<std::uint32_t>(chunk->code.size());
    // A counted loop exposes no variable, so both key and value are left unbound; the step only
    // advances the iterator or leaves.
    emit(ins::iter_next(std::nullopt, std::nullopt, iter, 0), at);
    compile_loop_body(stmt.label, head, stmt.body, at, true);
}

void Compiler::compile_for_range(const ForRangeStmt& stmt) {
    // Picks the first part present, solely as the location for diagnostics and emitted code. With
    // none of the three there is no interval to run and compilation fails.
    const Expr* first = stmt.start ? &*stmt.start : stmt.end ? &*stmt.end : stmt.step ? &*stmt.step : nullptr;
    if (!first) fail_at(nullptr, "for interval requires at least one boundary");
    const Span* at = &first->span;
    // A missing start becomes 0 and a missing step becomes 1, while a missing end stays absent and
    // is passed on as such. The parts are evaluated in the order start, end, step.
    std::uint32_t start = stmt.start ? compile_expression(*stmt.start) : emit_load_const(Value::integer(0));
    std::optional<std::uint32_t> end;
    if (stmt.end) end = compile_expression(*stmt.end);
    std::uint32_t step = stmt.step ? compile_expression(*stmt.step) : emit_load_const(Value::integer(1));
    std::uint32_t iter = alloc_register();
    emit(ins::for_range_start(end, iter, start, step), at);
    auto head = static_cast<std::uint32_t>(chunk->code.size());
    auto key = declare_loop_variable(stmt.key_name, "for interval key variable", at);
    auto value = declare_loop_variable(stmt.value_name, "for interval variable", at);
    emit(ins::iter_next(key, value, iter, 0), at);
    compile_loop_body(stmt.label, head, stmt.body, at, true);
}

void Compiler::compile_for_destructure(const ForDestructureStmt& stmt) {
    const Span* at = &stmt.iterable.span;
    std::uint32_t source = compile_expression(stmt.iterable);
    std::uint32_t iter = alloc_register();
    emit(ins::iter_start(iter, source), at);
    auto head = static_cast<std::uint32_t>(chunk->code.size());
    std::vector<std::uint32_t> names;
    names.reserve(stmt.names.size());
    // Unlike declare_loop_variable, this gives `_` no special treatment: every name is checked,
    // marked local and kept, so positions in the list match those in the source.
    for (const std::string& name : stmt.names) {
        check_lowercase_name(name, "for destructuring variable", at);
        std::uint32_t index = intern(name);
        chunk_mark_local(*chunk, index);
        names.push_back(index);
    }
    emit(chunk_make_iter_next_destructure(*chunk, names, iter, 0), at);
    compile_loop_body(stmt.label, head, stmt.body, at, true);
}

void Compiler::compile_break_continue(const std::string& label, bool is_break) {
    LoopContext* target = nullptr;
    // Searches from the innermost loop outwards. Without a label the first loop found is taken;
    // with one, the nearest loop carrying it. A label that matches nothing fails in the same way
    // as having no loop at all.
    for (auto it = loops.rbegin(); it != loops.rend(); ++it) {
        if (label.empty() || it->label == label) {
            target = &*it;
            break;
        }
    }
    if (!target)
        fail_unknown(is_break ? "break can only appear inside a loop" : "continue can only appear inside a loop");
    // Leave the handlers of the `try` bodies opened inside the target loop;
    // those around the loop still guard the code after it.
    for (std::uint64_t i = target->try_depth; i < try_depth; ++i) emit(ins::try_end(), nullptr);
    // Emitted after the handlers are closed, since nothing past the jump would run. A loop opened
    // at try depth 1 and left from depth 3 gets two try_end instructions first. The target stays 0
    // until pop_loop fills it in.
    std::uint32_t j = emit(ins::jump(0), nullptr);
    (is_break ? target->break_jumps : target->continue_jumps).push_back(j);
}

}  // namespace qv
