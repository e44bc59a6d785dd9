// The tokens of one source as the parser reads them: lexed on demand and
// dropped once the parser can no longer go back to them, so a source of any
// size holds only a window of tokens at a time.
#pragma once

#include <cstddef>
#include <memory>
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
    // `index` is never below a bound given to forget_before. The token stays
    // where it is until forgotten, whatever is lexed after it.
    const Token* at(std::size_t index) {
        if (index < end_) [[likely]] return slot(index);
        return lex_to(index);
    }
    // Token `index` if it is already lexed and still held; never lexes.
    const Token* held(std::size_t index) const {
        return index >= first_ && index < end_ ? slot(index) : nullptr;
    }
    // Tokens before `index` will not be asked for again.
    void forget_before(std::size_t index) {
        if (index <= first_) return;
        first_ = index < end_ ? index : end_;
        if (first_ - base_ >= kBlockSize) drop_blocks();
    }

private:
    // Tokens are kept in blocks that never move, numbered from the block of
    // token `base_`: asking for a token is a shift and a mask.
    static constexpr std::size_t kBlockShift = 8;
    static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;
    using Block = std::unique_ptr<Token[]>;

    Token* slot(std::size_t index) const {
        const std::size_t i = index - base_;
        return &blocks_[head_ + (i >> kBlockShift)][i & (kBlockSize - 1)];
    }
    const Token* lex_to(std::size_t index);
    void push(const Token& token) {
        const std::size_t i = end_ - base_;
        if ((i & (kBlockSize - 1)) == 0 && head_ + (i >> kBlockShift) == blocks_.size()) add_block();
        *slot(end_) = token;
        ++end_;
    }
    void add_block();
    // Hands whole blocks before the first token held back to the spares.
    void drop_blocks();

    SourceCursor cursor_;
    bool lexing_;
    std::vector<Block> blocks_;  // from blocks_[head_]: the held ones
    std::vector<Block> spare_;   // blocks forgotten, for reuse
    std::size_t head_ = 0;
    std::size_t base_ = 0;   // number of the first token of blocks_[head_]
    std::size_t first_ = 0;  // first token held
    std::size_t end_ = 0;    // one past the last token lexed
};

}  // namespace qv
