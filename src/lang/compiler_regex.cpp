// Regular expressions for RE2. The language's syntax is Perl-style with
// Unicode-aware `\d \w \s` and `(?<name>` groups; RE2 spells named groups
// `(?P<name>` and reads `\d \w \s` as ASCII, so the pattern is rewritten.
#include <re2/re2.h>

#include "lang/compiler.h"

namespace qv {

namespace {

// The Unicode meaning of each class escape, as RE2 spells it: as the items
// of an enclosing bracket class (none for the negated ones, which cannot be
// items) and on its own. White_Space is Tab..CR, U+0085 and the Z categories.
#define QV_WORD_ITEMS "\\p{L}\\p{M}\\p{Nd}\\p{Pc}"
#define QV_SPACE_ITEMS "\\t-\\r\\x{85}\\p{Z}"
struct ClassEscape {
    char letter;
    std::string_view items;
    std::string_view alone;
};
constexpr ClassEscape kClassEscapes[] = {
    {'d', "\\p{Nd}", "\\p{Nd}"},
    {'D', "\\P{Nd}", "\\P{Nd}"},
    {'w', QV_WORD_ITEMS, "[" QV_WORD_ITEMS "]"},
    {'s', QV_SPACE_ITEMS, "[" QV_SPACE_ITEMS "]"},
    {'W', "", "[^" QV_WORD_ITEMS "]"},
    {'S', "", "[^" QV_SPACE_ITEMS "]"},
};
#undef QV_WORD_ITEMS
#undef QV_SPACE_ITEMS

const ClassEscape* class_escape(char letter) {
    for (const ClassEscape& e : kClassEscapes)
        if (e.letter == letter) return &e;
    return nullptr;
}

// The length of a `\Q...\E` run starting at `i` (to the end when unclosed).
std::size_t quoted_run(std::string_view p, std::size_t i) {
    std::size_t stop = p.find("\\E", i + 2);
    return (stop == std::string_view::npos ? p.size() : stop + 2) - i;
}

// A bracket class starting at `p[i] == '['`, rewritten into `out`; the index
// after it. Unicode `\d \w \s` become items of the class. A negated class
// `\W` or `\S` cannot be an item: a class holding one becomes the
// alternation of its other items and the negated class, and `[^\W]` or
// `[^\S]` the plain class. (A negated class with other items besides keeps
// RE2's ASCII meaning of `\W` and `\S`: RE2 has no class intersection.)
std::size_t rewrite_class(std::string_view p, std::size_t i, std::string& out) {
    std::size_t j = i + 1;
    const bool negated = j < p.size() && p[j] == '^';
    if (negated) ++j;
    std::string items;
    bool not_word = false, not_space = false;
    // A "]" right after "[" or "[^" is a literal member.
    if (j < p.size() && p[j] == ']') items += p[j++];
    while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\' && j + 1 < p.size()) {
            const char e = p[j + 1];
            if (e == 'Q') {
                const std::size_t n = quoted_run(p, j);
                items.append(p.substr(j, n));
                j += n;
                continue;
            }
            if (e == 'W') not_word = true;
            else if (e == 'S') not_space = true;
            else if (const ClassEscape* unicode = class_escape(e)) items += unicode->items;
            else items.append(p.substr(j, 2));
            j += 2;
            continue;
        }
        if (p.compare(j, 2, "[:") == 0) {  // POSIX class such as [:alpha:]
            const std::size_t stop = p.find(":]", j + 2);
            if (stop != std::string_view::npos) {
                items.append(p.substr(j, stop + 2 - j));
                j = stop + 2;
                continue;
            }
        }
        items += p[j++];
    }
    if (j >= p.size()) {  // unclosed: the engine reports it as written
        out.append(p.substr(i));
        return p.size();
    }
    ++j;  // the "]"
    if (!not_word && !not_space) {
        out.append(negated ? "[^" : "[").append(items).append("]");
    } else if (!negated) {
        std::string alternatives = items.empty() ? "" : "[" + items + "]";
        for (char letter : {not_word ? 'W' : '\0', not_space ? 'S' : '\0'}) {
            if (!letter) continue;
            if (!alternatives.empty()) alternatives += '|';
            alternatives += class_escape(letter)->alone;
        }
        out.append("(?:").append(alternatives).append(")");
    } else if (items.empty()) {
        // Word characters are never white space: [^\W\S] is [^\W].
        out.append(class_escape(not_word ? 'w' : 's')->alone);
    } else {
        out.append("[^").append(items).append(not_word ? "\\W" : "").append(not_space ? "\\S" : "").append("]");
    }
    return j;
}

}  // namespace

std::string regex_pattern_for_engine(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    std::size_t i = 0;
    while (i < p.size()) {
        char ch = p[i];
        if (ch == '\\' && i + 1 < p.size()) {
            char e = p[i + 1];
            if (e == 'Q') {  // quoted run up to \E: copied untouched
                const std::size_t n = quoted_run(p, i);
                out.append(p.substr(i, n));
                i += n;
                continue;
            }
            if (const ClassEscape* unicode = class_escape(e)) out += unicode->alone;
            else out.append(p.substr(i, 2));
            i += 2;
            continue;
        }
        if (ch == '[') {
            i = rewrite_class(p, i, out);
            continue;
        }
        if (p.compare(i, 3, "(?<") == 0 && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
            out += "(?P<";
            i += 3;
            continue;
        }
        out += ch;
        ++i;
    }
    return out;
}

namespace {

// An engine error about the rewritten pattern, quoting the user's spelling
// of what the rewrite expanded.
std::string error_in_user_terms(std::string message) {
    auto respell = [&](std::string_view expanded, char letter) {
        const std::string written{'\\', letter};
        for (std::size_t at = message.find(expanded); at != std::string::npos;
             at = message.find(expanded, at + written.size()))
            message.replace(at, expanded.size(), written);
    };
    // Longest first: the word and space classes whole, then as items of a
    // bracket class, then the digit classes they contain.
    for (char letter : {'W', 'w', 'S', 's'}) respell(class_escape(letter)->alone, letter);
    for (char letter : {'w', 's'}) respell(class_escape(letter)->items, letter);
    for (char letter : {'D', 'd'}) respell(class_escape(letter)->alone, letter);
    for (std::size_t at = message.find("(?P<"); at != std::string::npos; at = message.find("(?P<", at + 3))
        message.replace(at, 4, "(?<");
    return message;
}

}  // namespace

Result<std::shared_ptr<re2::RE2>, std::string> compile_regex(std::string_view pattern, std::string_view flags) {
    bool fold = flags.find('i') != std::string_view::npos;
    bool multi_line = flags.find('m') != std::string_view::npos;
    bool dot_nl = flags.find('s') != std::string_view::npos;
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!fold);
    options.set_dot_nl(dot_nl);
    std::string engine = regex_pattern_for_engine(pattern);
    // Line anchors have no option in RE2's Perl mode; the inline flag does it.
    auto re = std::make_shared<re2::RE2>(multi_line ? "(?m)" + engine : engine, options);
    if (re->ok()) return re;
    if (multi_line) {
        // Report the error of the pattern as written, without the added flag.
        re2::RE2 plain(engine, options);
        if (!plain.ok()) return fail(error_in_user_terms(plain.error()));
    }
    return fail(error_in_user_terms(re->error()));
}

}  // namespace qv
