// Text replacement shared by the String methods replace and replace_all and
// the Regex method replace: match iteration with group texts, "$"
// references in a replacement, and plain-text replacement.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vm/methods_string_utf8.h"
#include "vm/vm.h"

namespace qv {

// A replacement text read once against one expression: "$$" is a dollar
// sign; "$" with a group number or name (the longest run of letters, digits
// and underscores), or with either in braces, is that group's text; a
// reference to a group the expression does not have writes nothing; any
// other "$" stays as it is.
class ReplacementTemplate {
public:
    ReplacementTemplate(const re2::RE2& regex, std::string_view replacement);

    // How many groups (the whole match included) a match must report.
    int groups_needed() const noexcept { return groups_needed_; }
    // Appends the replacement for one match; unmatched groups are empty.
    void append(std::string& out, const re2::StringPiece* groups) const;

private:
    struct Piece {
        std::string_view literal;
        int group = -1;  // -1: the literal
    };
    std::vector<Piece> pieces_;
    int groups_needed_ = 1;
};

// Calls visit(groups) for the first match of `regex` in `text`, or for every
// non-overlapping match in order when `all`; groups[0] is the whole match
// and the array has `group_count` entries. An empty match lets the next
// search start one character later. visit returns false to stop.
template <class Visit>
void for_each_match(const re2::RE2& regex, std::string_view text, bool all, int group_count, Visit&& visit);

// The text with the first match (or every match when `all`) replaced; the
// receiver itself when nothing matched.
Value regex_replace_text(const Value& receiver, const re2::RE2& regex, std::string_view replacement, bool all);

// The text with the first occurrence (or every one when `all`) of `pattern`
// replaced literally. An empty pattern occurs at the start and, for `all`,
// after every character too.
Value plain_replace_text(const Value& receiver, std::string_view pattern, std::string_view replacement, bool all);

// True when a regular expression's flags ask for every match ("g").
inline bool regex_is_global(const RegexObject& regex) { return regex.flags->view().find('g') != std::string_view::npos; }

// The String method replace: a Regex pattern with a function replaces each
// match by the function's result; otherwise see regex_replace_text and
// plain_replace_text (first occurrence only).
CallResult string_replace_call(Vm& vm, const Chunk& calling_chunk, const Value& text, std::vector<Value>& args,
                               std::uint64_t pc);

// --- template definition ----------------------------------------------------

template <class Visit>
void for_each_match(const re2::RE2& regex, std::string_view text, bool all, int group_count, Visit&& visit) {
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(group_count));
    std::size_t from = 0;
    while (from <= text.size()) {
        if (!regex.Match(text, from, text.size(), re2::RE2::UNANCHORED, groups.data(), group_count)) return;
        if (!visit(static_cast<const re2::StringPiece*>(groups.data())) || !all) return;
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        if (end > start) from = end;
        else if (start < text.size()) from = start + utf8_char_length(text, start);
        else return;
    }
}

}  // namespace qv
