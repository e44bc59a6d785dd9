/*
 * Fills and recycles the token window behind the header's inline accessors. A request past the
 * lexed end reaches lex_to, which pushes tokens until it has the one asked for; push calls
 * add_block when it needs room. As the parser forgets tokens, drop_blocks moves whole blocks to a
 * spare list that add_block draws on before allocating.
 */
#include "lang/token_stream.h"

#include <cstdlib>

namespace qv {

TokenStream::TokenStream(std::string_view source) : cursor_(source), lexing_(true) {}

TokenStream::TokenStream(std::string_view source, std::uint64_t line, std::uint64_t column)
    : cursor_(source), lexing_(true) {
    cursor_.line = cursor_.mark_line = line;
    cursor_.column = cursor_.mark_column = column;
}

// With lexing_ false, a request past the list gets null and the cursor is never read.
TokenStream::TokenStream(std::vector<Token> tokens) : cursor_(std::string_view()), lexing_(false) {
    for (const Token& t : tokens) push(t);
}

void TokenStream::add_block() {
    if (spare_.empty()) {
        blocks_.push_back(std::make_unique<Token[]>(kBlockSize));
    } else {
        blocks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
    }
}

const Token* TokenStream::lex_to(std::size_t index) {
    // Asking for a forgotten token is a parser bug; reading another token
    // instead would silently misparse.
    if (index < first_) std::abort();
    while (index >= end_) {
        if (!lexing_) return nullptr;
        auto token = lexer_next_token(cursor_);
        if (!token) {
            // Later requests past the end then return null without calling the lexer again.
            lexing_ = false;
            return nullptr;
        }
        push(*token);
    }
    return slot(index);
}

void TokenStream::drop_blocks() {
    // With base_ 0 and first_ 600, two blocks go and base_ becomes 512; the third still holds
    // token 600.
    while (first_ - base_ >= kBlockSize) {
        spare_.push_back(std::move(blocks_[head_]));
        ++head_;
        base_ += kBlockSize;
    }
    // The list of blocks is compacted once its dropped front outweighs it.
    if (head_ > 0 && head_ * 2 >= blocks_.size()) {
        // Only moved-out, null entries are erased, so held tokens keep their addresses.
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    if (spare_.size() > 2) spare_.resize(2);
}

}  // namespace qv
