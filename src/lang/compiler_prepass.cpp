// The pre-pass over a program's top level: declared names are checked before
// any code is compiled (so the first name error of the program wins), and the
// constant names the top level defines anywhere are collected, so that a
// function cannot shadow one defined after it. Function bodies are not entered.
#include "lang/compiler.h"

namespace qv {

// Runs before compilation and fills `global_constants`, the set that later lets a function's names
// be tested against top-level constants. The walk writes to a local set that every helper receives
// by reference, so the member changes only once the whole program has been visited.
void Compiler::prepass(const StmtList& program) {
    // A compiler working on a function leaves `global_constants` as it stands: names assigned in a
    // function are not top-level ones, and replacing the set here would lose those of the program.
    if (in_function) return;
    std::unordered_set<std::string> found;
    prepass_statements(program, found);
    // Replaces the earlier set rather than adding to it. The new set is const behind a shared
    // pointer, so a holder of the previous pointer still sees its old names unchanged.
    global_constants = std::make_shared<const std::unordered_set<std::string>>(std::move(found));
}

// Visits statements in list order, which decides the name error met first. Nested blocks come
// through here with the same `found`, so a constant assigned inside an `if` or a loop body counts
// as one of the top level.
void Compiler::prepass_statements(const StmtList& list, std::unordered_set<std::string>& found) {
    for (const Stmt& stmt : list) prepass_statement(stmt, found);
}

// Handles what stands left of a plain assignment. Each name goes through `check_identifier` and is
// collected only when that returns true; a destructuring target does this name by name, from left
// to right.
void Compiler::prepass_assign_target(const Expr& target, std::unordered_set<std::string>& found) {
    if (target.kind == ExprKind::Variable) {
        const std::string& name = target.as<VariableExpr>().name;
        if (check_identifier(name, &target.span)) found.insert(name);
    } else if (target.kind == ExprKind::Destructure) {
        for (const std::string& name : target.as<DestructureExpr>().names)
            if (check_identifier(name, &target.span)) found.insert(name);
    } else {
        // Another kind of target, such as a property path, defines no name itself, but expressions
        // within it may contain assignments that do.
        prepass_expression(target, found);
    }
}

// Within each case the order of calls is the order in which errors surface, so moving a check past
// a nested walk can change which error the user sees.
void Compiler::prepass_statement(const Stmt& stmt, std::unordered_set<std::string>& found) {
    // An empty name or `_` skips the lowercase check. Loop variables are only checked and never
    // enter `found`.
    auto loop_name = [&](const std::string& name, std::string_view what, SpanRef span) {
        if (!name.empty() && name != "_") check_lowercase_name(name, what, span);
    };
    auto optional = [&](const std::optional<Expr>& e) {
        if (e) prepass_expression(*e, found);
    };
    // There is no `default`, so a compiler that warns about unhandled enumerators points out a new
    // statement kind that needs a case here.
    switch (stmt.kind) {
        case StmtKind::Empty:
        case StmtKind::Break:
        case StmtKind::Continue: return;
        case StmtKind::Expr: prepass_expression(stmt.as<ExprStmt>().expr, found); return;
        // The name must pass the lowercase check and is not collected. The value is still walked,
        // since an assignment nested in it can define a constant.
        case StmtKind::Let: {
            const auto& let = stmt.as<LetStmt>();
            check_lowercase_name(let.name, "let variable", &let.value.span);
            prepass_expression(let.value, found);
            return;
        }
        case StmtKind::Use: prepass_expression(stmt.as<UseStmt>().module, found); return;
        case StmtKind::Declare: {
            const auto& declare = stmt.as<DeclareStmt>();
            for (const std::string& name : declare.names)
                check_lowercase_name(name, "variable declaration", &declare.value.span);
            return;
        }
        case StmtKind::Assign: {
            const auto& assign = stmt.as<AssignStmt>();
            prepass_assign_target(assign.target, found);
            prepass_expression(assign.value, found);
            return;
        }
        case StmtKind::Print:
        case StmtKind::Println: prepass_expression(stmt.as<PrintStmt>().value, found); return;
        case StmtKind::If: {
            // An elseif chain link by link.
            const IfStmt* s = &stmt.as<IfStmt>();
            // Iterating instead of recursing keeps stack use flat however many `elseif` links
            // there are. Each condition is visited before its own body.
            for (;;) {
                prepass_expression(s->condition, found);
                prepass_statements(s->then_body, found);
                const IfStmt* next = chained_if(*s);
                if (!next) break;
                s = next;
            }
            // `s` is now the last link, so this is the closing `else`; for the links before it,
            // the loop has already visited the next `if` in its place.
            if (s->else_body) prepass_statements(*s->else_body, found);
            return;
        }
        case StmtKind::Try: {
            const auto& s = stmt.as<TryStmt>();
            prepass_expression(s.position, found);
            prepass_statements(s.body, found);
            prepass_statements(s.catch_body, found);
            return;
        }
        case StmtKind::Throw: prepass_expression(stmt.as<ThrowStmt>().value, found); return;
        // Only the function's name is taken. A constant assigned inside its body adds nothing to
        // `found`.
        case StmtKind::Fn: {
            const std::string& name = stmt.as<FnStmt>().name;
            if (check_identifier(name, nullptr)) found.insert(name);
            return;
        }
        case StmtKind::Class: {
            const auto& cls = stmt.as<ClassStmt>();
            if (check_identifier(cls.name, nullptr)) found.insert(cls.name);
            // Only expression members are walked, after the class name has been checked. Members
            // of other kinds, methods among them, contribute no names.
            for (const ClassMember& member : cls.members)
                if (member.member.kind == StmtKind::Expr)
                    prepass_expression(member.member.as<ExprStmt>().expr, found);
            return;
        }
        case StmtKind::For: {
            const auto& s = stmt.as<ForStmt>();
            loop_name(s.key_name, "for key variable", &s.iterable.span);
            loop_name(s.value_name, "for value variable", &s.iterable.span);
            prepass_expression(s.iterable, found);
            optional(s.step);
            prepass_statements(s.body, found);
            return;
        }
        case StmtKind::ForCount: {
            const auto& s = stmt.as<ForCountStmt>();
            prepass_expression(s.count, found);
            optional(s.step);
            prepass_statements(s.body, found);
            return;
        }
        case StmtKind::ForRange: {
            const auto& s = stmt.as<ForRangeStmt>();
            // Start, end and step are all optional, so no expression is certain to be there to
            // lend its span; the statement's own is used.
            SpanRef at = stmt_span(stmt);
            loop_name(s.key_name, "for interval key variable", at);
            loop_name(s.value_name, "for interval variable", at);
            optional(s.start);
            optional(s.end);
            optional(s.step);
            prepass_statements(s.body, found);
            return;
        }
        case StmtKind::ForDestructure: {
            const auto& s = stmt.as<ForDestructureStmt>();
            for (const std::string& name : s.names)
                check_lowercase_name(name, "for destructuring variable", &s.iterable.span);
            prepass_expression(s.iterable, found);
            prepass_statements(s.body, found);
            return;
        }
        case StmtKind::While: {
            const auto& s = stmt.as<WhileStmt>();
            prepass_expression(s.condition, found);
            prepass_statements(s.body, found);
            return;
        }
        case StmtKind::Loop: prepass_statements(stmt.as<LoopStmt>().body, found); return;
        case StmtKind::Return: prepass_expression(stmt.as<ReturnStmt>().value, found); return;
    }
}

// Looks for assignments at any depth and hands their targets to `prepass_assign_target`; the other
// cases only pass on to their subexpressions.
void Compiler::prepass_expression(const Expr& expr, std::unordered_set<std::string>& found) {
    switch (expr.kind) {
        case ExprKind::ExpressionList:
            for (const Expr& item : expr.as<ExpressionListExpr>().items) prepass_expression(item, found);
            return;
        case ExprKind::Binary: {
            // Left operand chains in a loop, innermost link first.
            std::vector<const Expr*> links{&expr};
            while (const Expr* left = chained_left(*links.back())) links.push_back(left);
            // For `a + b + c`, `links` holds the whole sum and then `a + b`. The innermost left
            // operand `a` is walked first, then the reversed loop takes `b` and `c`: source order,
            // without recursion growing with the chain's length.
            prepass_expression(*links.back()->as<BinaryExpr>().left, found);
            for (auto it = links.rbegin(); it != links.rend(); ++it)
                prepass_expression(*(*it)->as<BinaryExpr>().right, found);
            return;
        }
        case ExprKind::Not:
        case ExprKind::BitNot:
        case ExprKind::PostfixIncrement:
        case ExprKind::PostfixDecrement:
        case ExprKind::PrefixIncrement:
        case ExprKind::PrefixDecrement: prepass_expression(*expr.as<UnaryExpr>().operand, found); return;
        case ExprKind::Assign: {
            const auto& a = expr.as<AssignExpr>();
            prepass_assign_target(*a.target, found);
            prepass_expression(*a.value, found);
            return;
        }
        // A compound assignment updates an existing target, so the target is walked as an ordinary
        // expression: `A += 1` does not add `A`.
        case ExprKind::PlusAssign:
        case ExprKind::MinusAssign:
        case ExprKind::MultiplyAssign:
        case ExprKind::DivideAssign:
        case ExprKind::ModuloAssign:
        case ExprKind::ShiftLeftAssign:
        case ExprKind::ShiftRightAssign:
        case ExprKind::BitAndAssign:
        case ExprKind::BitXorAssign:
        case ExprKind::BitOrAssign: {
            const auto& a = expr.as<AssignExpr>();
            prepass_expression(*a.target, found);
            prepass_expression(*a.value, found);
            return;
        }
        case ExprKind::Call: {
            const auto& c = expr.as<CallExpr>();
            prepass_expression(*c.callee, found);
            for (const Expr& arg : c.args) prepass_expression(arg, found);
            return;
        }
        case ExprKind::New: {
            const auto& n = expr.as<NewExpr>();
            prepass_expression(*n.class_expr, found);
            for (const Expr& arg : n.args) prepass_expression(arg, found);
            return;
        }
        case ExprKind::Array:
            for (const Expr& item : expr.as<ArrayExpr>().items) prepass_expression(item, found);
            return;
        case ExprKind::Object:
            for (const ObjectEntry& entry : expr.as<ObjectExpr>().entries) prepass_expression(entry.value, found);
            return;
        case ExprKind::Property:
            for (const Expr& part : expr.as<PropertyExpr>().path) prepass_expression(part, found);
            return;
        // Statements nested in an expression go back to the statement walk with the same set, so
        // their constants are collected too.
        case ExprKind::Statement: prepass_statements(expr.as<StatementExpr>().body, found); return;
        case ExprKind::Match: {
            const auto& m = expr.as<MatchExpr>();
            prepass_expression(*m.subject, found);
            for (const MatchArm& arm : m.arms) {
                if (arm.pattern) prepass_expression(*arm.pattern, found);
                prepass_expression(arm.body, found);
            }
            return;
        }
        // Stopping at function expressions keeps their local assignments out of `found`. A new
        // expression kind with subexpressions needs its own case, as this branch would pass over
        // it silently.
        default: return;  // literals, variables, functions (never entered), regexes
    }
}

}  // namespace qv
