/*
 * Turns a syntax tree into one line of text through three functions that call one another:
 * print_program prints each statement with print_stmt, which prints its expressions with
 * print_expr, which goes back to print_program for function bodies and statement blocks. Each node
 * becomes a bracketed form with its operator or keyword first, so nesting shows how the parser
 * grouped things. The small helpers build the parts that several nodes share, and most of them
 * bring their own leading space, so callers append them without a separator. No state is kept
 * between calls.
 */
#include "ast_printer.h"

#include <sstream>

namespace qv::test {

namespace {

// Newlines, tabs and carriage returns become two-character escapes, so a tree stays on one line
// whatever its strings hold. The quote mark q is a parameter because template strings use a
// backtick.
std::string quoted(const std::string& s, char q = '"') {
    std::string out(1, q);
    for (char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out.push_back(c);
    }
    out.push_back(q);
    return out;
}

// Each item brings a leading space and an empty list gives "", so "(call f" + join + ")" reads
// "(call f)" without arguments and "(call f 1 2)" with two.
std::string join(const ExprList& items) {
    std::string out;
    for (const auto& e : items) out += " " + print_expr(e);
    return out;
}

// An empty list prints as "{}", which keeps an empty block distinct from an absent one.
std::string body(const StmtList& list) { return "{" + print_program(list) + "}"; }

// Parameters are parted by single spaces with defaults attached: a, and b defaulting to 1, give
// "(a b=1)".
std::string params(const std::vector<Param>& ps) {
    std::string out = "(";
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (i) out += " ";
        out += ps[i].name;
        if (ps[i].default_value) out += "=" + print_expr(*ps[i].default_value);
    }
    return out + ")";
}

std::string names(const NameList& ns) {
    std::string out;
    for (const auto& n : ns) out += " " + n;
    return out;
}

// The tag carries its own trailing space: opt("step ", e) with e holding 2 gives " step 2". An
// absent expression adds nothing, not even the tag.
std::string opt(const char* tag, const std::optional<Expr>& e) {
    return e ? std::string(" ") + tag + print_expr(*e) : std::string();
}

// An empty label means the loop or jump has none. The label outer prints as " :outer".
std::string lbl(const std::string& label) { return label.empty() ? "" : " :" + label; }

const char* op_text(TokenKind k) {
    switch (k) {
        case TokenKind::Plus: return "+";
        case TokenKind::Minus: return "-";
        case TokenKind::Multiply: return "*";
        case TokenKind::Divide: return "/";
        case TokenKind::Modulo: return "%";
        case TokenKind::Power: return "**";
        case TokenKind::Xor: return "^";
        case TokenKind::BitAnd: return "&";
        case TokenKind::BitOr: return "|";
        case TokenKind::ShiftLeft: return "<<";
        case TokenKind::ShiftRight: return ">>";
        case TokenKind::Less: return "<";
        case TokenKind::LessEqual: return "<=";
        case TokenKind::Greater: return ">";
        case TokenKind::GreaterEqual: return ">=";
        case TokenKind::Equal: return "==";
        case TokenKind::StrictEqual: return "===";
        case TokenKind::NotEqual: return "!=";
        case TokenKind::StrictNotEqual: return "!==";
        case TokenKind::And: return "&&";
        case TokenKind::Or: return "||";
        case TokenKind::Coalesce: return "??";
        // An operator token missing from this table shows up as "?op" in the printed tree instead
        // of stopping the test run.
        default: return "?op";
    }
}

// Called only from the default branch of print_expr. The last operator, "|=", is itself the
// default here, so any kind not listed above it prints as "|=".
const char* compound_text(ExprKind k) {
    switch (k) {
        case ExprKind::Assign: return "=";
        case ExprKind::PlusAssign: return "+=";
        case ExprKind::MinusAssign: return "-=";
        case ExprKind::MultiplyAssign: return "*=";
        case ExprKind::DivideAssign: return "/=";
        case ExprKind::ModuloAssign: return "%=";
        case ExprKind::ShiftLeftAssign: return "<<=";
        case ExprKind::ShiftRightAssign: return ">>=";
        case ExprKind::BitAndAssign: return "&=";
        case ExprKind::BitXorAssign: return "^=";
        default: return "|=";
    }
}

}  // namespace

std::string print_expr(const Expr& e) {
    switch (e.kind) {
        case ExprKind::Int: return std::to_string(e.as<IntExpr>().value);
        case ExprKind::Float: {
            std::ostringstream os;
            // Seventeen significant digits tell any two doubles apart, so 0.1 prints as
            // 0.10000000000000001. The "(float ...)" wrapper is needed because 1.0 prints as plain
            // 1 and would otherwise look like an Int.
            os.precision(17);
            os << "(float " << e.as<FloatExpr>().value << ")";
            return os.str();
        }
        case ExprKind::String: return quoted(e.as<StringExpr>().value);
        case ExprKind::TemplateString: return quoted(e.as<TemplateStringExpr>().text, '`');
        case ExprKind::Variable: return e.as<VariableExpr>().name;
        case ExprKind::Bool: return e.as<BoolExpr>().value ? "true" : "false";
        case ExprKind::Null: return "null";
        case ExprKind::Empty: return "empty";
        case ExprKind::ExpressionList: return "(list" + join(e.as<ExpressionListExpr>().items) + ")";
        case ExprKind::Destructure: return "(destructure" + names(e.as<DestructureExpr>().names) + ")";
        case ExprKind::Binary: {
            const auto& b = e.as<BinaryExpr>();
            // Prefix form shows precedence without extra marks: 1 + 2 * 3 parsed the usual way
            // prints "(+ 1 (* 2 3))".
            return std::string("(") + op_text(b.op.kind) + " " + print_expr(*b.left) + " " + print_expr(*b.right) + ")";
        }
        case ExprKind::Not: return "(! " + print_expr(*e.as<UnaryExpr>().operand) + ")";
        case ExprKind::BitNot: return "(~ " + print_expr(*e.as<UnaryExpr>().operand) + ")";
        // The "post" prefix is what separates x++ from ++x, since the operator comes first in both
        // printed forms.
        case ExprKind::PostfixIncrement: return "(post++ " + print_expr(*e.as<UnaryExpr>().operand) + ")";
        case ExprKind::PostfixDecrement: return "(post-- " + print_expr(*e.as<UnaryExpr>().operand) + ")";
        case ExprKind::PrefixIncrement: return "(++ " + print_expr(*e.as<UnaryExpr>().operand) + ")";
        case ExprKind::PrefixDecrement: return "(-- " + print_expr(*e.as<UnaryExpr>().operand) + ")";
        case ExprKind::Fn: {
            const auto& f = e.as<FnExpr>();
            // A function without a name leaves out the name and its space, giving "(fn (a)
            // {...})".
            return "(fn" + (f.name.empty() ? "" : " " + f.name) + " " + params(f.params) + " " + body(f.body) + ")";
        }
        case ExprKind::Call: {
            const auto& c = e.as<CallExpr>();
            return "(call " + print_expr(*c.callee) + join(c.args) + ")";
        }
        case ExprKind::New: {
            const auto& n = e.as<NewExpr>();
            return "(new " + print_expr(*n.class_expr) + " " + n.name + join(n.args) + ")";
        }
        case ExprKind::Regex: return "(regex " + e.as<RegexExpr>().text + ")";
        // join starts with a space, which is cut off here to give "[1 2]". The empty case must cut
        // at 0, because substr(1) on an empty string throws std::out_of_range.
        case ExprKind::Array: return "[" + join(e.as<ArrayExpr>().items).substr(e.as<ArrayExpr>().items.empty() ? 0 : 1) + "]";
        case ExprKind::Object: {
            std::string out = "(object";
            for (const auto& entry : e.as<ObjectExpr>().entries) {
                out += " (" + quoted(entry.key) + " " + print_expr(entry.value) + ")";
            }
            return out + ")";
        }
        case ExprKind::Property: return "(." + join(e.as<PropertyExpr>().path) + ")";
        case ExprKind::Statement: return "(stmt " + body(e.as<StatementExpr>().body) + ")";
        case ExprKind::Match: {
            const auto& m = e.as<MatchExpr>();
            std::string out = "(match " + print_expr(*m.subject);
            for (const auto& arm : m.arms) {
                // An arm without a pattern is printed as "_".
                out += " (" + (arm.pattern ? print_expr(*arm.pattern) : std::string("_")) + " => " +
                       print_expr(arm.body) + ")";
            }
            return out + ")";
        }
        // Every kind without a case above is read as an AssignExpr. A new expression kind
        // therefore needs its own case, or its node would be read as the wrong type.
        default: {
            const auto& a = e.as<AssignExpr>();
            return std::string("(") + compound_text(e.kind) + " " + print_expr(*a.target) + " " + print_expr(*a.value) +
                   ")";
        }
    }
}

std::string print_stmt(const Stmt& s) {
    switch (s.kind) {
        case StmtKind::Empty: return "(empty)";
        // An expression statement adds no wrapper, so its text is the same as that of the bare
        // expression.
        case StmtKind::Expr: return print_expr(s.as<ExprStmt>().expr);
        case StmtKind::Let: {
            const auto& l = s.as<LetStmt>();
            return "(let " + l.name + " " + print_expr(l.value) + ")";
        }
        case StmtKind::Use: {
            const auto& u = s.as<UseStmt>();
            std::string out = "(use " + print_expr(u.module);
            // names starts with a space, so imports a and b print as "{ a b }". An import list
            // that is present but empty prints "{ }", while an absent one prints nothing.
            if (u.imports) out += " {" + names(*u.imports) + " }";
            return out + ")";
        }
        case StmtKind::Declare: return "(declare" + names(s.as<DeclareStmt>().names) + ")";
        case StmtKind::Assign: {
            const auto& a = s.as<AssignStmt>();
            // The statement form starts with "assign", which keeps it apart from the assignment
            // expression, printed as "(= target value)".
            return "(assign " + print_expr(a.target) + " " + print_expr(a.value) + ")";
        }
        case StmtKind::Print: return "(print " + print_expr(s.as<PrintStmt>().value) + ")";
        case StmtKind::Println: return "(println " + print_expr(s.as<PrintStmt>().value) + ")";
        case StmtKind::If: {
            const auto& i = s.as<IfStmt>();
            std::string out = "(if " + print_expr(i.condition) + " " + body(i.then_body);
            // "else {}" appears for an else branch that is present but empty. Without an else
            // branch the word is left out.
            if (i.else_body) out += " else " + body(*i.else_body);
            return out + ")";
        }
        case StmtKind::Try: {
            const auto& t = s.as<TryStmt>();
            return "(try " + body(t.body) + " catch " + t.catch_name + " " + body(t.catch_body) + ")";
        }
        case StmtKind::Throw: return "(throw " + print_expr(s.as<ThrowStmt>().value) + ")";
        case StmtKind::Fn: {
            const auto& f = s.as<FnStmt>();
            return "(fn " + f.name + " " + params(f.params) + " " + body(f.body) + ")";
        }
        case StmtKind::Class: {
            const auto& c = s.as<ClassStmt>();
            std::string out = "(class " + c.name;
            for (const auto& m : c.members) {
                // A public member m prints as "(pub m ...)" and any other as "(m ...)", with the
                // member's own statement printed inside.
                out += " (" + std::string(m.is_public ? "pub " : "") + m.name + " " + print_stmt(m.member) + ")";
            }
            return out + ")";
        }
        case StmtKind::For: {
            const auto& f = s.as<ForStmt>();
            return "(for" + lbl(f.label) + " [" + f.key_name + "," + f.value_name + "] " + print_expr(f.iterable) +
                   opt("step ", f.step) + " " + body(f.body) + ")";
        }
        case StmtKind::ForCount: {
            const auto& f = s.as<ForCountStmt>();
            return "(for_count" + lbl(f.label) + " " + print_expr(f.count) + opt("step ", f.step) + " " + body(f.body) + ")";
        }
        case StmtKind::ForRange: {
            const auto& f = s.as<ForRangeStmt>();
            // Each bound appears only if the source gave it: from 1 to 9 without a step prints "
            // from 1 to 9" after the bracketed names.
            return "(for_range" + lbl(f.label) + " [" + f.key_name + "," + f.value_name + "]" + opt("from ", f.start) +
                   opt("to ", f.end) + opt("step ", f.step) + " " + body(f.body) + ")";
        }
        case StmtKind::ForDestructure: {
            const auto& f = s.as<ForDestructureStmt>();
            // substr(1) drops the leading space from names, so a and b print as "(a b)". It relies
            // on the list holding at least one name, as substr(1) throws on an empty string.
            return "(for_destructure" + lbl(f.label) + " (" + names(f.names).substr(1) + ") " + print_expr(f.iterable) +
                   " " + body(f.body) + ")";
        }
        case StmtKind::While: {
            const auto& w = s.as<WhileStmt>();
            return "(while" + lbl(w.label) + " " + print_expr(w.condition) + " " + body(w.body) + ")";
        }
        case StmtKind::Loop: {
            const auto& l = s.as<LoopStmt>();
            return "(loop" + lbl(l.label) + " " + body(l.body) + ")";
        }
        case StmtKind::Return: return "(return " + print_expr(s.as<ReturnStmt>().value) + ")";
        case StmtKind::Break: return "(break" + lbl(s.as<JumpStmt>().label) + ")";
        case StmtKind::Continue: return "(continue" + lbl(s.as<JumpStmt>().label) + ")";
    }
    // Reached only by a kind that has no case. The switch has no default, which lets compilers
    // warn when a new statement kind is left out.
    return "?";
}

// The separator goes between statements and not after the last, so an empty program prints as ""
// and body turns that into "{}".
std::string print_program(const StmtList& program) {
    std::string out;
    for (std::size_t i = 0; i < program.size(); ++i) {
        if (i) out += "; ";
        out += print_stmt(program[i]);
    }
    return out;
}

}  // namespace qv::test
