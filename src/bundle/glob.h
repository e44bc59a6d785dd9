// Glob patterns over "/"-separated paths, as application configurations
// select their files: `?` one character, `*` a run of characters, `**` as a
// whole component any number of components, `[...]` a character class
// (negated by a leading "!", with ranges such as a-z; a "]" right after the
// opening bracket is a member). Letters match case-sensitively.
//
// Two dialects: development watching lets every wildcard cross "/"; the
// package writer keeps `*`, `?` and classes inside one component.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lang/result.h"

namespace qv {

enum class GlobDialect { Watch, PackageWriter };

struct GlobError {
    std::size_t position = 0;  // in characters from the start of the pattern
    std::string reason;        // "invalid range pattern", ...
    // "Pattern syntax error near position {}: {}".
    std::string message() const;
};

struct GlobToken {
    enum class Kind {
        Literal,  // one character
        AnyOne,   // ?
        AnyRun,   // *
        Class,    // [...]
        AnyDirs,  // "**/": nothing, or whole components each ending in "/"
        AnyTail,  // "**" closing the pattern: whatever is left
    };
    Kind kind = Kind::Literal;
    char32_t ch = 0;  // Literal
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class, inclusive
    std::size_t begin = 0, end = 0;                     // bytes of the pattern text it was read from
};

class Glob {
public:
    Glob(GlobDialect dialect, std::string text, std::vector<GlobToken> tokens)
        : dialect_(dialect), text_(std::move(text)), tokens_(std::move(tokens)) {}
    GlobDialect dialect() const { return dialect_; }
    const std::string& text() const { return text_; }
    const std::vector<GlobToken>& tokens() const { return tokens_; }

private:
    GlobDialect dialect_;
    std::string text_;
    std::vector<GlobToken> tokens_;
};

Result<Glob, GlobError> compile_glob(std::string_view text, GlobDialect dialect);

// Whether the whole of `path` matches. Bytes that are not UTF-8 count as
// characters of their own.
bool glob_matches(const Glob& glob, std::string_view path);

// One component of a pattern, for walking folders: "**", or a name pattern.
struct GlobPart {
    bool any_dirs = false;
    std::vector<GlobToken> tokens;
    std::string text;  // the component as written
    bool literal() const;
};

// The pattern cut at its "/" separators; empty components are dropped. The
// last part is followed by "/" when `ends_with_separator`.
struct GlobParts {
    std::vector<GlobPart> parts;
    bool ends_with_separator = false;
};
GlobParts glob_parts(const Glob& glob);

// Whether one name (no "/") matches a part's tokens.
bool glob_part_matches(const GlobPart& part, std::string_view name);

}  // namespace qv
