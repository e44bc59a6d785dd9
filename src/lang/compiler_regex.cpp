// Regular expressions for RE2. The language's syntax is Perl-style with
// Unicode-aware `\d \w \s` and `(?<name>` groups; RE2 spells named groups
// `(?P<name>` and reads `\d \w \s` as ASCII, so the pattern is rewritten.
#include <re2/re2.h>

#include "lang/compiler.h"

namespace qv {

namespace {

// Unicode classes (White_Space is Tab..CR, U+0085 and the Z categories).
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kWordItems = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpaceItems = "\\t-\\r\\x{85}\\p{Z}";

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
            switch (e) {
                case 'd': items += kDigit; break;
                case 'D': items += "\\P{Nd}"; break;
                case 'w': items += kWordItems; break;
                case 's': items += kSpaceItems; break;
                case 'W': not_word = true; break;
                case 'S': not_space = true; break;
                default: items.append(p.substr(j, 2)); break;
            }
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
    const std::string word = "[^" + std::string(kWordItems) + "]";
    const std::string space = "[^" + std::string(kSpaceItems) + "]";
    if (!not_word && !not_space) {
        out.append(negated ? "[^" : "[").append(items).append("]");
    } else if (!negated) {
        std::string alternatives = items.empty() ? "" : "[" + items + "]";
        for (const std::string* part : {not_word ? &word : nullptr, not_space ? &space : nullptr}) {
            if (!part) continue;
            if (!alternatives.empty()) alternatives += '|';
            alternatives += *part;
        }
        out.append("(?:").append(alternatives).append(")");
    } else if (items.empty()) {
        // Word characters are never white space: [^\W\S] is [^\W].
        out.append("[").append(not_word ? kWordItems : kSpaceItems).append("]");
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
            switch (e) {
                case 'd': out += kDigit; break;
                case 'D': out += "\\P{Nd}"; break;
                case 'w': out.append("[").append(kWordItems).append("]"); break;
                case 's': out.append("[").append(kSpaceItems).append("]"); break;
                case 'W': out.append("[^").append(kWordItems).append("]"); break;
                case 'S': out.append("[^").append(kSpaceItems).append("]"); break;
                default: out += ch; out += e; break;
            }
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
    const std::string word(kWordItems), space(kSpaceItems);
    const std::pair<std::string, std::string> spellings[] = {
        {"[^" + word + "]", "\\W"}, {"[" + word + "]", "\\w"}, {"[^" + space + "]", "\\S"},
        {"[" + space + "]", "\\s"}, {word, "\\w"},             {space, "\\s"},
        {"\\P{Nd}", "\\D"},        {std::string(kDigit), "\\d"}, {"(?P<", "(?<"},
    };
    for (const auto& [expanded, written] : spellings)
        for (std::size_t at = message.find(expanded); at != std::string::npos;
             at = message.find(expanded, at + written.size()))
            message.replace(at, expanded.size(), written);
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
