// Parser core: token primitives, error positions, program, blocks and
// statements. Expressions are in parser_expressions.cpp.
#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>

#include "lang/lexer.h"
#include "lang/parser.h"

namespace qv {

namespace {

constexpr std::string_view kForBlock = "The for expression must be followed by `{`";
constexpr std::string_view kDestructureNames =
    "Destructuring assignment currently supports only variable names, without nesting, defaults, or renaming";
constexpr std::string_view kDestructureEmpty = "Destructuring assignment requires at least one variable name";
constexpr std::string_view kOutOfMemory = "out of memory while parsing the source";

// The text of the line that begins at byte `begin`, without its line feed and
// without a carriage return right before it.
std::string line_from(std::string_view source, std::size_t begin) {
    auto end = source.find('\n', begin);
    if (end == std::string_view::npos) return std::string(source.substr(begin));
    // The test `end > begin` keeps the look-back inside this line: on an empty line the byte
    // before `end` belongs to the line above, or does not exist at the start of the source.
    if (end > begin && source[end - 1] == '\r') --end;
    return std::string(source.substr(begin, end - begin));
}

}  // namespace

namespace {

// Keeps block_depth right when a block ends in an error.
class BlockDepthScope {
public:
    // Raises the depth now and lowers it in the destructor, so the count is restored both when
    // `block` returns and when a Failure passes through it.
    explicit BlockDepthScope(std::size_t& depth) : depth_(depth) { ++depth_; }
    ~BlockDepthScope() { --depth_; }
    // A copy would lower the depth a second time without having raised it.
    BlockDepthScope(const BlockDepthScope&) = delete;
    BlockDepthScope& operator=(const BlockDepthScope&) = delete;

private:
    std::size_t& depth_;
};

}  // namespace

Parser::Parser(SourceName name, std::string_view src)
    : source_name(std::move(name)), source(src), tokens_(src) {}

// The tokens must come from this same `src`, because they hold byte offsets into the text rather
// than the text itself.
Parser::Parser(SourceName name, std::string_view src, std::vector<Token> toks)
    : source_name(std::move(name)), source(src), tokens_(std::move(toks)) {}

Parser Parser::new_str(std::string_view name, std::string_view src) {
    return Parser(SourceName(std::string(name)), src);
}

Parser Parser::new_str(std::string_view name, std::string_view src, std::vector<Token> toks) {
    return Parser(SourceName(std::string(name)), src, std::move(toks));
}

Parser Parser::new_str_at(std::string_view name, std::string_view src, std::uint64_t line, std::uint64_t column) {
    Parser p(SourceName(std::string(name)), src);
    // The stream is replaced so that token positions count from the given line and column.
    // `first_line` and `first_column` must hold the same values, since the errors that are not
    // taken from a token work out their position from them.
    p.tokens_ = TokenStream(src, line, column);
    p.first_line = line;
    p.first_column = column;
    return p;
}

// The line of the source that begins at byte `begin`, as the file shows it:
// the first line keeps the columns before the source's start, as blanks.
std::string Parser::report_line(std::size_t begin) const {
    std::string text = line_from(source, begin);
    // With `first_column` 5, four blanks go in front, so an error reported at column 5 still
    // points at the first character of the source. Later lines begin at column 1 and need no
    // padding.
    if (begin == 0 && first_column > 1) text.insert(0, first_column - 1, ' ');
    return text;
}

// ---- token primitives ----

Token Parser::consume() {
    // Dereferences without a check, so callers must already know that a token is there. The token
    // is copied out because the next step lets the stream drop old ones.
    Token t = *tokens_.at(position++);
    // The token before the current one stays: postfix reads its end.
    tokens_.forget_before(std::min(position - 1, rewind_floor_));
    return t;
}

bool Parser::next_is_word(std::string_view word, std::size_t ahead) const {
    const Token* t = peek(ahead);
    return t && t->kind == TokenKind::Identifier && text(*t) == word;
}

// Leaves the position alone on a mismatch, so it can serve as a test for optional syntax. It only
// steps forward; older tokens are released by the next `consume`.
bool Parser::accept(TokenKind kind) {
    if (!next_is(kind)) return false;
    ++position;
    return true;
}

// Nothing is consumed on failure. The end of input is tested first because there is then no token
// to locate the error at, and the position has to be worked out from the source.
Token Parser::expect(TokenKind kind, std::string_view message) {
    const Token* t = peek();
    if (!t) fail_at_end(std::string(message));
    if (t->kind != kind) fail_at(*t, std::string(message));
    return consume();
}

Token Parser::expect_identifier(std::string_view message) { return expect(TokenKind::Identifier, message); }

// `new` is a keyword token, yet it is allowed as a member name, so it is taken before the
// identifier test would reject it.
Token Parser::expect_member_name(std::string_view message) {
    if (next_is(TokenKind::New)) return consume();
    return expect(TokenKind::Identifier, message);
}

void Parser::skip_separators() {
    while (const Token* t = peek()) {
        if (t->kind != TokenKind::Wrap && t->kind != TokenKind::Semicolon && t->kind != TokenKind::Comma) break;
        ++position;
    }
}

// Unlike `skip_separators` this stops at a comma, which `for_statement` needs to see between its
// two loop variables.
void Parser::skip_line_breaks() {
    while (const Token* t = peek()) {
        if (t->kind != TokenKind::Wrap && t->kind != TokenKind::Semicolon) break;
        ++position;
    }
}

// Decides whether `return` and `throw` have a value. A line break counts as an end, so an
// expression on the line after a bare `return` is a statement of its own.
bool Parser::at_statement_end() const {
    const Token* t = peek();
    return !t || t->kind == TokenKind::Semicolon || t->kind == TokenKind::RightBrace || t->kind == TokenKind::Wrap;
}

// Answers false only when the closing token follows directly, with no separator before it. After
// `a,` and then the closing token the answer is true, so a caller that allows a trailing comma
// must still look for the closing token itself.
bool Parser::list_continues(TokenKind closing) {
    bool consumed = false;
    while (const Token* t = peek()) {
        if (t->kind != TokenKind::Comma && t->kind != TokenKind::Wrap && t->kind != TokenKind::Semicolon) break;
        ++position;
        consumed = true;
    }
    return consumed || !next_is(closing);
}

// ---- positions and errors ----

Span Parser::span_at(const Token& token) const {
    Span span;
    span.file = source_name;
    span.line = token.line;
    span.column = token.column;
    return span;
}

void Parser::fail_at(const Token& token, std::string message) const {
    SyntaxError e;
    e.file = source_name.str();
    e.message = std::move(message);
    e.line = token.line;
    e.column = token.column;
    // The search starts one byte before the token, so a token that is itself a line feed is
    // reported on the line it ends. For the text "a\nb c" and the token `c` at byte 4, the line
    // feed is found at byte 1 and the line begins at byte 2.
    auto begin = source.rfind('\n', token.start == 0 ? 0 : token.start - 1);
    // A token at byte 0 is handled apart, because a source that opens with a line feed would
    // otherwise match that very byte and report the second line.
    begin = (token.start == 0 || begin == std::string_view::npos) ? 0 : begin + 1;
    e.line_text = report_line(begin);
    throw Failure{std::move(e)};
}

void Parser::fail_at_end(std::string message) const {
    SyntaxError e;
    e.file = source_name.str();
    e.message = std::move(message);
    std::uint64_t line = first_line;
    std::size_t last_line_begin = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\n') {
            ++line;
            last_line_begin = i + 1;
        }
    }
    // Stepping through the last line with the lexer makes the column count characters instead of
    // bytes. The loop compares positions, because a zero byte in the text is returned as the same
    // value as `kEndOfInput`.
    SourceCursor cursor(source.substr(last_line_begin));
    if (last_line_begin == 0) cursor.column = first_column;
    while (cursor.pos < cursor.text.size()) lexer_next_char(cursor);
    e.line = line;
    e.column = cursor.column;
    e.line_text = report_line(last_line_begin);
    throw Failure{std::move(e)};
}

SyntaxError Parser::out_of_memory_error() const {
    // Called once the partial tree is gone, so there is room for the report.
    try {
        // Tries the current token, then the one before it, which `consume` keeps in the stream. If
        // neither is held, the end of the source serves as the position.
        const Token* t = tokens_.held(position);
        if (!t && position > 0) t = tokens_.held(position - 1);
        if (t) fail_at(*t, std::string(kOutOfMemory));
        fail_at_end(std::string(kOutOfMemory));
    } catch (Failure& f) {
        // The `fail_` methods report by throwing, so the finished error is caught here and handed
        // back as a value.
        return std::move(f.error);
    }
}

// `fail_at` always throws, so the second call runs only when there is no next token and the
// message has not been moved from yet.
void Parser::fail_at_next(std::string message) const {
    if (const Token* t = peek()) fail_at(*t, std::move(message));
    fail_at_end(std::move(message));
}

// Building nodes through this method, rather than calling `make_expr` directly, is what subjects
// them to the height limit.
Expr Parser::node(ExprKind kind, Span span, ExprData&& data) const {
    Expr e = make_expr(kind, std::move(span), std::move(data));
    check_height(e);
    return e;
}

// Limits the height of the finished tree, while `deepen` limits how many levels are open at once
// during parsing. A height of exactly `kMaxNestingDepth` still passes.
void Parser::check_height(const Expr& e) const {
    if (e.height <= kMaxNestingDepth) return;
    // Located at the node that grew too tall: its line from the source.
    std::size_t begin = 0;
    // An Expr keeps a line but no byte offset, so the start of its line is found by counting line
    // feeds from `first_line`. If the source runs out first, `begin` ends at its size and the
    // reported text is empty.
    for (std::uint64_t line = first_line; line < e.span.line && begin < source.size(); ++line) {
        auto lf = source.find('\n', begin);
        begin = lf == std::string_view::npos ? source.size() : lf + 1;
    }
    SyntaxError error;
    error.file = source_name.str();
    error.message = nesting_message();
    error.line = e.span.line;
    error.column = e.span.column;
    error.line_text = report_line(begin);
    throw Failure{std::move(error), true};
}

std::string Parser::nesting_message() {
    return "nesting is too deep (more than " + std::to_string(kMaxNestingDepth) + " levels)";
}

// Counts one more open level and throws once the limit is passed. It never lowers `depth_` itself;
// its callers here create a DepthScope before calling it. Since they have already consumed the `{`
// or `if`, the error points at the token after that.
void Parser::deepen() {
    if (++depth_ <= kMaxNestingDepth) return;
    try {
        fail_at_next(nesting_message());
    } catch (Failure& f) {
        // The Failure is caught by reference, so the plain `throw` passes on the same object with
        // the flag set.
        f.too_deep = true;
        throw;
    }
}

// ---- entry points ----

Result<Program, SyntaxError> Parser::parse_program() {
    try {
        // Declared inside the `try` so that the statements read so far are destroyed before a
        // handler runs, which gives `out_of_memory_error` memory to build its report.
        Program program;
        // Separators are skipped before each end test; otherwise trailing blank lines would look
        // like one more statement.
        skip_separators();
        while (!at_end()) {
            Stmt s = statement();
            if (s.kind != StmtKind::Empty) program.push_back(std::move(s));
            skip_separators();
        }
        return program;
    } catch (Failure& f) {
        return fail(std::move(f.error));
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory_error());
    }
}

// Reads a single statement and leaves whatever follows it unread. An input with nothing but
// separators is a success that yields a default Stmt.
Result<Stmt, SyntaxError> Parser::parse_statement() {
    try {
        return statement();
    } catch (Failure& f) {
        return fail(std::move(f.error));
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory_error());
    }
}

Result<StmtList, SyntaxError> Parser::parse_block(std::string_view missing_brace) {
    try {
        return block(missing_brace);
    } catch (Failure& f) {
        return fail(std::move(f.error));
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory_error());
    }
}

Result<Expr, SyntaxError> Parser::parse_expression(int min_precedence) {
    try {
        return expression(min_precedence);
    } catch (Failure& f) {
        return fail(std::move(f.error));
    } catch (const std::bad_alloc&) {
        return fail(out_of_memory_error());
    }
}

Result<Program, SyntaxError> parse_program(Parser& parser) { return parser.parse_program(); }
Result<Stmt, SyntaxError> parse_statement(Parser& parser) { return parser.parse_statement(); }
Result<Expr, SyntaxError> parse_expression(Parser& parser, int min_precedence) {
    return parser.parse_expression(min_precedence);
}

// ---- blocks and statements ----

StmtList Parser::block(std::string_view missing_brace) {
    expect(TokenKind::LeftBrace, missing_brace);
    // The brace is checked before any depth is counted, and `block_depth` rises only once `deepen`
    // has accepted the level.
    DepthScope scope(*this);
    deepen();
    BlockDepthScope in_block(block_depth);
    StmtList body;
    skip_separators();
    for (;;) {
        // This test has to come before `statement`, which returns an empty Stmt at the end of
        // input without consuming anything, so an unclosed block would loop forever.
        if (at_end()) fail_at_end("code block lacks the ending `}`");
        // The closing brace must be taken here, because `statement` treats a `}` as an error.
        if (accept(TokenKind::RightBrace)) return body;
        Stmt s = statement();
        if (s.kind != StmtKind::Empty) body.push_back(std::move(s));
        skip_separators();
    }
}

// An empty result means that no label was written, as in `while x {`; `while:outer x {` gives
// "outer". A colon without a name is an error.
std::string Parser::label(std::string_view missing_name) {
    if (!accept(TokenKind::Colon)) return {};
    return std::string(text(expect_identifier(missing_name)));
}

Stmt Parser::statement() {
    skip_separators();
    const Token* next = peek();
    if (!next) return Stmt{};
    // Copied because the cases below consume tokens, which lets the stream drop older ones, and
    // still read the kind and position of this one afterwards.
    const Token tok = *next;

    switch (tok.kind) {
        // `block` takes its own closing brace before calling here, so a `}` that arrives at this
        // point closes nothing. `fail_at` throws, hence no `break`.
        case TokenKind::RightBrace:
            fail_at(tok, "Unexpected `}`: the current code block has already ended");
        case TokenKind::Use:
            return use_statement();
        case TokenKind::Let: {
            consume();
            const Token& name = expect_identifier("Variable declaration requires a name");
            // Without `=` the value is an Empty node placed at the name, so the statement always
            // holds an expression with a position.
            Expr value = accept(TokenKind::Assign) ? expression(0) : node(ExprKind::Empty, span_at(name), EmptyExpr{});
            return make_stmt(StmtKind::Let, LetStmt{std::string(text(name)), std::move(value)});
        }
        case TokenKind::Print:
        case TokenKind::Println: {
            consume();
            auto kind = tok.kind == TokenKind::Print ? StmtKind::Print : StmtKind::Println;
            return make_stmt(kind, PrintStmt{expression(0)});
        }
        case TokenKind::If:
            return if_statement();
        case TokenKind::Fn: {
            consume();
            const Token& name = expect_identifier("`fn` must be followed by a function name");
            // `parameter_list` is entered with the `(` already consumed, here and for class
            // methods, and must leave the `{` of the body as the next token.
            expect(TokenKind::LeftParen, "A function name must be followed by `(`");
            auto params = parameter_list();
            auto body = block("The parameter list must be followed by `{`");
            return make_stmt(StmtKind::Fn, FnStmt{std::string(text(name)), std::move(params), std::move(body)});
        }
        case TokenKind::Return:
        case TokenKind::Throw: {
            const Token& keyword = consume();
            Expr value = at_statement_end() ? node(ExprKind::Empty, span_at(keyword), EmptyExpr{}) : expression(0);
            if (keyword.kind == TokenKind::Return) return make_stmt(StmtKind::Return, ReturnStmt{std::move(value)});
            return make_stmt(StmtKind::Throw, ThrowStmt{std::move(value)});
        }
        case TokenKind::Class:
            return class_statement();
        case TokenKind::While: {
            consume();
            std::string name = label("Label is missing a name");
            Expr condition = expression(0);
            auto body = block("The while condition must be followed by `{`");
            return make_stmt(StmtKind::While, WhileStmt{std::move(name), std::move(condition), std::move(body)});
        }
        case TokenKind::Loop: {
            consume();
            std::string name = label("Label is missing a name");
            auto body = block("is required. `{`");
            return make_stmt(StmtKind::Loop, LoopStmt{std::move(name), std::move(body)});
        }
        case TokenKind::For:
            return for_statement();
        case TokenKind::Break:
        case TokenKind::Continue: {
            consume();
            auto kind = tok.kind == TokenKind::Break ? StmtKind::Break : StmtKind::Continue;
            // The label is optional: `break` alone gives an empty name, `break:outer` names the
            // loop.
            return make_stmt(kind, JumpStmt{label("Loop jump label is missing a name")});
        }
        case TokenKind::Try:
            return try_statement();
        default:
            break;
    }

    if (tok.kind == TokenKind::Identifier) {
        std::string_view word = text(tok);
        // Command form: `echo x`, `include "lib.qv"` call the word with one argument.
        if (word == "echo" || word == "include" || word == "include_once") {
            // The token after the word decides. `echo x` is a command, whereas `echo(x)` falls
            // through to the expression parser as an ordinary call, and a lone `echo` is treated
            // like any other name.
            const Token* after = peek(1);
            if (after && after->kind != TokenKind::Semicolon && after->kind != TokenKind::Comma &&
                after->kind != TokenKind::LeftParen && after->kind != TokenKind::RightBrace &&
                after->kind != TokenKind::Wrap) {
                consume();
                Expr argument = expression(0);
                ExprList args;
                args.push_back(std::move(argument));
                // Both the callee and the call are located at the command word, so errors about
                // them point there and not at the argument.
                Expr callee = node(ExprKind::Variable, span_at(tok), VariableExpr{std::string(word)});
                Expr call = node(ExprKind::Call, span_at(tok), CallExpr{Box<Expr>(std::move(callee)), std::move(args)});
                return make_stmt(StmtKind::Expr, ExprStmt{std::move(call)});
            }
        }
        // Declaration form: a run of names; at top level a lone name too.
        if (word != "this") {
            const Token* after = peek(1);
            // `a b c` declares three names at any depth. A lone `x` before a line break declares
            // `x` at top level, but inside a block it is an expression statement that reads `x`.
            // At the very end of the input it declares in both cases.
            bool declares = !after || after->kind == TokenKind::Identifier ||
                            (block_depth == 0 && (after->kind == TokenKind::Semicolon ||
                                                  after->kind == TokenKind::RightBrace ||
                                                  after->kind == TokenKind::Wrap));
            if (declares) {
                NameList names;
                while (next_is(TokenKind::Identifier)) names.emplace_back(text(consume()));
                return make_stmt(StmtKind::Declare,
                                 DeclareStmt{std::move(names), node(ExprKind::Empty, span_at(tok), EmptyExpr{})});
            }
        }
    }
    return make_stmt(StmtKind::Expr, ExprStmt{expression(0)});
}

Stmt Parser::use_statement() {
    consume();
    Expr module = expression(0);
    // No list and an empty list stay distinct: `use m` leaves this unset, `use m {}` sets it to a
    // list without names.
    std::optional<NameList> imports;
    if (accept(TokenKind::LeftBrace)) {
        NameList names;
        while (!next_is(TokenKind::RightBrace)) {
            names.emplace_back(text(expect_identifier("use import list requires identifier")));
            // After a comma the loop tests for `}` again, so `{a, b,}` is accepted. Without a
            // comma the list has to close, and `{a b}` fails at `b`.
            if (!accept(TokenKind::Comma)) break;
        }
        expect(TokenKind::RightBrace, "use import list missing terminating `}`");
        imports = std::move(names);
    }
    return make_stmt(StmtKind::Use, UseStmt{std::move(module), std::move(imports)});
}

// An `if` with its `elseif` / `else if` chain. The chain is read in a loop
// and folded into nested `if` statements afterwards; the links of a chain
// are one level of nesting, however many there are.
Stmt Parser::if_statement() {
    struct Link {
        Expr condition;
        StmtList body;
    };
    DepthScope scope(*this);
    std::vector<Link> links;
    std::optional<StmtList> final_else;

    consume();
    // Called once, before the chain is read, which is why further links add no level here; each
    // body still counts its own in `block`.
    deepen();
    {
        Expr condition = expression(0);
        links.push_back({std::move(condition), block("The if condition must be followed by `{`")});
    }
    bool in_elseif_chain = false;
    for (;;) {
        // Lets `elseif` and `else` stand on a later line than the closing brace. When neither
        // follows, the skipped separators are not missed, because statement lists skip them
        // anyway.
        skip_separators();
        if (next_is(TokenKind::ElseIf)) {
            consume();
            Expr condition = expression(0);
            links.push_back({std::move(condition), block("The elseif condition requires `{`")});
            in_elseif_chain = true;
            continue;
        }
        if (next_is(TokenKind::Else)) {
            consume();
            // `else if` nests a fresh `if`, allowed only outside an elseif chain.
            if (!in_elseif_chain && next_is(TokenKind::If)) {
                consume();
                Expr condition = expression(0);
                links.push_back({std::move(condition), block("The if condition must be followed by `{`")});
                continue;
            }
            final_else = block("The else branch must begin with `{`");
        }
        break;
    }

    Stmt result = make_stmt(StmtKind::If, IfStmt{std::move(links.back().condition), std::move(links.back().body),
                                                   std::move(final_else)});
    // Works from the last link back to the first, each step putting the result so far into the
    // else branch of the link before. For links A, B and a final else E, it starts with `if B else
    // E` and ends with `if A else (if B else E)`. With a single link the loop does not run.
    for (std::size_t i = links.size() - 1; i-- > 0;) {
        StmtList nested;
        nested.push_back(std::move(result));
        result = make_stmt(StmtKind::If,
                           IfStmt{std::move(links[i].condition), std::move(links[i].body), std::move(nested)});
    }
    return result;
}

Stmt Parser::class_statement() {
    consume();
    const Token& name = expect_identifier("`class` must be followed by a class name");
    expect(TokenKind::LeftBrace, "A class name must be followed by `{`");
    std::vector<ClassMember> members;
    // Maps a member name to its position in `members`. Positions stay valid when the vector grows,
    // where pointers to its elements would not.
    std::unordered_map<std::string_view, std::size_t> index;
    for (;;) {
        skip_separators();
        if (at_end()) fail_at_end("class is missing the ending `}`");
        if (accept(TokenKind::RightBrace)) break;
        bool is_public = accept(TokenKind::Pub);
        const Token& member_name = expect_member_name("Class members require attribute names or method names");
        std::string_view key = text(member_name);
        Stmt member;
        // A member has one of three shapes: `x: 1` with a value, `f(a) {}` as a method, or a bare
        // `x`, which gets an Empty node at its name.
        if (accept(TokenKind::Colon)) {
            member = make_stmt(StmtKind::Expr, ExprStmt{expression(0)});
        } else if (accept(TokenKind::LeftParen)) {
            auto params = parameter_list();
            auto body = block("Class method parameters must be followed by `{`");
            member = make_stmt(StmtKind::Fn, FnStmt{std::string(key), std::move(params), std::move(body)});
        } else {
            member = make_stmt(StmtKind::Expr, ExprStmt{node(ExprKind::Empty, span_at(member_name), EmptyExpr{})});
        }
        // A repeated name replaces the earlier member in its place.
        auto [it, inserted] = index.try_emplace(key, members.size());
        if (inserted) {
            members.push_back(ClassMember{std::string(key), is_public, std::move(member)});
        } else {
            members[it->second].is_public = is_public;
            members[it->second].member = std::move(member);
        }
    }
    return make_stmt(StmtKind::Class, ClassStmt{std::string(text(name)), std::move(members)});
}

Stmt Parser::try_statement() {
    const Token& keyword = consume();
    auto body = block("`try` must be followed by `{`");
    // Allows `catch` to begin on a later line than the end of the `try` body.
    skip_separators();
    expect(TokenKind::Catch, "A try block must be followed by `catch`");
    const Token& name = expect_identifier("`catch` must be followed by an error variable");
    auto catch_body = block("The catch variable must be followed by `{`");
    return make_stmt(StmtKind::Try, TryStmt{node(ExprKind::Empty, span_at(keyword), EmptyExpr{}), std::move(body),
                                             std::string(text(name)), std::move(catch_body)});
}

// Accepts only plain variables, so `(a, b)` gives two names while `(a, b.c)` fails. Both errors
// are placed at the opening parenthesis, and a returned list holds at least one name.
NameList Parser::destructure_names(const ExprList& items, const Token& paren) const {
    if (items.empty()) fail_at(paren, std::string(kDestructureEmpty));
    NameList names;
    names.reserve(items.size());
    for (const Expr& item : items) {
        const auto* v = item.get_if<VariableExpr>();
        if (!v) fail_at(paren, std::string(kDestructureNames));
        names.push_back(v->name);
    }
    return names;
}

struct Parser::LoopSource {
    bool is_range = false;
    // Always set when `is_range` is false; `for_statement` relies on this when it dereferences it.
    std::optional<Expr> start;  // the plain source when not a range
    std::optional<Expr> end;
    std::optional<Expr> step;
};

// Reads `n`, `a..b`, `a..` or `..b`, each with an optional `step s`. It depends on `expression`
// stopping in front of `..`, `step` and the body's `{`.
Parser::LoopSource Parser::loop_source() {
    LoopSource src;
    if (accept(TokenKind::Range)) {
        src.is_range = true;  // no start
    } else {
        src.start = expression(0);
        src.is_range = accept(TokenKind::Range);
    }
    if (src.is_range) {
        // The end is optional, so the tokens that may follow an open range are ruled out first. A
        // name `step` right after `..` is therefore taken as the step word, not as the upper
        // bound.
        if (!next_is(TokenKind::LeftBrace) && !next_is_word("step")) src.end = expression(0);
        if (!src.start && !src.end) fail_at_next("`..` The interval requires at least one boundary");
    }
    if (next_is_word("step")) {
        consume();
        // Tested first so that the brace of the loop body is not handed to `expression` as the
        // step.
        if (next_is(TokenKind::LeftBrace)) fail_at(*peek(), "`step` must be followed by a step expression");
        src.step = expression(0);
    }
    return src;
}

// Form 3 of `for`: names then `in`, seen without consuming anything.
bool Parser::loop_variables_follow() const {
    // Works on a copy of the position and looks tokens up by absolute index, so the parser has not
    // moved whichever answer is given. An index past the end matches nothing and leads to false.
    std::size_t i = position;
    auto is = [&](std::size_t j, TokenKind k) {
        const Token* t = tokens_.at(j);
        return t && t->kind == k;
    };
    auto skip = [&](std::size_t j) {
        while (is(j, TokenKind::Semicolon) || is(j, TokenKind::Wrap)) ++j;
        return j;
    };
    if (!is(i, TokenKind::Identifier)) return false;
    i = skip(i + 1);
    if (is(i, TokenKind::In)) return true;
    // The comma is optional: `k, v in` and `k v in` both match, and `v in` has already returned
    // above. For `n {` the token after the name is no identifier, so the answer is false and `n`
    // is read as a count.
    if (is(i, TokenKind::Comma)) i = skip(i + 1);
    if (!is(i, TokenKind::Identifier)) return false;
    return is(skip(i + 1), TokenKind::In);
}

Stmt Parser::for_statement() {
    consume();
    std::string name = label("Label is missing a name");

    if (next_is(TokenKind::LeftBrace)) {
        return make_stmt(StmtKind::Loop, LoopStmt{std::move(name), block(kForBlock)});
    }
    if (next_is(TokenKind::LeftParen)) {
        // A `(` at this point commits to the destructuring form, with no way back to a
        // parenthesized count. The names are read as ordinary expressions and checked afterwards.
        const Token& paren = consume();
        ExprList items = expression_list(TokenKind::RightParen);
        NameList names = destructure_names(items, paren);
        expect(TokenKind::In, "A destructuring variable in `for` must be followed by `in`");
        Expr iterable = expression(0);
        auto body = block(kForBlock);
        return make_stmt(StmtKind::ForDestructure,
                         ForDestructureStmt{std::move(name), std::move(names), std::move(iterable), std::move(body)});
    }

    std::string key_name, value_name;
    // Once this is true, the names and `in` are known to be there, so the steps below consume them
    // unchecked. They must accept the same line breaks and optional comma as the look-ahead.
    bool named = loop_variables_follow();
    if (named) {
        std::string first(text(consume()));
        skip_line_breaks();
        std::optional<std::string> second;
        if (accept(TokenKind::Comma)) {
            skip_line_breaks();
            second = std::string(text(consume()));
        } else if (next_is(TokenKind::Identifier)) {
            second = std::string(text(consume()));
        }
        // A single name is the value and leaves the key name empty; with two names the first is
        // the key. So `v in xs` binds only a value, and `k, v in xs` binds both.
        if (second) {
            key_name = std::move(first);
            value_name = std::move(*second);
        } else {
            value_name = std::move(first);
        }
        skip_line_breaks();
        consume();  // `in`, seen by the look-ahead
    }
    LoopSource src = loop_source();
    auto body = block(kForBlock);
    // Ranges are settled first because they may come with or without names: `for 0..5 {` and `for
    // i in 0..5 {` both end here, the former with empty names.
    if (src.is_range) {
        return make_stmt(StmtKind::ForRange,
                         ForRangeStmt{std::move(name), std::move(key_name), std::move(value_name), std::move(src.start),
                                      std::move(src.end), std::move(src.step), std::move(body)});
    }
    if (named) {
        return make_stmt(StmtKind::For, ForStmt{std::move(name), std::move(key_name), std::move(value_name),
                                                std::move(*src.start), std::move(src.step), std::move(body)});
    }
    // What remains has no names and no range, as in `for 3 {`, so the source expression is the
    // count.
    return make_stmt(StmtKind::ForCount,
                     ForCountStmt{std::move(name), std::move(*src.start), std::move(src.step), std::move(body)});
}

}  // namespace qv
