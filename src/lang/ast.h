// The syntax tree: plain owned data. Every node owns its children; a whole
// tree is duplicated with stmt_clone/expr_clone (or an ordinary copy).
//
// Each node is a kind tag plus a std::variant of the payload records. Kinds
// of the same shape share a payload (all compound assignments use
// AssignExpr, the four increments and `not`/`bit_not` use UnaryExpr, ...), so
// switch on `kind` and read the payload with as<T>(). A source holds about
// one node per few bytes, so nodes are kept small: payloads larger than the
// common ones live behind a Box, which as<T>() and get_if<T>() hide.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lang/span.h"
#include "lang/token.h"

namespace qv {

// Numbers are the kind numbers; names are in stmt_kind_name.
enum class StmtKind : std::uint8_t {
    Empty = 0,
    Expr = 1,
    Let = 2,
    Use = 3,
    Declare = 4,
    Assign = 5,
    Print = 6,
    Println = 7,
    If = 8,
    Try = 9,
    Throw = 10,
    Fn = 11,
    Class = 12,
    For = 13,
    ForCount = 14,
    ForRange = 15,
    ForDestructure = 16,
    While = 17,
    Loop = 18,
    Return = 19,
    Break = 20,
    Continue = 21,
};
inline constexpr int kStmtKindCount = 22;

enum class ExprKind : std::uint8_t {
    Int = 0,
    Float = 1,
    String = 2,
    TemplateString = 3,
    Variable = 4,
    Bool = 5,
    Null = 6,
    Empty = 7,
    ExpressionList = 8,
    Destructure = 9,
    Binary = 10,
    Not = 11,
    BitNot = 12,
    Assign = 13,
    Fn = 14,
    Call = 15,
    New = 16,
    Regex = 17,
    Array = 18,
    Object = 19,
    Property = 20,
    Statement = 21,
    PostfixIncrement = 22,
    PostfixDecrement = 23,
    PrefixIncrement = 24,
    PrefixDecrement = 25,
    PlusAssign = 26,
    MinusAssign = 27,
    MultiplyAssign = 28,
    DivideAssign = 29,
    ModuloAssign = 30,
    ShiftLeftAssign = 31,
    ShiftRightAssign = 32,
    BitAndAssign = 33,
    BitXorAssign = 34,
    BitOrAssign = 35,
    Match = 36,
};
inline constexpr int kExprKindCount = 37;

// "expr", "for_count", "template_string", ... as used in compiler messages.
std::string_view stmt_kind_name(StmtKind kind);
std::string_view expr_kind_name(ExprKind kind);

// An owned, separately allocated child node that copies deeply.
template <class T>
class Box {
public:
    Box() = default;
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;

    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    T* get() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    std::unique_ptr<T> p_;
};

struct Expr;
struct Stmt;
struct Param;
struct ObjectEntry;
struct MatchArm;
struct ClassMember;

using ExprList = std::vector<Expr>;
using StmtList = std::vector<Stmt>;
using NameList = std::vector<std::string>;

// ---- expression payloads ----

struct IntExpr { std::int64_t value = 0; };                  // int
struct FloatExpr { double value = 0; };                      // float
struct StringExpr { std::string value; };                    // string
struct TemplateStringExpr { std::string text; };             // template_string
struct VariableExpr { std::string name; };                   // variable
struct BoolExpr { bool value = false; };                     // bool
struct NullExpr {};                                          // null
struct EmptyExpr {};                                         // empty
struct ExpressionListExpr { ExprList items; };               // expression_list
struct DestructureExpr { NameList names; };                  // destructure
// Only the operator's kind: its position is the node's span.
struct BinaryOperator { TokenKind kind = TokenKind::Plus; };
struct BinaryExpr { BinaryOperator op; Box<Expr> left; Box<Expr> right; };  // binary
struct UnaryExpr { Box<Expr> operand; };                     // not, bit_not, postfix/prefix increments
struct AssignExpr { Box<Expr> target; Box<Expr> value; };    // assign and the ten compound assignments
struct FnExpr { std::string name; std::vector<Param> params; StmtList body; };  // fn
struct CallExpr { Box<Expr> callee; ExprList args; };        // call
struct NewExpr { Box<Expr> class_expr; std::string name; ExprList args; };  // new
struct RegexExpr { std::string text; std::string flags; };   // regex
struct ArrayExpr { ExprList items; };                        // array
struct ObjectExpr { std::vector<ObjectEntry> entries; };     // object
struct PropertyExpr { ExprList path; };                      // property: base, then one key per access
struct StatementExpr { StmtList body; };                     // statement
struct MatchExpr { Box<Expr> subject; std::vector<MatchArm> arms; };  // match

// EmptyExpr comes first so that a default Expr is a valid `empty` node.
using ExprData = std::variant<EmptyExpr, IntExpr, FloatExpr, StringExpr, TemplateStringExpr, VariableExpr, BoolExpr,
                              NullExpr, ExpressionListExpr, DestructureExpr, BinaryExpr, UnaryExpr,
                              AssignExpr, Box<FnExpr>, CallExpr, Box<NewExpr>, Box<RegexExpr>, ArrayExpr, ObjectExpr,
                              PropertyExpr, StatementExpr, MatchExpr>;

template <class T>
inline constexpr bool kBoxedExpr =
    std::is_same_v<T, FnExpr> || std::is_same_v<T, NewExpr> || std::is_same_v<T, RegexExpr>;

// as<T>() and get_if<T>() over a variant whose payloads listed by `Boxed`
// are held in a Box.
template <class T, bool Boxed, class Data>
T& payload_as(Data& data) {
    if constexpr (Boxed) return *std::get<Box<T>>(data);
    else return std::get<T>(data);
}
template <class T, bool Boxed, class Data>
T* payload_if(Data& data) {
    if constexpr (Boxed) {
        auto* box = std::get_if<Box<T>>(&data);
        return box ? box->get() : nullptr;
    } else {
        return std::get_if<T>(&data);
    }
}

struct Expr {
    ExprKind kind = ExprKind::Empty;
    // Levels of nesting from this node down to its deepest leaf (1 for a
    // leaf), set by make_expr; lets the parser bound the tree it builds. A
    // binary operator's left operand is the next link of a chain (`a + b +
    // c`), not a level: walkers go down such chains in a loop.
    std::uint32_t height = 1;
    Span span;
    ExprData data;

    Expr() = default;
    Expr(const Expr&) = default;
    Expr(Expr&&) noexcept = default;
    Expr& operator=(const Expr&) = default;
    Expr& operator=(Expr&&) noexcept = default;
    // Releases a chain of left operands link by link.
    ~Expr();

    template <class T> T& as() { return payload_as<T, kBoxedExpr<T>>(data); }
    template <class T> const T& as() const { return payload_as<T, kBoxedExpr<T>>(const_cast<ExprData&>(data)); }
    template <class T> T* get_if() { return payload_if<T, kBoxedExpr<T>>(data); }
    template <class T> const T* get_if() const { return payload_if<T, kBoxedExpr<T>>(const_cast<ExprData&>(data)); }
};

struct Param {
    std::string name;
    std::optional<Expr> default_value;  // the expression after `=`
};

struct ObjectEntry {
    std::string key;
    Expr value;
};

struct MatchArm {
    std::optional<Expr> pattern;  // absent for the default arm `_`
    Expr body;                    // a braced body is a `statement` expression
};

// ---- statement payloads ----

struct EmptyStmt {};                                           // empty
struct ExprStmt { Expr expr; };                                // expr
struct LetStmt { std::string name; Expr value; };              // let
struct UseStmt { Expr module; std::optional<NameList> imports; };  // use
struct DeclareStmt { NameList names; Expr value; };            // declare
struct AssignStmt { Expr target; Expr value; };                // assign (never produced by the parser)
struct PrintStmt { Expr value; };                              // print, println
struct IfStmt { Expr condition; StmtList then_body; std::optional<StmtList> else_body; };  // if
struct TryStmt { Expr position; StmtList body; std::string catch_name; StmtList catch_body; };  // try
struct ThrowStmt { Expr value; };                              // throw
struct FnStmt { std::string name; std::vector<Param> params; StmtList body; };  // fn
struct ClassStmt { std::string name; std::vector<ClassMember> members; };  // class, members in order
struct ForStmt {                                               // for
    std::string label, key_name, value_name;
    Expr iterable;
    std::optional<Expr> step;
    StmtList body;
};
struct ForCountStmt {                                          // for_count
    std::string label;
    Expr count;
    std::optional<Expr> step;
    StmtList body;
};
struct ForRangeStmt {                                          // for_range
    std::string label, key_name, value_name;
    std::optional<Expr> start, end, step;
    StmtList body;
};
struct ForDestructureStmt { std::string label; NameList names; Expr iterable; StmtList body; };  // for_destructure
struct WhileStmt { std::string label; Expr condition; StmtList body; };  // while
struct LoopStmt { std::string label; StmtList body; };         // loop
struct ReturnStmt { Expr value; };                             // return
struct JumpStmt { std::string label; };                        // break, continue

// Payloads larger than one expression live behind a Box to keep every Stmt
// in a statement list small; as<T>() and get_if<T>() hide the difference.
using StmtData = std::variant<EmptyStmt, ExprStmt, Box<LetStmt>, Box<UseStmt>, Box<DeclareStmt>, Box<AssignStmt>,
                              PrintStmt, Box<IfStmt>, Box<TryStmt>, ThrowStmt, Box<FnStmt>, ClassStmt, Box<ForStmt>,
                              Box<ForCountStmt>, Box<ForRangeStmt>, Box<ForDestructureStmt>, Box<WhileStmt>, LoopStmt,
                              ReturnStmt, JumpStmt>;

template <class T>
inline constexpr bool kBoxedStmt =
    std::is_same_v<T, LetStmt> || std::is_same_v<T, UseStmt> || std::is_same_v<T, DeclareStmt> ||
    std::is_same_v<T, AssignStmt> || std::is_same_v<T, IfStmt> || std::is_same_v<T, TryStmt> ||
    std::is_same_v<T, FnStmt> || std::is_same_v<T, ForStmt> || std::is_same_v<T, ForCountStmt> ||
    std::is_same_v<T, ForRangeStmt> || std::is_same_v<T, ForDestructureStmt> || std::is_same_v<T, WhileStmt>;

struct Stmt {
    StmtKind kind = StmtKind::Empty;
    // As Expr::height, set by make_stmt. An `if` whose else branch is one
    // `if` (an `elseif` link) counts that branch as the next link of a chain.
    std::uint32_t height = 1;
    StmtData data;

    Stmt() = default;
    Stmt(const Stmt&) = default;
    Stmt(Stmt&&) noexcept = default;
    Stmt& operator=(const Stmt&) = default;
    Stmt& operator=(Stmt&&) noexcept = default;
    // Releases an `elseif` chain link by link.
    ~Stmt();

    template <class T> T& as() { return payload_as<T, kBoxedStmt<T>>(data); }
    template <class T> const T& as() const { return payload_as<T, kBoxedStmt<T>>(const_cast<StmtData&>(data)); }
    template <class T> T* get_if() { return payload_if<T, kBoxedStmt<T>>(data); }
    template <class T> const T* get_if() const { return payload_if<T, kBoxedStmt<T>>(const_cast<StmtData&>(data)); }
};

// One class member under its name. `member` is an `expr` statement holding
// the field's initial value, or a `fn` statement for a method.
struct ClassMember {
    std::string name;
    bool is_public = false;
    Stmt member;
};

using Program = StmtList;

// The `if` that an `elseif` chain continues with: the else branch when it is
// exactly one `if` statement, else none.
const IfStmt* chained_if(const IfStmt& s);
// The next link of a binary operator chain: the left operand when it is a
// binary operation itself, else none.
const Expr* chained_left(const Expr& e);

// Deep copies: nothing is shared with the original.
Stmt stmt_clone(const Stmt& stmt);
Expr expr_clone(const Expr& expr);

// Node builders; they also set the node's height from its children.
Expr make_expr(ExprKind kind, Span span, ExprData&& data);
Stmt make_stmt(StmtKind kind, StmtData&& data);

}  // namespace qv
