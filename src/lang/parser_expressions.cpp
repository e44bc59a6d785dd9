// Expressions: precedence climbing, primaries, the postfix chain, bracketed
// forms and literal values.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "lang/parser.h"

namespace qv {

namespace {

// Binding strength of a binary operator; 0 for tokens that are not one.
int binary_precedence(TokenKind kind) {
    // Levels are two apart so that `p + 1` falls between neighbours and never equals another
    // operator's level. Assignment, the conditional and the arrow answer 0 here because
    // `expression` deals with them before it asks.
    switch (kind) {
        case TokenKind::Power: return 24;
        case TokenKind::Multiply: case TokenKind::Divide: case TokenKind::Modulo: return 22;
        case TokenKind::Plus: case TokenKind::Minus: return 20;
        case TokenKind::ShiftLeft: case TokenKind::ShiftRight: return 18;
        case TokenKind::Less: case TokenKind::LessEqual: case TokenKind::Greater: case TokenKind::GreaterEqual: return 16;
        case TokenKind::Equal: case TokenKind::StrictEqual: case TokenKind::NotEqual: case TokenKind::StrictNotEqual:
            return 14;
        case TokenKind::BitAnd: return 12;
        case TokenKind::Xor: return 10;
        case TokenKind::BitOr: return 8;
        case TokenKind::And: return 6;
        case TokenKind::Or: return 4;
        case TokenKind::Coalesce: return 2;
        default: return 0;
    }
}

// Call it only for a token that `is_compound_assign` accepts: whatever the switch doesn't list
// falls through to `BitOrAssign`.
ExprKind compound_assign_kind(TokenKind kind) {
    switch (kind) {
        case TokenKind::PlusAssign: return ExprKind::PlusAssign;
        case TokenKind::MinusAssign: return ExprKind::MinusAssign;
        case TokenKind::MultiplyAssign: return ExprKind::MultiplyAssign;
        case TokenKind::DivideAssign: return ExprKind::DivideAssign;
        case TokenKind::ModuloAssign: return ExprKind::ModuloAssign;
        case TokenKind::ShiftLeftAssign: return ExprKind::ShiftLeftAssign;
        case TokenKind::ShiftRightAssign: return ExprKind::ShiftRightAssign;
        case TokenKind::BitAndAssign: return ExprKind::BitAndAssign;
        case TokenKind::BitXorAssign: return ExprKind::BitXorAssign;
        default: return ExprKind::BitOrAssign;
    }
}

// Unary operators take operands that bind tighter than `&`.
constexpr int kUnaryOperandPrecedence = 13;

// `std::from_chars` stops at the first `_`, so `1_000` would be read as 1 with text left over.
// Stripping first gives `1000`.
std::string without_underscores(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (c != '_') digits.push_back(c);
    }
    return digits;
}

// Wraps a bare expression as a one-statement list, so conditional branches and arrow functions
// have the same body form as braced blocks.
StmtList single_expr_body(Expr e) {
    StmtList body;
    body.push_back(make_stmt(StmtKind::Expr, ExprStmt{std::move(e)}));
    return body;
}

}  // namespace

// One pass from left to right, and an escape consumes both its characters. The three characters
// `\\n` therefore become a backslash and the letter n, not a newline. The result is never longer
// than the input, so the reservation is enough.
std::string unescape_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash that is the last character has nothing to escape and is kept as it is. This
        // test also keeps the `++i` below within the text.
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        char n = text[++i];
        switch (n) {
            case '"': case '\'': case '`': case '\\': out.push_back(n); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            default:
                // An unknown escape keeps its backslash: `\d` stays `\d`.
                out.push_back('\\');
                out.push_back(n);
                break;
        }
    }
    return out;
}

// Takes the token's text with its quotes still on. A lone `"` has an empty inner part, so it comes
// back unchanged.
std::string string_literal_value(std::string_view t) {
    // An unterminated literal (no closing quote) keeps its opening quote.
    std::string_view inner = t.substr(t.empty() ? 0 : 1);
    // Either quote character counts as the closing one; it isn't compared with the opening quote.
    if (!inner.empty() && (inner.back() == '"' || inner.back() == '\'')) {
        return unescape_string(inner.substr(0, inner.size() - 1));
    }
    return unescape_string(t);
}

// The text carries no sign, since `primary` applies a minus afterwards as a subtraction. The
// largest literal is thus 9223372036854775807, and 9223372036854775808 is refused even after a
// `-`.
Expr Parser::literal_int(const Token& token) const {
    std::string digits = without_underscores(text(token));
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // `from_chars` also succeeds on a mere numeric prefix, so the end pointer must be checked as
    // well as the error code. The message quotes the literal as written, underscores included.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        fail_at(token, "Integer `" + std::string(text(token)) + "` out of representable range");
    }
    return node(ExprKind::Int, span_at(token), IntExpr{value});
}

Expr Parser::literal_float(const Token& token) const {
    std::string digits = without_underscores(text(token));
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // `from_chars` leaves `value` untouched when out of range and doesn't say in which direction.
    // The place of the first nonzero digit decides: in a 1 with 400 zeros and then `.0` it comes
    // before the dot, giving infinity; in `0.` with 400 zeros and then a 1 it comes after, giving
    // zero.
    if (ec == std::errc::result_out_of_range) {
        // Too large rounds to infinity, too small to zero, as IEEE parsing does.
        bool large = digits.find_first_of("123456789") < digits.find('.');
        value = large ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
        fail_at(token, "Floating point number `" + std::string(text(token)) + "` cannot be parsed");
    }
    return node(ExprKind::Float, span_at(token), FloatExpr{value});
}

// ---- precedence climbing ----

Expr Parser::expression(int min_precedence) {
    // Reads one primary, then keeps folding operators into `current` while they bind at least
    // `min_precedence`. For `10 - 4 - 3` the first `-` reads its right side with minimum 21, which
    // stops at the second `-`, so the result is `(10 - 4) - 3`. The loop adds no recursion depth
    // for such a chain; the height check in `node` bounds it instead.
    DepthScope scope(*this);
    skip_line_breaks();
    deepen();
    Expr current = primary();
    for (;;) {
        // Line breaks are skipped before looking for an operator, so an operator may begin the
        // next line.
        skip_line_breaks();
        const Token* next = peek();
        if (!next) break;
        // A copy, because the pointer from `peek` is good only until the `consume` below, while
        // the operator's span and kind are needed after the right side is read.
        const Token op = *next;
        TokenKind k = op.kind;

        if (k == TokenKind::Assign || is_compound_assign(k)) {
            // Assignment, the conditional and the arrow are taken only at minimum 0 or 1. The
            // right operand of a binary operator is read with at least 3, so it leaves them to an
            // outer call.
            if (min_precedence > 1) break;
            consume();
            // Minimum 1 still accepts another assignment, so `a = b = c` groups as `a = (b = c)`.
            // It also lets a conditional be part of the value, as in `x = a ? b : c`.
            Expr value = expression(1);
            auto kind = k == TokenKind::Assign ? ExprKind::Assign : compound_assign_kind(k);
            current = node(kind, span_at(op), AssignExpr{Box<Expr>(std::move(current)), Box<Expr>(std::move(value))});
            continue;
        }
        if (k == TokenKind::Question) {
            if (min_precedence > 1) break;
            consume();
            Expr then_part = expression(0);
            std::optional<StmtList> else_body;
            // The else part is optional: `a ? b` gives an `If` with no else body. Reading it at
            // minimum 0 puts a further conditional inside it, so `a ? b : c ? d : e` groups as `a
            // ? b : (c ? d : e)`.
            if (accept(TokenKind::Colon)) else_body = single_expr_body(expression(0));
            StmtList body;
            // There is no separate conditional node: it becomes an `If` statement wrapped as an
            // expression, with each branch a one-statement body.
            body.push_back(make_stmt(StmtKind::If, IfStmt{std::move(current), single_expr_body(std::move(then_part)),
                                                          std::move(else_body)}));
            current = node(ExprKind::Statement, span_at(op), StatementExpr{std::move(body)});
            continue;
        }
        if (k == TokenKind::Arrow) {
            if (min_precedence > 1) break;
            consume();
            std::vector<Param> params;
            // The left side has already been read as an expression, so the names are moved back
            // out of it. `x -> ...` arrives here as a variable; `parenthesised` normally takes a
            // bracketed list before this point. Parameters built here have no defaults.
            if (auto* v = current.get_if<VariableExpr>()) {
                params.push_back(Param{std::move(v->name), std::nullopt});
            } else if (auto* list = current.get_if<ExpressionListExpr>()) {
                for (Expr& item : list->items) {
                    auto* name = item.get_if<VariableExpr>();
                    if (!name) fail_at(op, "Arrow function parameters can only be variable names");
                    params.push_back(Param{std::move(name->name), std::nullopt});
                }
            } else {
                fail_at(op, "The left side of the arrow function requires parameter names");
            }
            current = node(ExprKind::Fn, span_at(op), FnExpr{std::string(), std::move(params), arrow_body()});
            continue;
        }
        int p = binary_precedence(k);
        // A token that is no binary operator, such as `)` or `,`, ends the expression unconsumed,
        // for the caller to check.
        if (p == 0 || p < min_precedence) break;
        consume();
        // `**` is right-associative: its right operand may hold another `**`.
        Expr right = expression(k == TokenKind::Power ? 24 : p + 1);
        current = node(ExprKind::Binary, span_at(op),
                            BinaryExpr{{op.kind}, Box<Expr>(std::move(current)), Box<Expr>(std::move(right))});
    }
    return current;
}

// ---- primaries ----

Expr Parser::primary() {
    // Reads one operand. Most forms go through `postfix` to collect calls, members and indexes;
    // prefix operators don't, because their operand has already collected its own.
    skip_line_breaks();
    if (at_end()) fail_at_end("Expression ended unexpectedly");
    // `consume` returns a token by value and this reference extends its life, so `tok` stays
    // usable while nested parsing moves the stream on.
    const Token& tok = consume();
    switch (tok.kind) {
        case TokenKind::Int:
            return postfix(literal_int(tok));
        case TokenKind::Float:
            return postfix(literal_float(tok));
        case TokenKind::Str:
            return postfix(node(ExprKind::String, span_at(tok), StringExpr{string_literal_value(text(tok))}));
        case TokenKind::Strs: {
            std::string_view t = text(tok);
            if (t.size() >= 2 && t.front() == '`' && t.back() == '`') t = t.substr(1, t.size() - 2);
            return postfix(node(ExprKind::TemplateString, span_at(tok), TemplateStringExpr{unescape_string(t)}));
        }
        case TokenKind::Regex:
            return postfix(node(ExprKind::Regex, span_at(tok), RegexExpr{std::string(text(tok)), std::string()}));
        case TokenKind::Identifier: {
            // The literal words reach the parser as plain identifiers and are told apart here, so
            // they can still serve as object keys or member names.
            std::string_view word = text(tok);
            Span span = span_at(tok);
            if (word == "true") return postfix(node(ExprKind::Bool, std::move(span), BoolExpr{true}));
            if (word == "false") return postfix(node(ExprKind::Bool, std::move(span), BoolExpr{false}));
            if (word == "null") return postfix(node(ExprKind::Null, std::move(span), NullExpr{}));
            if (word == "empty") return postfix(node(ExprKind::Empty, std::move(span), EmptyExpr{}));
            return postfix(node(ExprKind::Variable, std::move(span), VariableExpr{std::string(word)}));
        }
        // Because `expression` reads the operand, its postfix chain belongs to it: `-a.b` is `0 -
        // (a.b)`.
        case TokenKind::Minus: {
            // Unary minus is `0 - operand`.
            Expr operand = expression(kUnaryOperandPrecedence);
            Expr zero = node(ExprKind::Int, span_at(tok), IntExpr{0});
            return node(ExprKind::Binary, span_at(tok),
                             BinaryExpr{{tok.kind}, Box<Expr>(std::move(zero)), Box<Expr>(std::move(operand))});
        }
        case TokenKind::Not:
        case TokenKind::BitNot: {
            auto kind = tok.kind == TokenKind::Not ? ExprKind::Not : ExprKind::BitNot;
            return node(kind, span_at(tok), UnaryExpr{Box<Expr>(expression(kUnaryOperandPrecedence))});
        }
        case TokenKind::Increment:
        case TokenKind::Decrement: {
            // This recursion calls `primary` directly and so bypasses the depth count in
            // `expression`; a long run of `++` needs its own. Using `primary` also keeps binary
            // operators out of the operand: `++a + b` is `(++a) + b`.
            DepthScope scope(*this);
            deepen();
            auto kind = tok.kind == TokenKind::Increment ? ExprKind::PrefixIncrement : ExprKind::PrefixDecrement;
            return node(kind, span_at(tok), UnaryExpr{Box<Expr>(primary())});
        }
        case TokenKind::LeftParen:
            return parenthesised(tok);
        case TokenKind::LeftBracket:
            return postfix(node(ExprKind::Array, span_at(tok), ArrayExpr{expression_list(TokenKind::RightBracket)}));
        case TokenKind::LeftBrace:
            return object_literal(tok);
        case TokenKind::Print: case TokenKind::Println: case TokenKind::Return: case TokenKind::Break:
        case TokenKind::Continue: case TokenKind::While: case TokenKind::Loop: case TokenKind::For:
        case TokenKind::If: case TokenKind::Try: {
            // A statement used as an expression, located at its keyword.
            --position;
            StmtList body;
            body.push_back(statement());
            return node(ExprKind::Statement, span_at(tok), StatementExpr{std::move(body)});
        }
        case TokenKind::Fn:
            // The result skips `postfix`, so a `(` after the body doesn't call the function. An
            // empty name marks it as anonymous.
            return fn_after_keyword(tok, std::string());
        case TokenKind::Match:
            return postfix(match_expression(tok));
        default:
            fail_at(tok, "Expected an expression, found `" + std::string(text(tok)) + "`");
    }
}

// `fn` (params) { body } after the `fn` token.
Expr Parser::fn_after_keyword(const Token& keyword, std::string name) {
    // `parameter_list` starts after the `(` and consumes the `)`, leaving the stream at the body's
    // `{`.
    expect(TokenKind::LeftParen, "`fn` requires a parameter list beginning with `(`");
    auto params = parameter_list();
    auto body = block("The parameter list must be followed by `{`");
    return node(ExprKind::Fn, span_at(keyword), FnExpr{std::move(name), std::move(params), std::move(body)});
}

Expr Parser::parenthesised(const Token& paren) {
    // A `(` may open arrow parameters or a bracketed expression, and only the `->` after the `)`
    // tells which. The arrow form is tried first, and on failure the same tokens are read again
    // from `start`.
    std::size_t start = position;
    std::vector<Param> params;
    bool arrow;
    {
        // The rewind point must live until `position` is reset, or the stream could drop tokens
        // that are needed again. It closes before the real reading starts, so they can then be
        // released. A failed attempt may leave entries in `params`, which are not used.
        RewindPoint rewind(*this);
        arrow = try_arrow_parameters(params);
        if (!arrow) position = start;
    }
    if (arrow) {
        // The body is read outside the attempt, so a syntax error in it is reported and not taken
        // as a sign to backtrack.
        return node(ExprKind::Fn, span_at(paren), FnExpr{std::string(), std::move(params), arrow_body()});
    }
    ExprList items = expression_list(TokenKind::RightParen);
    // Tested before the single-item case, so `(a) = ...` is a destructuring too.
    if (next_is(TokenKind::Assign)) {
        // `(a, b) = ...`: the `=` is left for the assignment.
        return node(ExprKind::Destructure, span_at(paren), DestructureExpr{destructure_names(items, paren)});
    }
    // Brackets around one item only group and leave no node of their own. `()` and lists of two or
    // more become an `ExpressionList`.
    if (items.size() == 1) return postfix(std::move(items.front()));
    return postfix(node(ExprKind::ExpressionList, span_at(paren), ExpressionListExpr{std::move(items)}));
}

// Reads `name [= default], ... ) ->` after a `(`; on any mismatch answers
// false with nothing reported (the caller rewinds and reads an expression).
bool Parser::try_arrow_parameters(std::vector<Param>& params) {
    // `start` is the position just after the `(` and serves as the key for remembering failures.
    // Without that memory, each level of `(a = (b = (c = ...` would be read twice inside both
    // readings of the level around it, doubling the work per level.
    std::size_t start = position;
    if (arrow_failed_.size() > start && arrow_failed_[start]) return false;
    auto give_up = [&] {
        if (arrow_failed_.size() <= start) arrow_failed_.resize(start + 1);
        arrow_failed_[start] = true;
        return false;
    };
    skip_line_breaks();
    while (!next_is(TokenKind::RightParen)) {
        if (!next_is(TokenKind::Identifier)) return give_up();
        Param param{std::string(text(consume())), std::nullopt};
        if (accept(TokenKind::Assign)) {
            try {
                // A default value can be any expression, so this may recurse into further
                // attempts. An ordinary syntax error in it only means that this is no parameter
                // list.
                param.default_value = expression(0);
            } catch (Failure& f) {
                // Reading the same tokens as an expression nests deeper
                // still, so the nesting error stands.
                if (f.too_deep) throw;
                return give_up();
            }
        }
        params.push_back(std::move(param));
        if (!list_continues(TokenKind::RightParen)) break;
    }
    // The `)` may already be consumed when the arrow turns out to be missing; the caller's rewind
    // undoes that.
    if (!accept(TokenKind::RightParen) || !accept(TokenKind::Arrow)) return give_up();
    return true;
}

StmtList Parser::arrow_body() {
    // A `{` here opens a block, so an arrow function that returns an object literal needs
    // brackets: `x -> ({a: 1})`.
    if (next_is(TokenKind::LeftBrace)) return block("The parameter list must be followed by `{`");
    return single_expr_body(expression(0));
}

// ---- postfix chain ----

Expr Parser::postfix(Expr current) {
    DepthScope scope(*this);
    // Adds a key to a property path. `a.b.c` becomes one `Property` node with the path a, b, c,
    // not a node inside a node, so long member chains don't add height.
    auto append_key = [&](Expr key) {
        if (auto* prop = current.get_if<PropertyExpr>()) {
            // Extending a path in place doesn't go through `node`, so the height is updated and
            // checked by hand. A deeply nested index would otherwise escape the bound.
            current.height = std::max(current.height, key.height + 1);
            check_height(current);
            prop->path.push_back(std::move(key));
            return;
        }
        // Copied before `current` is moved into the path, so the new node keeps the location of
        // the object it starts from.
        Span span = current.span;
        ExprList path;
        path.reserve(2);
        path.push_back(std::move(current));
        path.push_back(std::move(key));
        current = node(ExprKind::Property, std::move(span), PropertyExpr{std::move(path)});
    };
    for (;;) {
        // A member access may start the next line.
        std::size_t j = position;
        while (next_is(TokenKind::Wrap, j - position)) ++j;
        if (j != position && next_is(TokenKind::Dot, j - position)) position = j;

        const Token* next = peek();
        if (!next) break;
        const Token tok = *next;
        switch (tok.kind) {
            case TokenKind::Colon: {
                // A single `:` belongs to a conditional or an object entry and is left there. `::`
                // arrives as two `Colon` tokens, which are stepped over together.
                if (!next_is(TokenKind::Colon, 1)) return current;
                position += 2;
                const Token& name = expect_member_name("`::` must be followed by a constructor name");
                expect(TokenKind::LeftParen, "A constructor name must be followed by `(`");
                ExprList args = expression_list(TokenKind::RightParen);
                current = node(ExprKind::New, span_at(name),
                                    NewExpr{Box<Expr>(std::move(current)), std::string(text(name)), std::move(args)});
                continue;
            }
            case TokenKind::Dot: {
                consume();
                const Token* next_name = peek();
                // Keywords are accepted after the dot, so `a.if` is a valid member access.
                if (!next_name || (next_name->kind != TokenKind::Identifier && !is_keyword(next_name->kind))) {
                    fail_at_next("`.` must be followed by a property name");
                }
                const Token name = consume();
                // The name becomes a string key, so `a.b` gives the same kind of path as `a["b"]`.
                append_key(node(ExprKind::String, span_at(name), StringExpr{std::string(text(name))}));
                continue;
            }
            case TokenKind::LeftParen: {
                consume();
                ExprList args = expression_list(TokenKind::RightParen);
                current = node(ExprKind::Call, span_at(tok), CallExpr{Box<Expr>(std::move(current)), std::move(args)});
                continue;
            }
            case TokenKind::LeftBracket: {
                // Only an adjacent `[` indexes: `a [0]` is `a` and an array.
                if (position == 0 || tokens_.at(position - 1)->end != tok.start) return current;
                consume();
                Expr index = expression(0);
                expect(TokenKind::RightBracket, "`[` is missing the corresponding `]`");
                append_key(std::move(index));
                continue;
            }
            case TokenKind::Increment:
            case TokenKind::Decrement: {
                consume();
                auto kind = tok.kind == TokenKind::Increment ? ExprKind::PostfixIncrement : ExprKind::PostfixDecrement;
                current = node(kind, span_at(tok), UnaryExpr{Box<Expr>(std::move(current))});
                continue;
            }
            default:
                return current;
        }
    }
    return current;
}

// ---- bracketed forms ----

ExprList Parser::expression_list(TokenKind closing) {
    // Starts after the opening bracket and consumes the closing one. An empty list is valid.
    ExprList items;
    skip_line_breaks();
    for (;;) {
        if (at_end()) {
            fail_at_end(std::string("Missing terminator of list `") + (closing == TokenKind::RightParen ? ")" : "]") + "`");
        }
        if (accept(closing)) return items;
        // Separators are optional and may repeat: `[1 2]` and `[1,, 2,]` both hold two items. A
        // leading comma is still an error, because an expression is expected first.
        items.push_back(expression(0));
        while (next_is(TokenKind::Comma) || next_is(TokenKind::Semicolon) || next_is(TokenKind::Wrap)) ++position;
    }
}

std::vector<Param> Parser::parameter_list() {
    // Starts after the `(` and consumes the `)`. Unlike `try_arrow_parameters`, it is used where a
    // parameter list is certain, so a mismatch is reported at once.
    std::vector<Param> params;
    skip_line_breaks();
    for (;;) {
        if (at_end()) fail_at_end("Parameter list missing terminating `)`");
        if (next_is(TokenKind::RightParen)) break;
        Param param{std::string(text(expect_identifier("Parameter requires name"))), std::nullopt};
        if (accept(TokenKind::Assign)) param.default_value = expression(0);
        params.push_back(std::move(param));
        if (!list_continues(TokenKind::RightParen)) break;
    }
    expect(TokenKind::RightParen, "Parameter list missing terminating `)`");
    return params;
}

Expr Parser::object_literal(const Token& brace) {
    // The literal counts as a nesting level of its own, on top of the one `expression` has added.
    DepthScope scope(*this);
    deepen();
    std::vector<ObjectEntry> entries;
    skip_separators();
    for (;;) {
        if (at_end()) fail_at_end("Object literal missing terminating `}`");
        if (accept(TokenKind::RightBrace)) break;
        const Token& key_tok = consume();
        std::string key;
        switch (key_tok.kind) {
            case TokenKind::Str: key = string_literal_value(text(key_tok)); break;
            // Numeric keys keep their spelling: `1_000` gives the key `1_000`, and `1` and `1.0`
            // are different keys.
            case TokenKind::Identifier: case TokenKind::Int: case TokenKind::Float: key = text(key_tok); break;
            default: fail_at(key_tok, "Object attribute key can only be an identifier, string or number");
        }
        Expr value;
        if (accept(TokenKind::Colon)) {
            if (next_is(TokenKind::Fn)) {
                const Token& fn = consume();
                // A function directly after the colon takes the key as its name. The key is
                // copied, because the entry below still needs it.
                value = fn_after_keyword(fn, key);
            } else {
                value = expression(0);
            }
        } else if (accept(TokenKind::LeftParen)) {
            auto params = parameter_list();
            auto body = block("Object method parameters must be followed by `{`");
            value = node(ExprKind::Fn, span_at(key_tok), FnExpr{key, std::move(params), std::move(body)});
        } else {
            fail_at(key_tok, "Object attribute requires `:` or `(`");
        }
        // Entries stay in source order, and a repeated key is kept as a further entry.
        entries.push_back(ObjectEntry{std::move(key), std::move(value)});
        while (next_is(TokenKind::Comma) || next_is(TokenKind::Semicolon) || next_is(TokenKind::Wrap)) ++position;
    }
    Expr object = node(ExprKind::Object, span_at(brace), ObjectExpr{std::move(entries)});
    return postfix(std::move(object));
}

Expr Parser::match_expression(const Token& keyword) {
    DepthScope scope(*this);
    deepen();
    // A `{` is neither a postfix form nor a binary operator, so it ends the subject and is left to
    // open the arms.
    Expr subject = expression(0);
    expect(TokenKind::LeftBrace, "match requires `{` after the expression");
    std::vector<MatchArm> arms;
    skip_separators();
    for (;;) {
        if (at_end()) fail_at_end("match lacks the ending `}`");
        // Lets `match x {}` through with no arms.
        if (accept(TokenKind::RightBrace)) break;
        MatchArm arm;
        // Both tokens are checked, so `_` is the catch-all only when it stands alone before `=>`.
        // Its arm keeps the default `pattern`, and it may appear at any place among the arms.
        if (next_is_word("_") && next_is(TokenKind::FatArrow, 1)) {
            consume();
        } else {
            arm.pattern = expression(0);
        }
        expect(TokenKind::FatArrow, "match branch requires `=>`");
        // As with arrow bodies, a `{` here is a block; an object literal as the result needs
        // brackets around it.
        if (next_is(TokenKind::LeftBrace)) {
            // Copied because `block` consumes the brace, and the pointer from `peek` would not
            // outlast that.
            const Token brace = *peek();
            Span span = span_at(brace);
            arm.body = node(ExprKind::Statement, std::move(span), StatementExpr{block("match branch requires `{`")});
        } else {
            arm.body = expression(0);
        }
        arms.push_back(std::move(arm));
        if (list_continues(TokenKind::RightBrace)) continue;
        expect(TokenKind::RightBrace, "match lacks the ending `}`");
        break;
    }
    return node(ExprKind::Match, span_at(keyword), MatchExpr{Box<Expr>(std::move(subject)), std::move(arms)});
}

}  // namespace qv
