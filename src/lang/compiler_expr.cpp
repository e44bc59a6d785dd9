// Expressions: every node gets fresh registers, operands left to right, and
// nothing is folded or reused.
#include "lang/compiler.h"

#include <re2/re2.h>

namespace qv {

namespace {

// Operator byte of a compound assignment.
TokenKind compound_operator(ExprKind kind) {
    switch (kind) {
        case ExprKind::PlusAssign: return TokenKind::Plus;
        case ExprKind::MinusAssign: return TokenKind::Minus;
        case ExprKind::MultiplyAssign: return TokenKind::Multiply;
        case ExprKind::DivideAssign: return TokenKind::Divide;
        case ExprKind::ModuloAssign: return TokenKind::Modulo;
        case ExprKind::ShiftLeftAssign: return TokenKind::ShiftLeft;
        case ExprKind::ShiftRightAssign: return TokenKind::ShiftRight;
        case ExprKind::BitAndAssign: return TokenKind::BitAnd;
        case ExprKind::BitXorAssign: return TokenKind::Xor;
        // This arm stands for BitOrAssign. compile_expression sends only the ten compound kinds to
        // compile_compound, so a new compound kind added there without a case here would silently
        // compile as `|`.
        default: return TokenKind::BitOr;
    }
}

}  // namespace

// Emits the code for one node and returns the register that holds its value once that code has
// run. Operands are compiled by recursion first, so their instructions come before the one that
// reads them. The result register need not be new to the caller: an assignment hands back the
// register of its right side.
std::uint32_t Compiler::compile_expression(const Expr& expr) {
    const Span* at = &expr.span;
    switch (expr.kind) {
        case ExprKind::Int: return emit_load_const(Value::integer(expr.as<IntExpr>().value));
        case ExprKind::Float: return emit_load_const(Value::number(expr.as<FloatExpr>().value));
        case ExprKind::String: return emit_load_const(Value::string(expr.as<StringExpr>().value));
        case ExprKind::Bool: return emit_load_const(Value::boolean(expr.as<BoolExpr>().value));
        case ExprKind::Null: return emit_load_const(Value::null());
        case ExprKind::Empty: return emit_load_const(Value::empty());
        case ExprKind::TemplateString: {
            // Interpolations are evaluated when the template is rendered,
            // with the function's variables; one that may name `this` gets
            // the function's receiver bound.
            const std::string& text = expr.as<TemplateStringExpr>().text;
            // The search is by substring, so text such as `thistle` interns the name as well.
            // compile_function later looks for `this` among the names of a nested chunk, so a hit
            // here also makes the enclosing function name it.
            if (in_function && text.find("this") != std::string::npos) intern("this");
            std::uint32_t t = emit_load_const(Value::string(text));
            std::uint32_t r = alloc_register();
            emit(ins::render_template(r, t), at);
            return r;
        }
        case ExprKind::Variable: {
            const std::string& name = expr.as<VariableExpr>().name;
            check_identifier(name, at);
            std::uint32_t r = alloc_register();
            // Locals, outer variables and constants are all loaded by name index; no name is
            // turned into a slot at this point.
            emit(ins::load_name(r, intern(name)), at);
            return r;
        }
        case ExprKind::ExpressionList: {
            // An empty list yields this Empty. Otherwise each item replaces `r`, so every item is
            // evaluated in order and the register of the last one is returned.
            std::uint32_t r = emit_load_const(Value::empty());
            for (const Expr& item : expr.as<ExpressionListExpr>().items) r = compile_expression(item);
            return r;
        }
        case ExprKind::Destructure:
            // Nothing follows this call in the case, so the switch depends on fail_at not
            // returning; otherwise control would run on into the Binary case.
            fail_at(at, "Destructuring bindings can only appear on the left side of an assignment");
        case ExprKind::Binary: return compile_binary_chain(expr);
        case ExprKind::Not:
        case ExprKind::BitNot: {
            std::uint32_t v = compile_expression(*expr.as<UnaryExpr>().operand);
            std::uint32_t r = alloc_register();
            emit(expr.kind == ExprKind::Not ? ins::not_(r, v) : ins::bit_not(r, v), at);
            return r;
        }
        case ExprKind::Assign: {
            const auto& assign = expr.as<AssignExpr>();
            return compile_assignment(*assign.target, *assign.value);
        }
        case ExprKind::Fn: {
            const auto& fn = expr.as<FnExpr>();
            return compile_function(fn.name, fn.params, fn.body);
        }
        case ExprKind::Call: {
            const auto& call = expr.as<CallExpr>();
            // The callee is evaluated before the arguments. Argument registers are passed as a
            // list because they need not be adjacent. With registers handed out in order from 0,
            // `f(a, b + c)` puts f in 0, a in 1, b in 2, c in 3, the sum in 4 and the result in 5,
            // so the list is {1, 4}.
            std::uint32_t callee = compile_expression(*call.callee);
            std::vector<std::uint32_t> args;
            args.reserve(call.args.size());
            for (const Expr& arg : call.args) args.push_back(compile_expression(arg));
            std::uint32_t r = alloc_register();
            emit(chunk_make_call(*chunk, args, r, callee), at);
            return r;
        }
        case ExprKind::New: {
            // `C::name(args)` reads member `name` of C and calls it.
            const auto& n = expr.as<NewExpr>();
            // The member is read before the arguments are evaluated, so side effects in the
            // arguments cannot change which member gets called.
            std::uint32_t object = compile_expression(*n.class_expr);
            std::uint32_t key = emit_load_const(Value::string(n.name));
            std::uint32_t member = alloc_register();
            emit(ins::get_member(member, object, key), at);
            std::vector<std::uint32_t> args;
            args.reserve(n.args.size());
            for (const Expr& arg : n.args) args.push_back(compile_expression(arg));
            std::uint32_t r = alloc_register();
            emit(chunk_make_call(*chunk, args, r, member), at);
            return r;
        }
        case ExprKind::Regex: return compile_regex_literal(expr, expr.as<RegexExpr>());
        case ExprKind::Array: {
            const auto& items = expr.as<ArrayExpr>().items;
            std::vector<std::uint32_t> regs;
            regs.reserve(items.size());
            for (const Expr& item : items) regs.push_back(compile_expression(item));
            std::uint32_t r = alloc_register();
            emit(chunk_make_array(*chunk, regs, r), at);
            return r;
        }
        case ExprKind::Object: {
            const auto& entries = expr.as<ObjectExpr>().entries;
            std::vector<ObjectEntryOperand> pairs;
            pairs.reserve(entries.size());
            for (const ObjectEntry& entry : entries) {
                // A pair mixes two kinds of number: the key is an index into the chunk's names,
                // the value is a register. Keys are therefore fixed at compile time, and values
                // are evaluated in source order.
                std::uint32_t key = intern(entry.key);
                pairs.push_back({key, compile_expression(entry.value)});
            }
            std::uint32_t r = alloc_register();
            emit(chunk_make_object(*chunk, pairs, r), at);
            return r;
        }
        case ExprKind::Property: return compile_property_path(expr.as<PropertyExpr>().path, expr);
        case ExprKind::Statement: return compile_block_value(expr.as<StatementExpr>().body);
        case ExprKind::PostfixIncrement: return compile_inc_dec(expr, expr.as<UnaryExpr>(), false, 1);
        case ExprKind::PostfixDecrement: return compile_inc_dec(expr, expr.as<UnaryExpr>(), false, -1);
        case ExprKind::PrefixIncrement: return compile_inc_dec(expr, expr.as<UnaryExpr>(), true, 1);
        case ExprKind::PrefixDecrement: return compile_inc_dec(expr, expr.as<UnaryExpr>(), true, -1);
        case ExprKind::PlusAssign:
        case ExprKind::MinusAssign:
        case ExprKind::MultiplyAssign:
        case ExprKind::DivideAssign:
        case ExprKind::ModuloAssign:
        case ExprKind::ShiftLeftAssign:
        case ExprKind::ShiftRightAssign:
        case ExprKind::BitAndAssign:
        case ExprKind::BitXorAssign:
        case ExprKind::BitOrAssign: return compile_compound(expr, expr.as<AssignExpr>());
        case ExprKind::Match: return compile_match(expr, expr.as<MatchExpr>());
    }
    // Reached by a kind that has no case above, since every case either returns or fails.
    fail_at(at, "The current bytecode compiler does not support the `" + std::string(expr_kind_name(expr.kind)) +
                    "` expression");
}

// A chain of left-associative operators (`a + b - c ...`) nests to the left;
// it is compiled from its innermost link outwards in a loop, so its length
// costs no native stack. The code is that of compiling each link's left
// operand, then its right operand, then the operation.
std::uint32_t Compiler::compile_binary_chain(const Expr& expr) {
    // Links are gathered outermost first and then walked backwards. For `a + b - c` the vector
    // holds the `-` node, then the `+` node; `a` is compiled first, then `+ b` is applied, then `-
    // c`.
    std::vector<const Expr*> links{&expr};
    while (const Expr* left = chained_left(*links.back())) links.push_back(left);
    // Only the left operand of the innermost link is compiled here. Right operands still recurse,
    // so nesting on the right does cost native stack.
    std::uint32_t value = compile_expression(*links.back()->as<BinaryExpr>().left);
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        const Expr& link = **it;
        const auto& binary = link.as<BinaryExpr>();
        TokenKind op = binary.op.kind;
        if (op == TokenKind::And || op == TokenKind::Or || op == TokenKind::Coalesce) {
            // The value so far is already the left operand. compile_logical must emit the right
            // side itself, behind its jump; compiling it here first would make it run
            // unconditionally.
            value = compile_logical(link, binary, value);
            continue;
        }
        std::uint32_t v = compile_expression(*binary.right);
        std::uint32_t r = alloc_register();
        emit(ins::binary(r, value, v, token_code(op)), &link.span);
        value = r;
    }
    return value;
}

// `&&`, `||` and `??` yield the deciding operand itself; the right side runs
// only when it decides. `l` holds the left operand's value.
std::uint32_t Compiler::compile_logical(const Expr& expr, const BinaryExpr& binary, std::uint32_t l) {
    const Span* at = &expr.span;
    const Span* left_at = &binary.left->span;
    // The left value is copied into the result before the branch, so the path that skips the right
    // side finds `r` already set. `a && b` becomes: move r from a, jump to the end if a is false,
    // evaluate b, move r from b.
    std::uint32_t r = alloc_register();
    emit(ins::move(r, l), at);
    std::uint32_t done;
    switch (binary.op.kind) {
        case TokenKind::And: done = emit(ins::jump_if_false(l, 0), left_at); break;
        case TokenKind::Or: done = emit(ins::jump_if_true(l, 0), left_at); break;
        default: {
            std::uint32_t nullish = emit(ins::jump_if_nullish(l, 0), left_at);
            done = emit(ins::jump(0), nullptr);
            patch_jump(*chunk, nullish);
        }
    }
    std::uint32_t v = compile_expression(*binary.right);
    emit(ins::move(r, v), at);
    // Forward jumps are emitted with target 0 and filled in once their destination exists. This
    // one must be patched after the second move, or the skipping path would overwrite `r`.
    patch_jump(*chunk, done);
    return r;
}

// The first element is the base value and each later one is a key expression applied to the result
// so far. A path {a, k1, k2} reads k1 from a, then k2 from that result; a path of one element just
// yields the base. resolve_assign_target passes a path without its last key, to stop at the object
// being written.
std::uint32_t Compiler::compile_property_path(std::span<const Expr> path, const Expr& node) {
    if (path.empty())
        fail_at(&node.span, "The current bytecode compiler does not support the `property` expression");
    std::uint32_t base = compile_expression(path.front());
    for (std::size_t i = 1; i < path.size(); ++i) {
        std::uint32_t key = compile_expression(path[i]);
        std::uint32_t member = alloc_register();
        emit(ins::get_member(member, base, key), &path[i].span);
        base = member;
    }
    return base;
}

std::uint32_t Compiler::compile_regex_literal(const Expr& expr, const RegexExpr& regex) {
    std::string_view text = regex.text;
    std::string_view pattern = text;
    std::string_view flags = regex.flags;
    // A literal may arrive as `/pattern/flags` in one text or as a bare pattern with separate
    // flags. Searching from the end keeps slashes inside the pattern: in `/a\/b/i` the last slash
    // is at 5, giving pattern `a\/b` and flags `i`. Flags in the text replace the separate ones. A
    // lone `/` fails the `last > 0` test and is taken as a bare pattern.
    std::size_t last = text.rfind('/');
    if (!text.empty() && text[0] == '/' && last != std::string_view::npos && last > 0) {
        pattern = text.substr(1, last - 1);
        flags = text.substr(last + 1);
    }
    // The pattern is compiled now, so a bad one stops compilation at the literal's own location
    // even if the expression would never run.
    auto compiled = compile_regex(pattern, flags);
    if (!compiled) fail_at(&expr.span, "Regular expression compilation failed: " + compiled.error());
    auto object = make_ref<RegexObject>(StringObject::make(pattern), StringObject::make(flags),
                                        std::move(compiled.value()));
    return emit_load_const(Value::regex(std::move(object)));
}

// ---- assignments ----

AssignTarget Compiler::resolve_assign_target(const Expr& target, std::optional<std::string_view> what) {
    // Evaluates the object and key of a member target once and keeps their registers, so that a
    // later load and store share them: `a[i()] += 1` calls i once. A given `what` marks an
    // operation that reads and rewrites the target, which constants refuse; without it, a constant
    // name passes through to be defined by the store.
    AssignTarget t;
    if (target.kind == ExprKind::Variable) {
        const std::string& name = target.as<VariableExpr>().name;
        bool constant = check_identifier(name, &target.span);
        if (what && constant) fail_at(&target.span, "Constant `" + name + "` cannot use " + std::string(*what));
        t.name = name;
        t.name_index = intern(name);
        return t;
    }
    if (target.kind == ExprKind::Property) {
        const ExprList& path = target.as<PropertyExpr>().path;
        // The last element is the key to write and the rest lead to the object, so at least two
        // are needed. A shorter path falls through to the error below.
        if (path.size() >= 2) {
            t.is_member = true;
            t.object = compile_property_path(std::span<const Expr>(path).first(path.size() - 1), target);
            t.key = compile_expression(path.back());
            return t;
        }
    }
    fail_at(&target.span,
            "The assignment target must be a writable variable, object field, array subscript, or class instance "
            "field");
}

std::uint32_t Compiler::emit_load_target(const AssignTarget& target, const Expr& at) {
    std::uint32_t r = alloc_register();
    if (target.is_member)
        emit(ins::get_member(r, target.object, target.key), &at.span);
    else
        emit(ins::load_name(r, target.name_index), &at.span);
    return r;
}

void Compiler::emit_store_target(const AssignTarget& target, std::uint32_t value, bool plain, const Expr& at) {
    // `plain` matters only for names: `x = v` may introduce the name and goes through
    // declare_name_store, while compound assignments and increments store to the index already
    // resolved. Members are written the same way in both cases.
    if (target.is_member)
        emit(ins::set_member(target.object, target.key, value), &at.span);
    else if (plain)
        declare_name_store(target.name, value, false, &at.span);
    else
        emit(ins::store_name(target.name_index, value), &at.span);
}

std::uint32_t Compiler::compile_assignment(const Expr& target, const Expr& value) {
    if (target.kind == ExprKind::Destructure) {
        // The right side is evaluated before the names are processed. `indexes` and
        // `constant_flags` run in parallel, one entry per name in order, so they must grow
        // together. The expression's value is the whole right side, not one of the pieces.
        std::uint32_t v = compile_expression(value);
        const NameList& names = target.as<DestructureExpr>().names;
        std::vector<std::uint32_t> indexes;
        std::vector<std::uint8_t> constant_flags;
        for (const std::string& name : names) {
            bool constant = check_identifier(name, &target.span);
            std::uint32_t index = intern(name);
            if (constant) {
                check_constant_definition(name, &target.span);
                if (in_function) chunk_mark_local(*chunk, index);
            }
            indexes.push_back(index);
            constant_flags.push_back(constant ? 1 : 0);
        }
        emit(chunk_make_destructure(*chunk, indexes, constant_flags, v), &target.span);
        return v;
    }
    // The target comes first, so in `a[i] = v` both a and i are evaluated before v. Returning the
    // register of v lets `a = b = 1` store the same value twice.
    AssignTarget t = resolve_assign_target(target, std::nullopt);
    std::uint32_t v = compile_expression(value);
    emit_store_target(t, v, true, target);
    return v;
}

std::uint32_t Compiler::compile_inc_dec(const Expr& expr, const UnaryExpr& unary, bool prefix, std::int8_t delta) {
    const Expr& operand = *unary.operand;
    AssignTarget t = resolve_assign_target(operand, "Increment or decrement");
    // Old and new values live in separate registers, so either can be the result after the store.
    // With x at 5, `x++` stores 6 and yields 5, while `++x` stores 6 and yields 6.
    std::uint32_t old_value = emit_load_target(t, operand);
    std::uint32_t new_value = alloc_register();
    emit(ins::inc_dec(new_value, old_value, delta), &expr.span);
    emit_store_target(t, new_value, false, operand);
    return prefix ? new_value : old_value;
}

std::uint32_t Compiler::compile_compound(const Expr& expr, const AssignExpr& assign) {
    const Expr& target = *assign.target;
    AssignTarget t = resolve_assign_target(target, "Compound assignment");
    // The current value is read before the right side runs. If x is 2 and f sets x to 10 and
    // returns 3, `x += f()` computes 2 + 3 and stores 5 over the 10.
    std::uint32_t current = emit_load_target(t, target);
    std::uint32_t v = compile_expression(*assign.value);
    std::uint32_t r = alloc_register();
    emit(ins::binary(r, current, v, token_code(compound_operator(expr.kind))), &expr.span);
    emit_store_target(t, r, false, target);
    return r;
}

// The subject is evaluated once and compared with `==` against each pattern in
// order; without a `_` arm and without a match the value is Empty.
std::uint32_t Compiler::compile_match(const Expr& expr, const MatchExpr& match) {
    std::uint32_t subject = compile_expression(*match.subject);
    // All arms move their value into this one register, so the result is in the same place
    // whichever arm ran.
    std::uint32_t r = alloc_register();
    std::vector<std::uint32_t> to_end;
    bool has_default = false;
    for (const MatchArm& arm : match.arms) {
        // An arm without a pattern is the `_` arm: it has no test and always ends in the jump to
        // the end. It therefore belongs last, as control cannot get past it to a later arm.
        if (!arm.pattern) {
            std::uint32_t b = compile_expression(arm.body);
            emit(ins::move(r, b), &arm.body.span);
            to_end.push_back(emit(ins::jump(0), nullptr));
            has_default = true;
            continue;
        }
        const Span* pattern_at = &arm.pattern->span;
        std::uint32_t p = compile_expression(*arm.pattern);
        std::uint32_t test = alloc_register();
        emit(ins::binary(test, subject, p, token_code(TokenKind::Equal)), pattern_at);
        std::uint32_t next = emit(ins::jump_if_false(test, 0), pattern_at);
        std::uint32_t b = compile_expression(arm.body);
        emit(ins::move(r, b), &arm.body.span);
        to_end.push_back(emit(ins::jump(0), nullptr));
        // A failed test lands here, just past this arm's closing jump, where the next arm or the
        // Empty fallback begins.
        patch_jump(*chunk, next);
    }
    if (!has_default) {
        std::uint32_t e = emit_load_const(Value::empty());
        emit(ins::move(r, e), &expr.span);
    }
    // Patched after the fallback has been emitted, so that an arm that matched skips it and keeps
    // its value in `r`.
    for (std::uint32_t j : to_end) patch_jump(*chunk, j);
    return r;
}

}  // namespace qv
