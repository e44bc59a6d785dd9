// Compiler state, entry points, name checks, declarations and statements.
#include "lang/compiler.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "platform/heap_release.h"

namespace qv {

namespace {

// Display form of a directory: lexically normalised, without a trailing "/".
std::string display_dir(const std::filesystem::path& dir) {
    // The root "/" keeps its slash, because the loop stops at one character: "a/b/" becomes "a/b"
    // while "/" stays. An empty path gives an empty text, which for_path tests for.
    std::string text = dir.lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Looks at the first byte alone and takes ASCII capitals only, so an empty name or one that starts
// with any other byte is not of constant form.
bool is_constant_form(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

}  // namespace

// A new chunk to compile into. Its tables start with room for a small
// function, skipping the first steps of their growth; finish() trims them
// to their contents.
Ref<Chunk> Compiler::new_chunk() {
    constexpr std::size_t kInstructions = 32, kConstants = 8, kListWords = 16;
    Ref<Chunk> chunk = chunk_new();
    chunk->code.reserve(kInstructions);
    chunk->spans.reserve(kInstructions);
    chunk->constants.reserve(kConstants);
    chunk->operand_lists.reserve(kListWords);
    return chunk;
}

// The source name is moved into the chunk before the directory is settled, so the fallback below
// must read it from there. An empty `dir` is replaced by the parent of the source name:
// "scripts/a" gives "scripts", and a bare "a", which has no parent, gives ".".
Compiler Compiler::for_path(std::string source_name, const std::filesystem::path& dir) {
    Compiler c;
    c.chunk = new_chunk();
    c.chunk->source_dir = display_dir(dir);
    c.chunk->source_file = std::move(source_name);
    if (c.chunk->source_dir.empty()) {
        std::filesystem::path parent = std::filesystem::path(c.chunk->source_file).parent_path();
        c.chunk->source_dir = display_dir(parent.empty() ? std::filesystem::path(".") : parent);
        if (c.chunk->source_dir.empty()) c.chunk->source_dir = ".";
    }
    return c;
}

Compiler Compiler::for_path_str(std::string source_name, std::string_view dir) {
    return for_path(std::move(source_name), std::filesystem::path(dir));
}

// ---- errors ----

void Compiler::fail_at(SpanRef span, std::string message) const {
    Span where = span ? *span : start_of_file();
    CompileError e;
    e.file = where.file.empty() ? chunk->source_file : where.file.str();
    e.message = std::move(message);
    e.line = where.line;
    e.column = where.column;
    throw Failure{std::move(e)};
}

void Compiler::fail_unknown(std::string message) const {
    throw Failure{CompileError{"<unknown>", std::move(message), 0, 0}};
}

// Afterwards `chunk` is null, so nothing more can be emitted, and fail_at and start_of_file can't
// be used on this compiler. The file name has to be moved out first, since it lives in the chunk
// that is dropped.
CompileError Compiler::out_of_memory_error() {
    // The unfinished chunk goes first, to leave room for the report; the
    // compiler does not track the node it was at, so the report names the
    // start of the source.
    std::string file = std::move(chunk->source_file);
    chunk = Ref<Chunk>();
    return CompileError{std::move(file), "out of memory while compiling the source", 1, 1};
}

Span Compiler::start_of_file() const { return Span{SourceName(chunk->source_file), 1, 1}; }

// ---- name checks ----

bool Compiler::check_identifier(std::string_view name, SpanRef span) const {
    if (name.empty()) fail_at(span, "Identifier cannot be empty");
    // Only names of constant form have the rest of their characters checked: "Max_1" answers true
    // and "Max-1" fails, while "max-1" answers false without an error.
    if (!is_constant_form(name)) return false;
    for (char ch : name.substr(1)) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        if (!ok) {
            fail_at(span, "The identifier `" + std::string(name) +
                              "` will be regarded as a constant when the first letter is capitalized. The "
                              "constant name must match [A-Z][A-Za-z0-9_]*");
        }
    }
    return true;
}

// A capitalised name with a bad character, such as "A-b", already fails inside check_identifier
// and gets that message; a well-formed constant name such as "Ab" gets the one below.
void Compiler::check_lowercase_name(std::string_view name, std::string_view what, SpanRef span) const {
    if (check_identifier(name, span)) {
        fail_at(span, std::string(what) + " `" + std::string(name) +
                          "` cannot start with an uppercase letter; names matching [A-Z][A-Za-z0-9_]* will be "
                          "treated as constants");
    }
}

void Compiler::check_constant_definition(const std::string& name, SpanRef span) {
    // Tested inside functions only. At the top level the set holds the very names being defined
    // there, so the same test would refuse each first definition.
    if (in_function && global_constants && global_constants->count(name)) {
        fail_at(span, "Constant `" + name +
                          "` is already defined in global scope and cannot be shadowed inside a function");
    }
    // The insert both records the name and detects a repeat: its second part is false when this
    // compiler has defined the constant before.
    if (!constants_here.insert(name).second) fail_at(span, "Constant `" + name + "` is already defined");
}

// ---- emission ----

std::uint32_t Compiler::alloc_register() {
    // Registers are never reused; running out is a broken invariant, not a
    // script error (memory gives out long before).
    if (next_register == UINT32_MAX) throw std::overflow_error("virtual register count exceeds the u16 limit");
    // Hands out the old value, so `next_register` is also the number of registers in use: after 0,
    // 1 and 2 it stands at 3, which finish() stores as the chunk's register count.
    return next_register++;
}

// Returns the index of the new instruction in the chunk's code, which callers keep for set_target
// and patch_jump when the target is not yet known.
std::uint32_t Compiler::emit(const Instruction& instruction, SpanRef span) {
    return span ? emit_instruction_at(*chunk, instruction, *span) : emit_instruction(*chunk, instruction);
}

// The index is taken before the push, so it is the slot the value lands in: with five constants
// stored, the new one is number 5. Equal values are not merged; each call adds a slot and uses a
// fresh register.
std::uint32_t Compiler::emit_load_const(Value value) {
    auto index = static_cast<std::uint32_t>(chunk->constants.size());
    chunk->constants.push_back(std::move(value));
    std::uint32_t r = alloc_register();
    emit(ins::load_const(r, index), nullptr);
    return r;
}

std::uint32_t Compiler::intern(std::string_view name) { return name_table_intern(chunk->names, name); }

// Retargets any instruction that has a target (jumps, loop heads, try).
void Compiler::set_target(std::uint32_t index, std::uint32_t target) {
    // An instruction without a target gives a null slot and stays as it was. `target` is an index
    // into the chunk's code.
    if (std::uint32_t* slot = chunk->code[index].target_slot()) *slot = target;
}

// ---- declarations ----

void Compiler::declare_let_name(const std::string& name, std::uint32_t value, std::string_view what,
                                SpanRef span) {
    // `value` must already be in its register, so callers compile the initial value first. `what`
    // only words the error for a capitalised name. Nothing here refuses a name that was declared
    // before.
    check_lowercase_name(name, what, span);
    std::uint32_t index = intern(name);
    chunk_mark_local(*chunk, index);
    emit(ins::store_name(index, value), span);
}

void Compiler::declare_name_store(const std::string& name, std::uint32_t value, bool mark, SpanRef span) {
    bool constant = check_identifier(name, span);
    std::uint32_t index = intern(name);
    if (constant) {
        check_constant_definition(name, span);
        // A constant defined in a function is flagged as local whatever `mark` says; a variable is
        // flagged only when the caller asks for it.
        if (mark || in_function) chunk_mark_local(*chunk, index);
        emit(ins::define_const(index, value), span);
    } else {
        if (mark) chunk_mark_local(*chunk, index);
        emit(ins::store_name(index, value), span);
    }
}

// Answers an index into the name table, not a register, and emits no store: the index travels in
// the try_begin instruction instead.
std::uint32_t Compiler::declare_catch_variable(const std::string& name, SpanRef span) {
    check_lowercase_name(name, "catch variable", span);
    std::uint32_t index = intern(name);
    chunk_mark_local(*chunk, index);
    return index;
}

// ---- statements ----

Compiler::SpanRef Compiler::stmt_span(const Stmt& stmt) {
    // The answer points into the tree, so it is valid only as long as the statement itself; copy
    // the span if it must outlive a statement that is let go.
    switch (stmt.kind) {
        case StmtKind::Expr: return &stmt.as<ExprStmt>().expr.span;
        case StmtKind::Assign: return &stmt.as<AssignStmt>().target.span;
        case StmtKind::Print:
        case StmtKind::Println: return &stmt.as<PrintStmt>().value.span;
        case StmtKind::If: return &stmt.as<IfStmt>().condition.span;
        case StmtKind::Try: return &stmt.as<TryStmt>().position.span;
        case StmtKind::Throw: return &stmt.as<ThrowStmt>().value.span;
        case StmtKind::Return: return &stmt.as<ReturnStmt>().value.span;
        case StmtKind::Let: return &stmt.as<LetStmt>().value.span;
        case StmtKind::ForCount: return &stmt.as<ForCountStmt>().count.span;
        case StmtKind::While: return &stmt.as<WhileStmt>().condition.span;
        case StmtKind::For: return &stmt.as<ForStmt>().iterable.span;
        case StmtKind::ForDestructure: return &stmt.as<ForDestructureStmt>().iterable.span;
        case StmtKind::ForRange: {
            // Each part of a range may be absent, so the first one present gives the position, in
            // the order start, end, step. With none of them the answer is null, and an error would
            // then point at the start of the source.
            const auto& r = stmt.as<ForRangeStmt>();
            if (r.start) return &r.start->span;
            if (r.end) return &r.end->span;
            if (r.step) return &r.step->span;
            return nullptr;
        }
        default: return nullptr;
    }
}

// A block opens no scope here: its names go into the same table and its registers count on from
// those before it.
void Compiler::compile_block(const StmtList& list) {
    for (const Stmt& stmt : list) compile_statement(stmt);
}

void Compiler::compile_use(const UseStmt& use) {
    std::uint32_t module = compile_expression(use.module);
    // Stays empty both when the statement has no import list and when the list is empty, so the
    // two give the same instruction. A capitalised import is refused, with the module's position.
    std::vector<std::uint32_t> names;
    if (use.imports) {
        for (const std::string& name : *use.imports) {
            check_lowercase_name(name, "use imported variable", &use.module.span);
            names.push_back(intern(name));
        }
    }
    emit(chunk_make_use(*chunk, names, module), &use.module.span);
}

void Compiler::compile_try(const TryStmt& stmt) {
    const Span* at = &stmt.position.span;
    // The catch variable comes first because try_begin carries its index. The 0 beside it is a
    // placeholder until the start of the catch body is known.
    std::uint32_t name = declare_catch_variable(stmt.catch_name, at);
    std::uint32_t begin = emit(ins::try_begin(0, name), at);
    // Counts only while the body is compiled, since a break or continue there must close this try.
    // The catch body comes after try_end and is compiled at the outer depth.
    ++try_depth;
    compile_block(stmt.body);
    --try_depth;
    emit(ins::try_end(), at);
    // A body that ends normally jumps over the catch body. With try_begin at 10, the body at 11 to
    // 14, try_end at 15 and this jump at 16, the catch body starts at 17: that becomes the target
    // of try_begin, and this jump goes to whatever follows the catch body.
    std::uint32_t skip = emit(ins::jump(0), nullptr);
    set_target(begin, static_cast<std::uint32_t>(chunk->code.size()));
    compile_block(stmt.catch_body);
    patch_jump(*chunk, skip);
}

void Compiler::compile_statement(const Stmt& stmt) {
    switch (stmt.kind) {
        case StmtKind::Empty: return;
        case StmtKind::Expr: {
            const Expr& e = stmt.as<ExprStmt>().expr;
            std::uint32_t r = compile_expression(e);
            // As a plain statement the expression's value is not wanted; compile_statement_value
            // leaves this instruction out and hands the register on.
            emit(ins::discard(r), &e.span);
            return;
        }
        case StmtKind::Let: {
            const auto& let = stmt.as<LetStmt>();
            std::uint32_t v = compile_expression(let.value);
            declare_let_name(let.name, v, "let variable", &let.value.span);
            return;
        }
        case StmtKind::Use: compile_use(stmt.as<UseStmt>()); return;
        case StmtKind::Declare: {
            const auto& declare = stmt.as<DeclareStmt>();
            // One empty value is loaded once, and every name in the declaration is stored from
            // that same register.
            std::uint32_t e = emit_load_const(Value::empty());
            for (const std::string& name : declare.names)
                declare_let_name(name, e, "variable declaration", &declare.value.span);
            return;
        }
        case StmtKind::Assign: {
            const auto& assign = stmt.as<AssignStmt>();
            compile_assignment(assign.target, assign.value);
            return;
        }
        case StmtKind::Print:
        case StmtKind::Println: {
            const Expr& value = stmt.as<PrintStmt>().value;
            std::uint32_t v = compile_expression(value);
            emit(ins::print(v, stmt.kind == StmtKind::Println), &value.span);
            return;
        }
        case StmtKind::If: {
            // An elseif chain link by link: each link's exit jumps past the
            // whole chain, as it would after nested ifs.
            const IfStmt* s = &stmt.as<IfStmt>();
            // Holds one unpatched jump per link. With if, elseif and else there are two, and both
            // end up behind the else body.
            std::vector<std::uint32_t> exits;
            for (;;) {
                std::uint32_t c = compile_expression(s->condition);
                std::uint32_t skip_then = emit(ins::jump_if_false(c, 0), &s->condition.span);
                compile_block(s->then_body);
                exits.push_back(emit(ins::jump(0), nullptr));
                // Patched after the exit jump was emitted, so a false condition lands on the next
                // link's condition, or on the else body, and not on the jump that leaves the
                // chain.
                patch_jump(*chunk, skip_then);
                const IfStmt* next = chained_if(*s);
                if (!next) break;
                s = next;
            }
            // Here `s` is the last link, the one place where an else body can be a plain block and
            // not a further link.
            if (s->else_body) compile_block(*s->else_body);
            for (auto it = exits.rbegin(); it != exits.rend(); ++it) patch_jump(*chunk, *it);
            return;
        }
        case StmtKind::Try: compile_try(stmt.as<TryStmt>()); return;
        case StmtKind::Throw: {
            const Expr& value = stmt.as<ThrowStmt>().value;
            std::uint32_t v = compile_expression(value);
            emit(ins::throw_(v), &value.span);
            return;
        }
        case StmtKind::Fn: {
            const auto& fn = stmt.as<FnStmt>();
            std::uint32_t r = compile_function(fn.name, fn.params, fn.body);
            declare_name_store(fn.name, r, true, nullptr);
            return;
        }
        case StmtKind::Class: {
            const auto& cls = stmt.as<ClassStmt>();
            std::uint32_t r = compile_class(cls);
            declare_name_store(cls.name, r, true, nullptr);
            return;
        }
        case StmtKind::Return: {
            const Expr& value = stmt.as<ReturnStmt>().value;
            std::uint32_t v = compile_expression(value);
            emit(ins::return_value(v), &value.span);
            return;
        }
        case StmtKind::For: compile_for(stmt.as<ForStmt>()); return;
        case StmtKind::ForCount: compile_for_count(stmt.as<ForCountStmt>()); return;
        case StmtKind::ForRange: compile_for_range(stmt.as<ForRangeStmt>()); return;
        case StmtKind::ForDestructure: compile_for_destructure(stmt.as<ForDestructureStmt>()); return;
        case StmtKind::While: compile_while(stmt.as<WhileStmt>()); return;
        case StmtKind::Loop: compile_loop(stmt.as<LoopStmt>()); return;
        case StmtKind::Break: compile_break_continue(stmt.as<JumpStmt>().label, true); return;
        case StmtKind::Continue: compile_break_continue(stmt.as<JumpStmt>().label, false); return;
    }
}

std::uint32_t Compiler::compile_block_value(const StmtList& list) {
    // Must come before the use of back() below, which an empty list does not allow. An empty block
    // has the empty value.
    if (list.empty()) return emit_load_const(Value::empty());
    for (std::size_t i = 0; i + 1 < list.size(); ++i) compile_statement(list[i]);
    return compile_statement_value(list.back());
}

// Mirrors compile_statement but always answers a register, since callers move it or return it
// without a test. Statements with no value of their own load the empty value for this. A change to
// the code of a statement kind handled in both methods has to be made in both.
std::uint32_t Compiler::compile_statement_value(const Stmt& last) {
    switch (last.kind) {
        case StmtKind::Empty:
        case StmtKind::Use:
            compile_statement(last);
            return emit_load_const(Value::empty());
        case StmtKind::Declare: {
            const auto& declare = last.as<DeclareStmt>();
            std::uint32_t e = emit_load_const(Value::empty());
            for (const std::string& name : declare.names)
                declare_let_name(name, e, "variable declaration", &declare.value.span);
            return e;
        }
        case StmtKind::Expr: return compile_expression(last.as<ExprStmt>().expr);
        case StmtKind::Let: {
            const auto& let = last.as<LetStmt>();
            std::uint32_t v = compile_expression(let.value);
            declare_let_name(let.name, v, "let variable", &let.value.span);
            return v;
        }
        case StmtKind::Assign: {
            const auto& assign = last.as<AssignStmt>();
            return compile_assignment(assign.target, assign.value);
        }
        case StmtKind::Print:
        case StmtKind::Println: {
            const Expr& value = last.as<PrintStmt>().value;
            std::uint32_t v = compile_expression(value);
            emit(ins::print(v, last.kind == StmtKind::Println), &value.span);
            // The value of a print statement is the value it printed.
            return v;
        }
        case StmtKind::If: {
            // An elseif chain link by link, with the code nested ifs give:
            // each link's result register takes the value of the next link.
            struct Link {
                // `result` is the register that holds the value of this link and all after it;
                // `skip_else` is the jump taken once its then body has run.
                std::uint32_t result, skip_else;
                const Span* at;
            };
            std::vector<Link> links;
            const IfStmt* s = &last.as<IfStmt>();
            for (;;) {
                const Span* at = &s->condition.span;
                std::uint32_t r = alloc_register();
                std::uint32_t c = compile_expression(s->condition);
                std::uint32_t skip_then = emit(ins::jump_if_false(c, 0), at);
                std::uint32_t t = compile_block_value(s->then_body);
                emit(ins::move(r, t), at);
                links.push_back({r, emit(ins::jump(0), nullptr), at});
                patch_jump(*chunk, skip_then);
                const IfStmt* next = chained_if(*s);
                if (!next) break;
                s = next;
            }
            // A chain without an else still needs a value for the case where no condition holds,
            // so the empty value stands in.
            std::uint32_t e = s->else_body ? compile_block_value(*s->else_body) : emit_load_const(Value::empty());
            // Runs from the last link back, and each exit is patched only after its own move, so
            // that a taken branch skips the move that would overwrite its result. With links A and
            // B and else value e, the code is: move B from e, B's exit lands, move A from B, A's
            // exit lands. Taking B thus still passes its value up to A, while taking A skips both
            // moves.
            for (auto it = links.rbegin(); it != links.rend(); ++it) {
                emit(ins::move(it->result, e), it->at);
                patch_jump(*chunk, it->skip_else);
                e = it->result;
            }
            return e;
        }
        case StmtKind::Try: {
            const auto& s = last.as<TryStmt>();
            const Span* at = &s.position.span;
            // One register serves both ways out: the body's value is moved into it before try_end,
            // the catch body's value at the end of the catch. Code after the statement reads it
            // without knowing which of them ran.
            std::uint32_t r = alloc_register();
            std::uint32_t name = declare_catch_variable(s.catch_name, at);
            std::uint32_t begin = emit(ins::try_begin(0, name), at);
            ++try_depth;
            std::uint32_t b = compile_block_value(s.body);
            --try_depth;
            emit(ins::move(r, b), at);
            emit(ins::try_end(), at);
            std::uint32_t skip = emit(ins::jump(0), nullptr);
            set_target(begin, static_cast<std::uint32_t>(chunk->code.size()));
            std::uint32_t c = compile_block_value(s.catch_body);
            emit(ins::move(r, c), at);
            patch_jump(*chunk, skip);
            return r;
        }
        case StmtKind::Throw:
            compile_statement(last);
            // Control does not get past the throw; the load is there to give the caller a register
            // to name.
            return emit_load_const(Value::empty());
        case StmtKind::Fn: {
            const auto& fn = last.as<FnStmt>();
            std::uint32_t r = compile_function(fn.name, fn.params, fn.body);
            declare_name_store(fn.name, r, true, nullptr);
            return r;
        }
        case StmtKind::Class: {
            const auto& cls = last.as<ClassStmt>();
            std::uint32_t r = compile_class(cls);
            declare_name_store(cls.name, r, true, nullptr);
            return r;
        }
        case StmtKind::Return: {
            const Expr& value = last.as<ReturnStmt>().value;
            std::uint32_t v = compile_expression(value);
            emit(ins::return_value(v), &value.span);
            return v;
        }
        default:
            compile_statement(last);
            // Loops, break and continue end up here and have the empty value.
            return emit_load_const(Value::empty());
    }
}

// ---- entry points ----

// A finished chunk never grows, so its tables keep no room to grow.
Ref<Chunk> Compiler::finish() {
    // Call this only once all code is emitted, as the register count is read here.
    chunk->register_count = next_register;
    chunk->code.shrink_to_fit();
    chunk->spans.shrink_to_fit();
    chunk->constants.shrink_to_fit();
    chunk->operand_lists.shrink_to_fit();
    return chunk;
}

// The top level in order, the last statement's value returned when
// `value_of_last`. With `owned` (the same list), each statement's tree is let
// go once compiled, so a long script never holds its whole tree and its
// whole code at once.
void Compiler::compile_top_level(const Program& program, Program* owned, bool value_of_last) {
    // Has to see the whole program before the first statement is compiled: nested compilers share
    // the constant names it finds, including those defined further down, and with `owned` the
    // trees are moved away as compilation goes on.
    prepass(program);
    // The freed nodes go back to the system in a few steps, as the chunk's
    // large tables never reuse them.
    const std::size_t release_step = std::max<std::size_t>(program.size() / 8, 4096);
    auto release = [&](std::size_t i) {
        if (!owned) return;
        {
            // The inner block destroys the tree before the pages are released, so its memory is
            // among what can go back. As `program` and `owned` are the same list, program[i] must
            // not be read after this.
            Stmt gone = std::move((*owned)[i]);
        }
        if ((i + 1) % release_step == 0) release_free_heap_pages();
    };
    // How many statements are compiled without keeping a value: of five, four when the last one's
    // value is returned, else all five. An empty program gives 0 and avoids the subtraction.
    const std::size_t plain = value_of_last && !program.empty() ? program.size() - 1 : program.size();
    for (std::size_t i = 0; i < plain; ++i) {
        compile_statement(program[i]);
        release(i);
    }
    if (value_of_last) {
        // The last statement's tree is let go only after its code exists, and an empty program
        // returns the empty value.
        std::uint32_t r = program.empty() ? emit_load_const(Value::empty()) : compile_statement_value(program.back());
        if (!program.empty()) release(program.size() - 1);
        emit(ins::return_value(r), nullptr);
    }
    // Closes the chunk in both modes, even right behind a return.
    emit(ins::end(), nullptr);
    if (owned) {
        // The statements were only moved from so far, and the list still has its full length; the
        // swap destroys them together with the list's storage. An error thrown earlier skips this,
        // so the caller's program is then left partly consumed.
        Program().swap(*owned);
        release_free_heap_pages();
    }
}

Result<Ref<Chunk>, CompileError> Compiler::compile_entry(Compiler& compiler, const Program& program, Program* owned,
                                                         bool value_of_last) {
    // Just these two kinds of exception become an error result. Anything else, such as the
    // register overflow in alloc_register, passes through to the caller.
    try {
        compiler.compile_top_level(program, owned, value_of_last);
        return compiler.finish();
    } catch (Compiler::Failure& failure) {
        return fail(std::move(failure.error));
    } catch (const std::bad_alloc&) {
        // This path gives up the compiler's chunk, so the compiler can't be used again after it.
        return fail(compiler.out_of_memory_error());
    }
}

Result<Ref<Chunk>, CompileError> compile_program(Compiler compiler, const Program& program) {
    return Compiler::compile_entry(compiler, program, nullptr, false);
}

Result<Ref<Chunk>, CompileError> compile_program(Compiler compiler, Program&& program) {
    // Inside this function `program` is an lvalue, so both arguments name the same list, as
    // compile_top_level requires when it is given an owned program.
    return Compiler::compile_entry(compiler, program, &program, false);
}

Result<Ref<Chunk>, CompileError> compile_eval_program(Compiler compiler, const Program& program) {
    // The flag makes the last statement's value the chunk's return value; with no owned list the
    // caller's tree is left unchanged.
    return Compiler::compile_entry(compiler, program, nullptr, true);
}

Result<Ref<Chunk>, CompileError> compile_eval_program(Compiler compiler, Program&& program) {
    return Compiler::compile_entry(compiler, program, &program, true);
}

}  // namespace qv
