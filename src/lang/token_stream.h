// The tokens of one source as the parser reads them: lexed on demand and
// dropped once the parser can no longer go back to them, so a source of any
// size holds only a window of tokens at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <string_view>
#include <vector>

#include "lang/lexer.h"
#include "lang/token.h"

namespace qv {

class TokenStream {
public:
    // Lexes `source` (which must outlive the stream) as tokens are asked for.
    explicit TokenStream(std::string_view source);
    // The same for a source whose first byte is at `line` and `column`.
    TokenStream(std::string_view source, std::uint64_t line, std::uint64_t column);
    // Serves an already lexed list.
    explicit TokenStream(std::vector<Token> tokens);

    // Token number `index` counted from the first, or null past the last.
    // `index` is never below a bound given to forget_before.
    const Token* at(std::size_t index);
    // Token `index` if it is already lexed and still held; never lexes.
    const Token* held(std::size_t index) const;
    // Tokens before `index` will not be asked for again.
    void forget_before(std::size_t index);

private:
    SourceCursor cursor_;
    bool lexing_;
    std::deque<Token> window_;
    std::size_t first_ = 0;  // number of window_.front()
};

}  // namespace qv
