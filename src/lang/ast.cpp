/*
 * Builds, names, copies and releases the nodes of the syntax tree. make_expr and make_stmt move a
 * payload into a node, then let ChildHeight visit it and store one more than the height it found,
 * so children must be finished before their parent is built. chained_left and chained_if decide
 * what counts as the next link of a chain, and the destructors follow them in a loop to take long
 * chains apart. The height count keeps such links on their parent's level.
 */
#include "lang/ast.h"

#include <algorithm>
#include <array>

namespace qv {

namespace {

// Indexed by the numeric value of StmtKind, so the order must follow the enum. Too few entries
// would still compile, since std::array fills the rest with empty views, and the last kinds would
// then have no name.
constexpr std::array<std::string_view, kStmtKindCount> kStmtNames = {
    "empty", "expr",     "let",       "use",       "declare",         "assign", "print",  "println",
    "if",    "try",      "throw",     "fn",        "class",           "for",    "for_count",
    "for_range", "for_destructure", "while", "loop", "return", "break", "continue",
};

// Same rule as kStmtNames, against ExprKind: "binary" stands at position 10 because
// ExprKind::Binary is 10.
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
    // A value outside the enum's range yields "?" instead of reading past the table.
    auto i = static_cast<std::size_t>(kind);
    return i < kStmtNames.size() ? kStmtNames[i] : std::string_view("?");
}

std::string_view expr_kind_name(ExprKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < kExprNames.size() ? kExprNames[i] : std::string_view("?");
}

// A sole `if` in the else body counts as a link; an absent, empty or longer body ends the chain.
// The pointer borrows from `s`.
const IfStmt* chained_if(const IfStmt& s) {
    if (!s.else_body || s.else_body->size() != 1 || s.else_body->front().kind != StmtKind::If) return nullptr;
    return &s.else_body->front().as<IfStmt>();
}

const Expr* chained_left(const Expr& e) {
    const auto* binary = e.get_if<BinaryExpr>();
    // `left` can be null here: the destructor leaves it so in a node whose left operand it has
    // moved out.
    if (!binary || !binary->left || binary->left->kind != ExprKind::Binary) return nullptr;
    return binary->left.get();
}

// Each link is cut from the chain before it goes, so that releasing a chain
// of any length takes one level of native stack.
Expr::~Expr() {
    if (!chained_left(*this)) return;
    // For `a + b + c + d` the first link is `a + b + c`, the next `a + b`, and the loop stops
    // there because `a` is no binary node. Each move leaves a null `left` behind, so the
    // destructor of a dropped link returns at its first test.
    Box<Expr> link = std::move(as<BinaryExpr>().left);
    while (chained_left(*link)) {
        Box<Expr> next = std::move(link->as<BinaryExpr>().left);
        link = std::move(next);
    }
}

Stmt::~Stmt() {
    // A moved-from `if` keeps its variant alternative but holds an empty Box, for which get_if
    // answers null; hence the test before chained_if.
    const auto* s = get_if<IfStmt>();
    if (!s || !chained_if(*s)) return;
    // Moving the list out leaves the optional engaged but empty, so chained_if answers null for
    // the cut node and its destructor starts no loop of its own.
    std::optional<StmtList> link = std::move(as<IfStmt>().else_body);
    while (chained_if(link->front().as<IfStmt>())) {
        std::optional<StmtList> next = std::move(link->front().as<IfStmt>().else_body);
        link = std::move(next);
    }
}

// Every node owns its children by value or through Box, whose copy is deep,
// so an ordinary copy is already a full deep copy.
Stmt stmt_clone(const Stmt& stmt) { return stmt; }
Expr expr_clone(const Expr& expr) { return expr; }

namespace {

// Height of the tallest child, over every child kind a node can hold.
struct ChildHeight {
    // Stays 0 for a payload without children, which makes a leaf 1 high. A payload type with no
    // overload below falls to the leaf template, so a new one that has children needs its own
    // overload to be counted.
    std::uint32_t max = 0;

    void add(const Expr& e) { max = std::max(max, e.height); }
    void add(const Stmt& s) { max = std::max(max, s.height); }
    void add(const Box<Expr>& e) {
        if (e) add(*e);
    }
    void add(const std::optional<Expr>& e) {
        if (e) add(*e);
    }
    void add(const ExprList& list) {
        for (const auto& e : list) add(e);
    }
    void add(const StmtList& list) {
        for (const auto& s : list) add(s);
    }
    void add(const std::optional<StmtList>& list) {
        if (list) add(*list);
    }
    void add(const std::vector<Param>& params) {
        for (const auto& p : params) add(p.default_value);
    }

    void operator()(const ExpressionListExpr& x) { add(x.items); }
    // A child at this node's own level: the next link of a chain.
    void add_link(std::uint32_t height) { max = std::max(max, height - 1); }

    void operator()(const BinaryExpr& x) {
        add(x.right);
        // In `a + b + c`, the node `a + b` has height 2 because of `b`; as a link it adds 1, the
        // same as `c`, so the whole is 2 high as well. Heights start at 1, so the subtraction in
        // add_link cannot wrap.
        if (x.left) add_link(x.left->height);
    }
    void operator()(const UnaryExpr& x) { add(x.operand); }
    void operator()(const AssignExpr& x) { add(x.target), add(x.value); }
    void operator()(const FnExpr& x) { add(x.params), add(x.body); }
    void operator()(const CallExpr& x) { add(x.callee), add(x.args); }
    void operator()(const NewExpr& x) { add(x.class_expr), add(x.args); }
    void operator()(const ArrayExpr& x) { add(x.items); }
    void operator()(const ObjectExpr& x) {
        for (const auto& entry : x.entries) add(entry.value);
    }
    void operator()(const PropertyExpr& x) { add(x.path); }
    void operator()(const StatementExpr& x) { add(x.body); }
    void operator()(const MatchExpr& x) {
        add(x.subject);
        for (const auto& arm : x.arms) add(arm.pattern), add(arm.body);
    }

    void operator()(const ExprStmt& x) { add(x.expr); }
    void operator()(const LetStmt& x) { add(x.value); }
    void operator()(const UseStmt& x) { add(x.module); }
    void operator()(const DeclareStmt& x) { add(x.value); }
    void operator()(const AssignStmt& x) { add(x.target), add(x.value); }
    void operator()(const PrintStmt& x) { add(x.value); }
    void operator()(const IfStmt& x) {
        add(x.condition), add(x.then_body);
        // An `elseif` branch adds no level, while an else body of another shape counts like the
        // then branch.
        if (chained_if(x)) add_link(x.else_body->front().height);
        else add(x.else_body);
    }
    void operator()(const TryStmt& x) { add(x.position), add(x.body), add(x.catch_body); }
    void operator()(const ThrowStmt& x) { add(x.value); }
    void operator()(const FnStmt& x) { add(x.params), add(x.body); }
    void operator()(const ClassStmt& x) {
        for (const auto& m : x.members) add(m.member);
    }
    void operator()(const ForStmt& x) { add(x.iterable), add(x.step), add(x.body); }
    void operator()(const ForCountStmt& x) { add(x.count), add(x.step), add(x.body); }
    void operator()(const ForRangeStmt& x) { add(x.start), add(x.end), add(x.step), add(x.body); }
    void operator()(const ForDestructureStmt& x) { add(x.iterable), add(x.body); }
    void operator()(const WhileStmt& x) { add(x.condition), add(x.body); }
    void operator()(const LoopStmt& x) { add(x.body); }
    void operator()(const ReturnStmt& x) { add(x.value); }

    // Unwraps a boxed payload and dispatches again on its real type. Without this overload boxed
    // payloads would count as leaves. The Box must not be null.
    template <class T>
    void operator()(const Box<T>& x) {
        (*this)(*x);
    }

    // Leaves.
    template <class T>
    void operator()(const T&) {}
};

}  // namespace

Expr make_expr(ExprKind kind, Span span, ExprData&& data) {
    Expr e;
    e.kind = kind;
    e.span = std::move(span);
    e.data = std::move(data);
    ChildHeight children;
    // Visits the stored payload, since `data` has been moved from by now. Only the direct
    // children's stored heights are read, so changing a child later does not update its parents.
    std::visit(children, e.data);
    e.height = children.max + 1;
    return e;
}

Stmt make_stmt(StmtKind kind, StmtData&& data) {
    Stmt s;
    s.kind = kind;
    s.data = std::move(data);
    ChildHeight children;
    std::visit(children, s.data);
    s.height = children.max + 1;
    return s;
}

}  // namespace qv
