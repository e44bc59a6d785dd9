// The parser: recursive descent over the token list of one source, producing
// the program's statements or the first syntax error (there is no recovery).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lang/ast.h"
#include "lang/errors.h"
#include "lang/result.h"
#include "lang/span.h"
#include "lang/token.h"
#include "lang/token_stream.h"

namespace qv {

// Deepest nesting the parser accepts, both in its own recursion (brackets,
// blocks, operands of unary and right-associative operators) and in the
// height of every expression tree it builds (chains like `a + b + c` nest
// to the left). Beyond it the parse fails instead of exhausting the native
// stack here or in the tree's later walkers.
inline constexpr std::size_t kMaxNestingDepth = 256;

class Parser {
public:
    // `source` must outlive the parser; the tree it builds copies every text.
    // Without a token list the parser lexes the source as it reads it.
    Parser(SourceName source_name, std::string_view source);
    Parser(SourceName source_name, std::string_view source, std::vector<Token> tokens);
    static Parser new_str(std::string_view source_name, std::string_view source);
    static Parser new_str(std::string_view source_name, std::string_view source, std::vector<Token> tokens);
    // A source that begins at `line` and `column` of its file (a template
    // tag): positions, and the text of the first line in reports, are the
    // file's, as if the text before it were there.
    static Parser new_str_at(std::string_view source_name, std::string_view source, std::uint64_t line,
                             std::uint64_t column);

    Result<Program, SyntaxError> parse_program();
    // One statement; the `empty` statement when only separators remain.
    Result<Stmt, SyntaxError> parse_statement();
    // A braced block; `missing_brace` is the message when the `{` is absent.
    Result<StmtList, SyntaxError> parse_block(std::string_view missing_brace);
    // An expression whose binary operators bind at least `min_precedence`.
    Result<Expr, SyntaxError> parse_expression(int min_precedence = 0);

    SourceName source_name;
    std::string_view source;
    std::uint64_t first_line = 1;    // the line of the source's first byte
    std::uint64_t first_column = 1;  // and its column
    std::size_t position = 0;
    std::size_t block_depth = 0;

private:
    struct Failure {
        SyntaxError error;
        bool too_deep = false;  // the nesting bound, never undone by backtracking
    };
    struct LoopSource;
    // Keeps the tokens from `position` on while a parse step may go back to it.
    class RewindPoint {
    public:
        explicit RewindPoint(Parser& p) : p_(p), saved_(p.rewind_floor_) {
            if (p.position < p.rewind_floor_) p.rewind_floor_ = p.position;
        }
        ~RewindPoint() { p_.rewind_floor_ = saved_; }
        RewindPoint(const RewindPoint&) = delete;
        RewindPoint& operator=(const RewindPoint&) = delete;

    private:
        Parser& p_;
        std::size_t saved_;
    };
    // Restores the nesting depth when a parse step ends, however it ends.
    class DepthScope {
    public:
        explicit DepthScope(Parser& p) : p_(p), saved_(p.depth_) {}
        ~DepthScope() { p_.depth_ = saved_; }
        DepthScope(const DepthScope&) = delete;
        DepthScope& operator=(const DepthScope&) = delete;

    private:
        Parser& p_;
        std::size_t saved_;
    };

    // Token primitives.
    // Pointers from peek stay valid until the next consume; keep a copy of a
    // token needed longer.
    const Token* peek(std::size_t ahead = 0) const { return tokens_.at(position + ahead); }
    bool at_end() const { return peek() == nullptr; }
    bool next_is(TokenKind kind, std::size_t ahead = 0) const {
        const Token* t = peek(ahead);
        return t && t->kind == kind;
    }
    bool next_is_word(std::string_view word, std::size_t ahead = 0) const;
    std::string_view text(const Token& token) const { return token.text(source); }
    Token consume();
    bool accept(TokenKind kind);
    Token expect(TokenKind kind, std::string_view message);
    Token expect_identifier(std::string_view message);
    Token expect_member_name(std::string_view message);
    void skip_separators();
    void skip_line_breaks();
    bool at_statement_end() const;
    bool list_continues(TokenKind closing);

    Span span_at(const Token& token) const;
    [[noreturn]] void fail_at(const Token& token, std::string message) const;
    std::string report_line(std::size_t begin) const;
    [[noreturn]] void fail_at_end(std::string message) const;
    [[noreturn]] void fail_at_next(std::string message) const;
    // The error for running out of memory, at the token being read.
    SyntaxError out_of_memory_error() const;
    // One more level of parser recursion; fails beyond kMaxNestingDepth.
    void deepen();
    // Builds a node and refuses one whose tree is taller than the bound.
    Expr node(ExprKind kind, Span span, ExprData&& data) const;
    void check_height(const Expr& e) const;
    static std::string nesting_message();

    // Statements.
    Stmt statement();
    StmtList block(std::string_view missing_brace);
    Stmt use_statement();
    Stmt if_statement();
    Stmt class_statement();
    Stmt for_statement();
    Stmt try_statement();
    std::string label(std::string_view missing_name);
    bool loop_variables_follow() const;
    LoopSource loop_source();
    NameList destructure_names(const ExprList& items, const Token& paren) const;

    // Expressions.
    Expr expression(int min_precedence);
    Expr primary();
    Expr postfix(Expr current);
    Expr parenthesised(const Token& paren);
    bool try_arrow_parameters(std::vector<Param>& params);
    StmtList arrow_body();
    ExprList expression_list(TokenKind closing);
    std::vector<Param> parameter_list();
    Expr object_literal(const Token& brace);
    Expr match_expression(const Token& keyword);
    Expr fn_after_keyword(const Token& keyword, std::string name);
    Expr literal_int(const Token& token) const;
    Expr literal_float(const Token& token) const;

    // The tokens, read through `position`; those before the token just
    // consumed and before every open rewind point are let go.
    mutable TokenStream tokens_;
    std::size_t rewind_floor_ = SIZE_MAX;
    std::size_t depth_ = 0;
    // Token positions where an arrow parameter list was tried and failed,
    // so nested parentheses are not re-tried on every backtrack.
    std::vector<bool> arrow_failed_;
};

// The free-function forms of the parser's entry points.
Result<Program, SyntaxError> parse_program(Parser& parser);
Result<Stmt, SyntaxError> parse_statement(Parser& parser);
Result<Expr, SyntaxError> parse_expression(Parser& parser, int min_precedence = 0);

// Replaces the escapes of a string or template literal's inner text.
std::string unescape_string(std::string_view text);

// The value of a string literal token's text: quotes removed, unescaped.
std::string string_literal_value(std::string_view token_text);

}  // namespace qv
