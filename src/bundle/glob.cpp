/*
 * Compiles glob patterns into tokens and matches them against paths. Pattern and path are both
 * split by decode_units, so they compare character by character, and compile_glob turns the
 * pattern's units into GlobTokens that remember their byte range in the text. tokens_match does
 * the matching for whole paths and for single components alike. glob_parts cuts a compiled pattern
 * at its separators and uses those byte ranges to recover how a component was written.
 */
#include "bundle/glob.h"

#include <algorithm>

#include "lang/text_utf8.h"

namespace qv {

namespace {

constexpr const char* kInvalidRange = "invalid range pattern";
constexpr const char* kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr const char* kRecursive = "recursive wildcards must form a single path component";

// A character of a pattern or a path, with the bytes it was read from. A byte
// that starts no well-formed sequence stands for itself with the top bit set,
// so it equals only the same byte.
struct Unit {
    char32_t cp;
    std::size_t begin, end;
};

std::vector<Unit> decode_units(std::string_view text) {
    std::vector<Unit> units;
    units.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_char_length(text, i);
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t cp;
        if (length == 1) {
            cp = lead < 0x80 ? lead : 0x80000000u | lead;
        } else {
            // Keeps the payload bits of the lead byte: the mask is 0x1f for 2 bytes, 0x0f for 3
            // and 0x07 for 4. For C3 A9 that gives 3, then 3 * 64 + 0x29 = 0xE9.
            cp = lead & (0x7f >> length);
            for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        units.push_back({cp, i, i + length});
        i += length;
    }
    return units;
}

bool class_matches(const GlobToken& token, char32_t c) {
    const bool member = std::any_of(token.ranges.begin(), token.ranges.end(),
                                    [c](const auto& r) { return r.first <= c && c <= r.second; });
    return member != token.negated;
}

// Reads the class whose "[" is units[open]; returns the index of its "]".
Result<std::size_t, GlobError> read_class(const std::vector<Unit>& units, std::size_t open, GlobToken& token) {
    const std::size_t n = units.size();
    std::size_t j = open + 1;
    if (j < n && units[j].cp == '!') {
        token.negated = true;
        ++j;
    }
    // On the first round a "]" is a member, so "[]a]" holds "]" and "a". Without a closing bracket
    // the error points at the opening one.
    for (bool first = true;; first = false) {
        if (j >= n) return fail(GlobError{open, kInvalidRange});
        const char32_t c = units[j].cp;
        if (c == ']' && !first) return j;
        // A "-" makes a range only with an end other than "]" after it; in "[a-]" both "a" and "-"
        // are plain members.
        if (j + 2 < n && units[j + 1].cp == '-' && units[j + 2].cp != ']') {
            const char32_t hi = units[j + 2].cp;
            if (c > hi) return fail(GlobError{open, kInvalidRange});
            token.ranges.emplace_back(c, hi);
            j += 3;
        } else {
            token.ranges.emplace_back(c, c);
            ++j;
        }
    }
}

// Positions of `path` the tokens can reach from position 0, one token at a
// time: linear in the path per token, so no pattern makes matching slow.
bool tokens_match(const std::vector<GlobToken>& tokens, GlobDialect dialect, std::string_view path) {
    const std::vector<Unit> p = decode_units(path);
    const std::size_t m = p.size();
    const bool crosses = dialect == GlobDialect::Watch;
    // cur[j] is set when the tokens handled so far can match exactly the first j characters of the
    // path.
    std::vector<char> cur(m + 1, 0), next(m + 1, 0);
    cur[0] = 1;
    for (const GlobToken& token : tokens) {
        std::fill(next.begin(), next.end(), 0);
        bool on = false;
        switch (token.kind) {
            case GlobToken::Kind::Literal:
                // next[0] stays 0 here and for the other one-character tokens, since they must
                // consume something.
                for (std::size_t j = 0; j < m; ++j) next[j + 1] = cur[j] && p[j].cp == token.ch;
                break;
            case GlobToken::Kind::AnyOne:
            case GlobToken::Kind::Class:
                for (std::size_t j = 0; j < m; ++j) {
                    const bool one = crosses || p[j].cp != '/';
                    next[j + 1] = cur[j] && one && (token.kind == GlobToken::Kind::AnyOne || class_matches(token, p[j].cp));
                }
                break;
            case GlobToken::Kind::AnyRun:
                // A reachable position carries on to the right until a "/" would have to be
                // consumed. For "*" on "a/b" in the PackageWriter dialect, positions 0 and 1 are
                // reached but not 2.
                for (std::size_t j = 0; j <= m; ++j) {
                    on = on || cur[j];
                    next[j] = on;
                    if (j < m && !crosses && p[j].cp == '/') on = false;
                }
                break;
            case GlobToken::Kind::AnyDirs:
                // Stay, or end right after any later "/".
                for (std::size_t j = 0; j <= m; ++j) {
                    // on is updated only after this line, so it is false at j = 0 and p[j - 1] is
                    // not read there. On "a/b/c" from position 0 this reaches 0, 2 and 4.
                    next[j] = cur[j] || (on && p[j - 1].cp == '/');
                    on = on || cur[j];
                }
                break;
            case GlobToken::Kind::AnyTail:
                for (std::size_t j = 0; j <= m; ++j) {
                    on = on || cur[j];
                    next[j] = on;
                }
                break;
        }
        cur.swap(next);
        // With no position left, later tokens cannot bring one back.
        if (std::none_of(cur.begin(), cur.end(), [](char c) { return c != 0; })) return false;
    }
    // Only the position after the last character counts, so a match of just the beginning fails.
    // An empty pattern matches only the empty path.
    return cur[m] != 0;
}

}  // namespace

std::string GlobError::message() const {
    return "Pattern syntax error near position " + std::to_string(position) + ": " + reason;
}

Result<Glob, GlobError> compile_glob(std::string_view text, GlobDialect dialect) {
    const std::vector<Unit> units = decode_units(text);
    const std::size_t n = units.size();
    std::vector<GlobToken> tokens;
    for (std::size_t i = 0; i < n;) {
        GlobToken token;
        token.begin = units[i].begin;
        std::size_t last = i;  // the token's last unit
        const char32_t c = units[i].cp;
        if (c == '?') {
            token.kind = GlobToken::Kind::AnyOne;
        } else if (c == '*') {
            std::size_t j = i;
            while (j < n && units[j].cp == '*') ++j;
            // The error points at the third star: position 3 for "a***".
            if (j - i > 2) return fail(GlobError{i + 2, kWildcards});
            if (j - i == 1) {
                token.kind = GlobToken::Kind::AnyRun;
            } else {
                // "**" must have a "/" or the pattern's edge on both sides; the error names the
                // neighbour that breaks this.
                if (i > 0 && units[i - 1].cp != '/') return fail(GlobError{i - 1, kRecursive});
                if (j < n && units[j].cp != '/') return fail(GlobError{j, kRecursive});
                token.kind = j == n ? GlobToken::Kind::AnyTail : GlobToken::Kind::AnyDirs;
                last = j == n ? j - 1 : j;  // "**/" takes its separator
            }
        } else if (c == '[') {
            token.kind = GlobToken::Kind::Class;
            auto close = read_class(units, i, token);
            if (!close) return fail(std::move(close.error()));
            last = close.value();
        } else {
            token.ch = c;
        }
        token.end = units[last].end;
        tokens.push_back(std::move(token));
        i = last + 1;
    }
    return Glob(dialect, std::string(text), std::move(tokens));
}

bool glob_matches(const Glob& glob, std::string_view path) { return tokens_match(glob.tokens(), glob.dialect(), path); }

bool GlobPart::literal() const {
    // A class does not count as literal even when it has one member, as in "[a]".
    return !any_dirs && std::all_of(tokens.begin(), tokens.end(),
                                    [](const GlobToken& t) { return t.kind == GlobToken::Kind::Literal; });
}

GlobParts glob_parts(const Glob& glob) {
    GlobParts out;
    GlobPart part;
    const auto close_part = [&] {
        // Nothing was collected between two separators, so "a//b" gives just "a" and "b".
        if (part.tokens.empty()) return;
        part.text = glob.text().substr(part.tokens.front().begin, part.tokens.back().end - part.tokens.front().begin);
        out.parts.push_back(std::move(part));
        part = GlobPart{};
    };
    for (const GlobToken& token : glob.tokens()) {
        // A "/" inside a class belongs to a Class token and does not cut the pattern.
        const bool separator = token.kind == GlobToken::Kind::Literal && token.ch == '/';
        if (separator) {
            close_part();
        } else if (token.kind == GlobToken::Kind::AnyDirs || token.kind == GlobToken::Kind::AnyTail) {
            close_part();
            out.parts.push_back(GlobPart{true, {token}, "**"});
        } else {
            part.tokens.push_back(token);
        }
        out.ends_with_separator = separator || token.kind == GlobToken::Kind::AnyDirs;
    }
    close_part();
    return out;
}

bool glob_part_matches(const GlobPart& part, std::string_view name) {
    // A name without "/" matches alike in both dialects, so the choice here does not depend on the
    // glob's own.
    return tokens_match(part.tokens, GlobDialect::PackageWriter, name);
}

}  // namespace qv
