// The compiler: a parsed program becomes a register-bytecode Chunk in one pass.
//
// Every intermediate value gets a fresh register; variables are resolved by
// name into the chunk's name table (locals are only flagged, the machine finds
// them by name); control flow uses forward jumps patched once their target is
// known. The first error ends compilation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lang/ast.h"
#include "lang/chunk.h"
#include "lang/errors.h"
#include "lang/result.h"

namespace re2 {
class RE2;
}

namespace qv {

// One loop around the statement being compiled.
struct LoopContext {
    std::string label;  // empty for an unlabelled loop
    std::vector<std::uint32_t> break_jumps;
    std::vector<std::uint32_t> continue_jumps;
    std::uint32_t continue_target = 0;  // the loop head
    // `try` bodies already open when the loop began: a jump out of the loop
    // closes only the ones opened inside it.
    std::uint64_t try_depth = 0;
};

// The resolved left side of an assignment: a variable or an object member.
struct AssignTarget {
    bool is_member = false;
    std::string name;            // variable target
    std::uint32_t name_index = 0;
    std::uint32_t object = 0;    // member target
    std::uint32_t key = 0;
};

class Compiler {
public:
    // `source_name` is the source's display name; `dir` its directory.
    static Compiler for_path(std::string source_name, const std::filesystem::path& dir);
    static Compiler for_path_str(std::string source_name, std::string_view dir);

    Ref<Chunk> chunk;
    std::vector<LoopContext> loops;
    // The constant names the top level defines, found by its pre-pass and
    // shared, unchanged, by every nested compiler.
    std::shared_ptr<const std::unordered_set<std::string>> global_constants;
    std::unordered_set<std::string> constants_here;
    std::uint64_t try_depth = 0;
    std::uint32_t next_register = 0;
    bool in_function = false;

private:
    Compiler() = default;
    friend Result<Ref<Chunk>, CompileError> compile_program(Compiler, const Program&);
    friend Result<Ref<Chunk>, CompileError> compile_program(Compiler, Program&&);
    friend Result<Ref<Chunk>, CompileError> compile_eval_program(Compiler, const Program&);
    friend Result<Ref<Chunk>, CompileError> compile_eval_program(Compiler, Program&&);
    static Result<Ref<Chunk>, CompileError> compile_entry(Compiler& compiler, const Program& program,
                                                          Program* owned, bool value_of_last);
    void compile_top_level(const Program& program, Program* owned, bool value_of_last);

    // Compilation errors unwind to the entry points as this exception.
    struct Failure {
        CompileError error;
    };
    using SpanRef = const Span*;  // nullptr: no position of its own

    [[noreturn]] void fail_at(SpanRef span, std::string message) const;
    [[noreturn]] void fail_unknown(std::string message) const;  // "<unknown>":0:0
    Span start_of_file() const;                                  // source_file:1:1
    // Drops the unfinished chunk and answers the out-of-memory error.
    CompileError out_of_memory_error();

    // Pre-pass: early name checks and the program's constant names.
    void prepass(const StmtList& program);
    void prepass_statements(const StmtList& list, std::unordered_set<std::string>& found);
    void prepass_statement(const Stmt& stmt, std::unordered_set<std::string>& found);
    void prepass_expression(const Expr& expr, std::unordered_set<std::string>& found);
    void prepass_assign_target(const Expr& target, std::unordered_set<std::string>& found);

    // Name checks; the answer of check_identifier is "constant-form".
    bool check_identifier(std::string_view name, SpanRef span) const;
    void check_lowercase_name(std::string_view name, std::string_view what, SpanRef span) const;
    void check_constant_definition(const std::string& name, SpanRef span);

    // Emission.
    std::uint32_t alloc_register();
    std::uint32_t emit(const Instruction& instruction, SpanRef span);
    std::uint32_t emit_load_const(Value value);
    std::uint32_t intern(std::string_view name);
    void set_target(std::uint32_t index, std::uint32_t target);

    // Declarations.
    void declare_let_name(const std::string& name, std::uint32_t value, std::string_view what, SpanRef span);
    void declare_name_store(const std::string& name, std::uint32_t value, bool mark, SpanRef span);
    std::optional<std::uint32_t> declare_loop_variable(const std::string& name, std::string_view what,
                                                       SpanRef span);
    std::uint32_t declare_catch_variable(const std::string& name, SpanRef span);

    // Statements.
    static SpanRef stmt_span(const Stmt& stmt);
    void compile_statement(const Stmt& stmt);
    void compile_block(const StmtList& list);
    std::uint32_t compile_block_value(const StmtList& list);
    std::uint32_t compile_statement_value(const Stmt& last);  // a block's last statement, its value kept
    void compile_use(const UseStmt& use);
    void compile_try(const TryStmt& stmt);

    // Expressions.
    std::uint32_t compile_expression(const Expr& expr);
    std::uint32_t compile_binary_chain(const Expr& expr);
    std::uint32_t compile_logical(const Expr& expr, const BinaryExpr& binary, std::uint32_t left);
    std::uint32_t compile_property_path(std::span<const Expr> path, const Expr& node);
    std::uint32_t compile_regex_literal(const Expr& expr, const RegexExpr& regex);
    std::uint32_t compile_assignment(const Expr& target, const Expr& value);
    std::uint32_t compile_inc_dec(const Expr& expr, const UnaryExpr& unary, bool prefix, std::int8_t delta);
    std::uint32_t compile_compound(const Expr& expr, const AssignExpr& assign);
    std::uint32_t compile_match(const Expr& expr, const MatchExpr& match);
    AssignTarget resolve_assign_target(const Expr& target, std::optional<std::string_view> what);
    std::uint32_t emit_load_target(const AssignTarget& target, const Expr& at);
    void emit_store_target(const AssignTarget& target, std::uint32_t value, bool plain, const Expr& at);

    // Functions and classes.
    static Ref<Chunk> new_chunk();
    Compiler nested() const;
    std::uint32_t compile_function(const std::string& name, const std::vector<Param>& params,
                                   const StmtList& body);
    std::uint32_t compile_class(const ClassStmt& stmt);
    Value param_default_value(const Expr& expr) const;

    // Loops.
    void push_loop(const std::string& label, std::uint32_t head);
    void pop_loop(std::uint32_t end);
    void compile_while(const WhileStmt& stmt);
    void compile_loop(const LoopStmt& stmt);
    void compile_for(const ForStmt& stmt);
    void compile_for_count(const ForCountStmt& stmt);
    void compile_for_range(const ForRangeStmt& stmt);
    void compile_for_destructure(const ForDestructureStmt& stmt);
    void compile_loop_body(const std::string& label, std::uint32_t head, const StmtList& body, SpanRef span,
                           bool head_exits);
    void compile_break_continue(const std::string& label, bool is_break);

    Ref<Chunk> finish();
};

Result<Ref<Chunk>, CompileError> compile_program(Compiler compiler, const Program& program);
// For eval, templates and includes: the chunk returns its last statement's value.
Result<Ref<Chunk>, CompileError> compile_eval_program(Compiler compiler, const Program& program);
// The same, letting go of each statement's tree once it is compiled; the
// program is left empty.
Result<Ref<Chunk>, CompileError> compile_program(Compiler compiler, Program&& program);
Result<Ref<Chunk>, CompileError> compile_eval_program(Compiler compiler, Program&& program);

// A regular expression as the language writes it, compiled for RE2: named
// groups `(?<name>` are rewritten to `(?P<name>` and `\d \w \s` (and their
// negations) match Unicode classes. Flag letters: "i" case-insensitive, "m"
// line anchors, "s" dot matches a line feed; other letters are ignored here.
// The error is the engine's error text.
Result<std::shared_ptr<re2::RE2>, std::string> compile_regex(std::string_view pattern, std::string_view flags);

// The pattern text handed to RE2 for `pattern` (the rewrite above).
std::string regex_pattern_for_engine(std::string_view pattern);

}  // namespace qv
