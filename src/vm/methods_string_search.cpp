// String methods that look for a text or a regular expression in the
// receiver. Positions here are byte offsets. Only search, match and
// replace_all read a Regex argument as an expression; elsewhere it is the
// display text like any other value.
#include "vm/iterators.h"
#include "vm/methods_string_internal.h"
#include "vm/string_replace.h"

namespace qv::string_methods {
namespace {

// Null covers a missing argument as well as one of another kind; callers take it as the cue to
// treat the argument as plain text.
const RegexObject* regex_arg(const Args& args) {
    if (args.empty() || !args[0].is(ValueKind::Regex)) return nullptr;
    return &args[0].as_regex();
}

Value offset_value(std::size_t at) {
    return Value::integer(at == std::string_view::npos ? -1 : static_cast<std::int64_t>(at));
}

}  // namespace

// An empty needle is found at 0, or at text.size() when `last` is set, as find and rfind define
// it.
Value index_of(std::string_view text, const Args& args, bool last) {
    const ArgText needle(args, 0);
    return offset_value(last ? text.rfind(needle.view()) : text.find(needle.view()));
}

Value search(std::string_view text, const Args& args) {
    const RegexObject* regex = regex_arg(args);
    if (!regex) return index_of(text, args, false);
    re2::StringPiece found;
    // A Regex without a compiled expression matches nothing. One submatch is asked for, so `found`
    // receives the whole match and no groups.
    if (!regex->compiled ||
        !regex->compiled->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &found, 1))
        return Value::integer(-1);
    // `found` points into `text` itself, so the pointer difference is the byte offset: /ab/ on
    // "xxab" gives 2.
    return Value::integer(found.data() - text.data());
}

Value match(std::string_view text, const Args& args) {
    const RegexObject* regex = regex_arg(args);
    if (!regex) {
        const ArgText needle(args, 0);
        if (text.find(needle.view()) == std::string_view::npos) return Value::empty();
        return value_array_from({Value::string(needle.view())});
    }
    if (!regex->compiled) return Value::empty();
    const re2::RE2& re = *regex->compiled;
    if (regex_is_global(*regex)) {
        ValueItems found;
        MatchCursor cursor{&re, text};
        while (auto m = regex_matches_values_next(cursor)) found.push_back(std::move(*m));
        // With the global flag the list is passed on even when nothing matched, where the other
        // branches answer Empty.
        return value_array_from(std::move(found));
    }
    // The first match's groups, the whole match first.
    const int count = re.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(count));
    if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups.data(), count)) return Value::empty();
    ValueItems items;
    items.reserve(groups.size());
    // A group that took no part in the match has a null data pointer and becomes Null, so it stays
    // distinct from a group that matched an empty text: a(b)?c on "ac" gives "ac" and Null.
    for (const auto& g : groups)
        items.push_back(g.data() ? Value::string(std::string_view(g.data(), g.size())) : Value::null());
    return value_array_from(std::move(items));
}

Value split(std::string_view text, const Args& args) {
    ValueItems pieces;
    const ArgText separator(args, 0);
    // An empty separator marks no place to cut, so the text is taken apart character by character
    // through a cursor of its own.
    if (separator.view().empty()) {
        CharCursor cursor{text};
        while (auto ch = string_chars_values_next(cursor)) pieces.push_back(std::move(*ch));
    } else {
        SplitCursor cursor{text, separator.view()};
        while (auto piece = string_split_values_next(cursor)) pieces.push_back(std::move(*piece));
    }
    return value_array_from(std::move(pieces));
}

Value replace_all(const Value& receiver, const Args& args) {
    if (const RegexObject* regex = regex_arg(args)) {
        if (!regex->compiled) return receiver;
        return regex_replace_text(receiver, *regex->compiled, ArgText(args, 1), true);
    }
    return plain_replace_text(receiver, ArgText(args, 0), ArgText(args, 1), true);
}

}  // namespace qv::string_methods
