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

}  // namespace

std::string regex_pattern_for_engine(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    std::size_t i = 0;
    while (i < p.size()) {
        char ch = p[i];
        if (ch == '\\' && i + 1 < p.size()) {
            char e = p[i + 1];
            if (e == 'Q') {  // quoted run up to \E: copied untouched
                std::size_t stop = p.find("\\E", i + 2);
                std::size_t next = stop == std::string_view::npos ? p.size() : stop + 2;
                out.append(p.substr(i, next - i));
                i = next;
                continue;
            }
            switch (e) {
                case 'd': out += kDigit; break;
                case 'D': out += "\\P{Nd}"; break;
                case 'w':
                    if (in_class) out += kWordItems;
                    else out.append("[").append(kWordItems).append("]");
                    break;
                case 's':
                    if (in_class) out += kSpaceItems;
                    else out.append("[").append(kSpaceItems).append("]");
                    break;
                // A negated class cannot be merged into an enclosing class;
                // there the ASCII meaning stays.
                case 'W':
                    if (in_class) out += "\\W";
                    else out.append("[^").append(kWordItems).append("]");
                    break;
                case 'S':
                    if (in_class) out += "\\S";
                    else out.append("[^").append(kSpaceItems).append("]");
                    break;
                default: out += ch; out += e; break;
            }
            i += 2;
            continue;
        }
        if (in_class) {
            if (p.compare(i, 2, "[:") == 0) {  // POSIX class such as [:alpha:]
                std::size_t stop = p.find(":]", i + 2);
                if (stop != std::string_view::npos) {
                    out.append(p.substr(i, stop + 2 - i));
                    i = stop + 2;
                    continue;
                }
            }
            if (ch == ']') in_class = false;
            out += ch;
            ++i;
            continue;
        }
        if (ch == '[') {
            // A "]" right after "[" or "[^" is a literal member.
            out += ch;
            ++i;
            if (i < p.size() && p[i] == '^') out += p[i++];
            if (i < p.size() && p[i] == ']') out += p[i++];
            in_class = true;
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
        if (!plain.ok()) return fail(plain.error());
    }
    return fail(re->error());
}

}  // namespace qv
