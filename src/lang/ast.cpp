#include "lang/ast.h"

#include <array>

namespace qv {

namespace {

constexpr std::array<std::string_view, kStmtKindCount> kStmtNames = {
    "empty", "expr",     "let",       "use",       "declare",         "assign", "print",  "println",
    "if",    "try",      "throw",     "fn",        "class",           "for",    "for_count",
    "for_range", "for_destructure", "while", "loop", "return", "break", "continue",
};

constexpr std::array<std::string_view, kExprKindCount> kExprNames = {
    "int",
    "float",
    "string",
    "template_string",
    "variable",
    "bool",
    "null",
    "empty",
    "expression_list",
    "destructure",
    "binary",
    "not",
    "bit_not",
    "assign",
    "fn",
    "call",
    "new",
    "regex",
    "array",
    "object",
    "property",
    "statement",
    "postfix_increment",
    "postfix_decrement",
    "prefix_increment",
    "prefix_decrement",
    "plus_assign",
    "minus_assign",
    "multiply_assign",
    "divide_assign",
    "modulo_assign",
    "shift_left_assign",
    "shift_right_assign",
    "bit_and_assign",
    "bit_xor_assign",
    "bit_or_assign",
    "match",
};

}  // namespace

std::string_view stmt_kind_name(StmtKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < kStmtNames.size() ? kStmtNames[i] : std::string_view("?");
}

std::string_view expr_kind_name(ExprKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < kExprNames.size() ? kExprNames[i] : std::string_view("?");
}

// Every node owns its children by value or through Box, whose copy is deep,
// so an ordinary copy is already a full deep copy.
Stmt stmt_clone(const Stmt& stmt) { return stmt; }
Expr expr_clone(const Expr& expr) { return expr; }

Expr make_expr(ExprKind kind, Span span, ExprData data) {
    Expr e;
    e.kind = kind;
    e.span = std::move(span);
    e.data = std::move(data);
    return e;
}

Stmt make_stmt(StmtKind kind, StmtData data) {
    Stmt s;
    s.kind = kind;
    s.data = std::move(data);
    return s;
}

}  // namespace qv
