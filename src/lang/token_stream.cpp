#include "lang/token_stream.h"

#include <cstdlib>

namespace qv {

TokenStream::TokenStream(std::string_view source) : cursor_(source), lexing_(true) {}

TokenStream::TokenStream(std::string_view source, std::uint64_t line, std::uint64_t column)
    : cursor_(source), lexing_(true) {
    cursor_.line = cursor_.mark_line = line;
    cursor_.column = cursor_.mark_column = column;
}

TokenStream::TokenStream(std::vector<Token> tokens)
    : cursor_(std::string_view()), lexing_(false), window_(tokens.begin(), tokens.end()) {}

const Token* TokenStream::at(std::size_t index) {
    // Asking for a forgotten token is a parser bug; reading another token
    // instead would silently misparse.
    if (index < first_) std::abort();
    while (index - first_ >= window_.size()) {
        if (!lexing_) return nullptr;
        auto token = lexer_next_token(cursor_);
        if (!token) {
            lexing_ = false;
            return nullptr;
        }
        window_.push_back(*token);
    }
    return &window_[index - first_];
}

const Token* TokenStream::held(std::size_t index) const {
    return index >= first_ && index - first_ < window_.size() ? &window_[index - first_] : nullptr;
}

void TokenStream::forget_before(std::size_t index) {
    while (first_ < index && !window_.empty()) {
        window_.pop_front();
        ++first_;
    }
}

}  // namespace qv
