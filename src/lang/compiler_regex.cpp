// Regular expressions for RE2. The language's syntax is Perl-style with
// Unicode-aware `\d \w \s` and `(?<name>` groups; RE2 spells named groups
// `(?P<name>` and reads `\d \w \s` as ASCII, so the pattern is rewritten.
// The rewrite remembers where each part of its text came from, so that an
// engine error quotes the pattern as the user wrote it.
#include <re2/re2.h>

#include <algorithm>
#include <vector>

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

// `\C` matches one byte, which could split a character: texts are always
// valid UTF-8, so the escape is refused.
constexpr std::string_view kSingleByteError =
    "the single-byte escape cannot be used, since texts are always whole UTF-8 characters: \\C";

// The length of a `\Q...\E` run starting at `i` (to the end when unclosed).
std::size_t quoted_run(std::string_view p, std::size_t i) {
    std::size_t stop = p.find("\\E", i + 2);
    return (stop == std::string_view::npos ? p.size() : stop + 2) - i;
}

// The engine's text, built from pieces that are either copied from the
// user's pattern or stand for a part of it.
class Rewrite {
public:
    explicit Rewrite(std::string_view user) : user_(user) {}

    void copy(std::size_t at, std::size_t len) {
        if (!pieces_.empty() && pieces_.back().verbatim && pieces_.back().user_at + pieces_.back().user_len == at) {
            pieces_.back().user_len += len;
        } else {
            pieces_.push_back({text.size(), at, len, true});
        }
        text.append(user_.substr(at, len));
    }
    void expand(std::size_t at, std::size_t len, std::string_view engine) {
        pieces_.push_back({text.size(), at, len, false});
        text.append(engine);
    }

    // The user's spelling of the engine's text [from, to): a part of an
    // expansion stands for the whole of what it expanded.
    std::string_view user_text(std::size_t from, std::size_t to) const {
        if (from >= to || to > text.size() || pieces_.empty()) return {};
        const Piece& first = piece_at(from);
        const Piece& last = piece_at(to - 1);
        const std::size_t begin = first.verbatim ? first.user_at + (from - first.engine_at) : first.user_at;
        const std::size_t end = last.verbatim ? last.user_at + (to - last.engine_at) : last.user_at + last.user_len;
        return user_.substr(begin, end - begin);
    }

    std::string text;

private:
    struct Piece {
        std::size_t engine_at, user_at, user_len;
        bool verbatim;
    };
    const Piece& piece_at(std::size_t engine_at) const {
        auto it = std::upper_bound(pieces_.begin(), pieces_.end(), engine_at,
                                   [](std::size_t at, const Piece& p) { return at < p.engine_at; });
        return *(it - 1);
    }

    std::string_view user_;
    std::vector<Piece> pieces_;
};

// Finds ":]" at or after a position, for POSIX classes such as [:alpha:].
// Positions asked for only grow, so one answer serves every later question
// up to it and the whole rewrite searches each byte once.
class PosixCloseFinder {
public:
    explicit PosixCloseFinder(std::string_view p) : p_(p) {}
    std::size_t find(std::size_t from) {
        if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
            found_ = p_.find(":]", from);
            searched_ = true;
        }
        return found_;
    }

private:
    std::string_view p_;
    bool searched_ = false;
    std::size_t found_ = std::string_view::npos;
};

// One member of a bracket class as written. An "[" that opens no POSIX
// class (no ":]" follows it anywhere) is written escaped: the engine itself
// would search the rest of the pattern for ":]" from each such "[:".
struct ClassItem {
    enum Kind { Char, Escape, Quoted, Posix, OpenBracket } kind;
    std::size_t at, len;
};
constexpr std::string_view kEscapedOpenBracket = "\\[";

// A bracket class starting at `p[i] == '['`, rewritten into `out`; the index
// after it. Unicode `\d \w \s` become items of the class. A negated class
// `\W` or `\S` cannot be an item: a class holding one becomes the
// alternation of its other items and the negated class, and `[^\W]` or
// `[^\S]` the plain class. (A negated class with other items besides keeps
// RE2's ASCII meaning of `\W` and `\S`: RE2 has no class intersection.)
std::size_t rewrite_class(std::string_view p, std::size_t i, Rewrite& out, PosixCloseFinder& posix) {
    std::size_t j = i + 1;
    const bool negated = j < p.size() && p[j] == '^';
    if (negated) ++j;
    const std::size_t opening = j - i;
    std::vector<ClassItem> items;
    bool not_word = false, not_space = false;
    // A "]" right after "[" or "[^" is a literal member.
    if (j < p.size() && p[j] == ']') items.push_back({ClassItem::Char, j++, 1});
    while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\' && j + 1 < p.size()) {
            const char e = p[j + 1];
            if (e == 'Q') {
                const std::size_t n = quoted_run(p, j);
                items.push_back({ClassItem::Quoted, j, n});
                j += n;
                continue;
            }
            if (e == 'W') not_word = true;
            else if (e == 'S') not_space = true;
            items.push_back({ClassItem::Escape, j, 2});
            j += 2;
            continue;
        }
        if (p.compare(j, 2, "[:") == 0) {
            const std::size_t stop = posix.find(j + 2);
            if (stop != std::string_view::npos) {
                items.push_back({ClassItem::Posix, j, stop + 2 - j});
                j = stop + 2;
                continue;
            }
            items.push_back({ClassItem::OpenBracket, j++, 1});
            continue;
        }
        items.push_back({ClassItem::Char, j++, 1});
    }
    const bool unclosed = j >= p.size();
    if (unclosed) {  // the engine reports it as written
        out.copy(i, opening);
        for (const ClassItem& item : items) {
            if (item.kind == ClassItem::OpenBracket) out.expand(item.at, item.len, kEscapedOpenBracket);
            else out.copy(item.at, item.len);
        }
        return p.size();
    }
    const std::size_t end = j + 1;  // after the "]"

    if (!not_word && !not_space) {
        out.copy(i, opening);
        for (const ClassItem& item : items) {
            const ClassEscape* unicode = item.kind == ClassItem::Escape ? class_escape(p[item.at + 1]) : nullptr;
            if (unicode) out.expand(item.at, item.len, unicode->items);
            else if (item.kind == ClassItem::OpenBracket) out.expand(item.at, item.len, kEscapedOpenBracket);
            else out.copy(item.at, item.len);
        }
        out.copy(j, 1);
        return end;
    }

    // The other forms are rebuilt whole and stand for the whole class.
    std::string members;
    for (const ClassItem& item : items) {
        if (item.kind == ClassItem::Escape) {
            const char e = p[item.at + 1];
            if (e == 'W' || e == 'S') continue;
            if (const ClassEscape* unicode = class_escape(e)) {
                members += unicode->items;
                continue;
            }
        }
        if (item.kind == ClassItem::OpenBracket) members += kEscapedOpenBracket;
        else members.append(p.substr(item.at, item.len));
    }
    std::string engine;
    if (!negated) {
        std::string alternatives = members.empty() ? "" : "[" + members + "]";
        for (char letter : {not_word ? 'W' : '\0', not_space ? 'S' : '\0'}) {
            if (!letter) continue;
            if (!alternatives.empty()) alternatives += '|';
            alternatives += class_escape(letter)->alone;
        }
        engine = "(?:" + alternatives + ")";
    } else if (members.empty()) {
        // Word characters are never white space: [^\W\S] is [^\W].
        engine = class_escape(not_word ? 'w' : 's')->alone;
    } else {
        engine = "[^" + members + (not_word ? "\\W" : "") + (not_space ? "\\S" : "") + "]";
    }
    out.expand(i, end - i, engine);
    return end;
}

struct EnginePattern {
    Rewrite rewrite;
    bool single_byte = false;  // the pattern uses `\C`
};

EnginePattern rewrite_for_engine(std::string_view p) {
    EnginePattern result{Rewrite(p)};
    Rewrite& out = result.rewrite;
    out.text.reserve(p.size() + 16);
    PosixCloseFinder posix(p);
    std::size_t i = 0;
    while (i < p.size()) {
        char ch = p[i];
        if (ch == '\\' && i + 1 < p.size()) {
            char e = p[i + 1];
            if (e == 'Q') {  // quoted run up to \E: copied untouched
                const std::size_t n = quoted_run(p, i);
                out.copy(i, n);
                i += n;
                continue;
            }
            if (e == 'C') result.single_byte = true;
            if (const ClassEscape* unicode = class_escape(e)) out.expand(i, 2, unicode->alone);
            else out.copy(i, 2);
            i += 2;
            continue;
        }
        if (ch == '[') {
            i = rewrite_class(p, i, out, posix);
            continue;
        }
        if (p.compare(i, 3, "(?<") == 0 && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
            out.expand(i, 3, "(?P<");
            i += 3;
            continue;
        }
        out.copy(i, 1);
        ++i;
    }
    return result;
}

// The engine's error about the rewritten pattern, its quoted part replaced
// by what the user wrote there.
std::string error_in_user_terms(const re2::RE2& re, const Rewrite& rewrite) {
    std::string message = re.error();
    const std::string& arg = re.error_arg();
    if (arg.empty() || !message.ends_with(arg)) return message;
    // An unclosed class is quoted to the end of the pattern; other errors
    // quote the first place the parser stopped at.
    const std::string& engine = rewrite.text;
    std::size_t at = engine.find(arg);
    if (re.error_code() == re2::RE2::ErrorMissingBracket && engine.ends_with(arg)) at = engine.size() - arg.size();
    if (at == std::string::npos) return message;
    message.replace(message.size() - arg.size(), arg.size(), rewrite.user_text(at, at + arg.size()));
    return message;
}

}  // namespace

std::string regex_pattern_for_engine(std::string_view p) { return std::move(rewrite_for_engine(p).rewrite.text); }

Result<std::shared_ptr<re2::RE2>, std::string> compile_regex(std::string_view pattern, std::string_view flags) {
    bool fold = flags.find('i') != std::string_view::npos;
    bool multi_line = flags.find('m') != std::string_view::npos;
    bool dot_nl = flags.find('s') != std::string_view::npos;
    EnginePattern engine = rewrite_for_engine(pattern);
    if (engine.single_byte) return fail(std::string(kSingleByteError));

    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!fold);
    options.set_dot_nl(dot_nl);
    const std::string& text = engine.rewrite.text;
    // Line anchors have no option in RE2's Perl mode; the inline flag does it.
    auto re = std::make_shared<re2::RE2>(multi_line ? "(?m)" + text : text, options);
    if (re->ok()) return re;
    if (multi_line) {
        // Report the error of the pattern as written, without the added flag.
        re2::RE2 plain(text, options);
        if (!plain.ok()) return fail(error_in_user_terms(plain, engine.rewrite));
        return fail(re->error());
    }
    return fail(error_in_user_terms(*re, engine.rewrite));
}

}  // namespace qv
