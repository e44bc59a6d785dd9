/*
 * Reads a header's parameters in one pass from left to right, with the style deciding how lenient
 * each step is. A turn of the loop takes a semicolon, a name, an equals sign and a value; the
 * lambdas share one index, so an error carries the place where reading stopped. Names are views
 * into the caller's text, which must outlive them, while values are copies, since unescaping can
 * change them.
 */
#include "net/http_client/http_header_params.h"

#include "net/http_client/http_mime.h"

namespace qv {

Result<std::vector<HeaderParam>, HeaderParamError> read_header_params(std::string_view text, std::size_t i,
                                                                      HeaderParamStyle style) {
    const bool browser = style == HeaderParamStyle::FormDisposition;
    auto skip_space = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    auto token = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_http_token_char(static_cast<unsigned char>(text[i]))) ++i;
        return text.substr(start, i - start);
    };
    auto error = [&](HeaderParamError::Kind kind) { return fail(HeaderParamError{kind, i}); };

    std::vector<HeaderParam> params;
    for (;;) {
        skip_space();
        if (i >= text.size()) return params;
        if (text[i] != ';') return error(HeaderParamError::Kind::NoSemicolon);
        ++i;
        skip_space();
        // A ";" at the end is accepted here, but an empty parameter before another one, as in
        // ";;a=b", ends as InvalidName at the second ";".
        if (i >= text.size()) return params;
        const std::string_view name = token();
        if (browser) skip_space();
        if (name.empty() || i >= text.size() || text[i] != '=') return error(HeaderParamError::Kind::InvalidName);
        ++i;
        if (browser) skip_space();
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // With FormDisposition "C:\dir" keeps its backslash, while MediaType drops it and
                // gives "C:dir".
                const bool escapes = browser ? i < text.size() && (text[i] == '"' || text[i] == '\\') : i < text.size();
                if (c == '\\' && escapes) c = text[i++];
                value += c;
            }
            if (!closed) return error(HeaderParamError::Kind::UnclosedQuote);
        } else if (browser) {
            const std::size_t start = i;
            while (i < text.size() && text[i] != ';' && text[i] != ' ' && text[i] != '\t') ++i;
            value = std::string(text.substr(start, i - start));
        } else {
            value = std::string(token());
            // Only an unquoted value must hold something: a="" passes with an empty value.
            if (value.empty()) return error(HeaderParamError::Kind::MissingValue);
        }
        params.push_back({name, std::move(value)});
    }
}

}  // namespace qv
