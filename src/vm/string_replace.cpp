/*
 * Builds a new text by copying the stretches between matches and writing a replacement for each
 * match. string_replace_call picks the way: a literal search, a regular expression with a parsed
 * template, or one with a script function called for each match. Both regular-expression ways run
 * on for_each_match. Each way that searches keeps an offset, last, up to which the input has been
 * handled, and appends the text after the final match once its loop ends.
 */
#include "vm/string_replace.h"

#include <optional>

#include "vm/methods_string_internal.h"
#include "vm/script_callback.h"

namespace qv {
namespace {

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The group a reference names, or -1 when the expression has none such.
int resolve_group(const re2::RE2& regex, std::string_view name) {
    // Group 0 is the whole match, so two capturing groups make total 3.
    const int total = regex.NumberOfCapturingGroups() + 1;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
        long long n = 0;
        for (char c : name) {
            n = n * 10 + (c - '0');
            // Leaving at the first value out of range keeps a long digit string from overflowing
            // n: with total 3, "12" gives 1, then 12, then -1.
            if (n >= total) return -1;
        }
        return static_cast<int>(n);
    }
    const auto& names = regex.NamedCapturingGroups();
    auto it = names.find(std::string(name));
    return it == names.end() ? -1 : it->second;
}

}  // namespace

// Cuts rep into literal pieces and group pieces. literal_start marks the first character not yet
// in a piece; a "$" that starts no reference only advances i, and so stays in the literal around
// it. The literals are views into rep, so its text must outlive the template.
ReplacementTemplate::ReplacementTemplate(const re2::RE2& regex, std::string_view rep) {
    std::size_t literal_start = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
        if (end > literal_start) pieces_.push_back({rep.substr(literal_start, end - literal_start), -1});
    };
    while (i < rep.size()) {
        if (rep[i] != '$' || i + 1 >= rep.size()) {
            ++i;
            continue;
        }
        if (rep[i + 1] == '$') {  // keep one of the two
            // In "a$$b" this adds the piece "a$", and the next literal starts at "b".
            flush(i + 1);
            i += 2;
            literal_start = i;
            continue;
        }
        std::string_view name;
        std::size_t end = 0;
        if (rep[i + 1] == '{') {
            const std::size_t close = rep.find('}', i + 2);
            if (close == std::string_view::npos) {
                ++i;
                continue;
            }
            name = rep.substr(i + 2, close - i - 2);
            end = close + 1;
        } else {
            end = i + 1;
            while (end < rep.size() && is_name_char(rep[end])) ++end;
            if (end == i + 1) {
                ++i;
                continue;
            }
            // The name takes the longest run, so "$1x" asks for a group named "1x", not for group
            // 1 followed by an "x".
            name = rep.substr(i + 1, end - i - 1);
        }
        flush(i);
        const int group = resolve_group(regex, name);
        // An unknown group adds no piece, but literal_start still moves past the reference, which
        // drops it from the output.
        if (group >= 0) {
            pieces_.push_back({{}, group});
            if (group + 1 > groups_needed_) groups_needed_ = group + 1;
        }
        i = end;
        literal_start = end;
    }
    flush(rep.size());
}

void ReplacementTemplate::append(std::string& out, const re2::StringPiece* groups) const {
    for (const Piece& p : pieces_) {
        // groups must have at least groups_needed() entries. A null data pointer marks a group
        // that took no part in the match.
        if (p.group < 0) out += p.literal;
        else if (groups[p.group].data()) out.append(groups[p.group].data(), groups[p.group].size());
    }
}

Value regex_replace_text(const Value& receiver, const re2::RE2& regex, std::string_view replacement, bool all) {
    const std::string_view text = receiver.text();
    const ReplacementTemplate tpl(regex, replacement);
    std::string out;
    std::size_t last = 0;
    bool matched = false;
    for_each_match(regex, text, all, tpl.groups_needed(), [&](const re2::StringPiece* groups) {
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        out.append(text.data() + last, start - last);
        tpl.append(out, groups);
        last = start + groups[0].size();
        matched = true;
        return true;
    });
    if (!matched) return receiver;
    out.append(text.substr(last));
    return Value::string(out);
}

Value plain_replace_text(const Value& receiver, std::string_view pattern, std::string_view replacement, bool all) {
    const std::string_view text = receiver.text();
    std::string out;
    if (pattern.empty()) {
        if (!all) {
            out.reserve(replacement.size() + text.size());
            out.append(replacement).append(text);
            return Value::string(out);
        }
        if (replacement.empty()) return receiver;
        // "ab" with "-" gives "-a-b-": the loop writes one replacement before each character, and
        // the line after it writes the last.
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t n = utf8_char_length(text, i);
            out.append(replacement).append(text.substr(i, n));
            i += n;
        }
        out += replacement;
        return Value::string(out);
    }
    std::size_t at = text.find(pattern);
    if (at == std::string_view::npos) return receiver;
    std::size_t last = 0;
    do {
        out.append(text.substr(last, at - last)).append(replacement);
        // Searching on from the end of the occurrence keeps matches from overlapping: "aa" in
        // "aaa" is replaced once. The pattern is not empty here, so last grows each time.
        last = at + pattern.size();
        at = all ? text.find(pattern, last) : std::string_view::npos;
    } while (at != std::string_view::npos);
    out.append(text.substr(last));
    return Value::string(out);
}

CallResult string_replace_call(Vm& vm, const Chunk& calling_chunk, const Value& text, std::vector<Value>& args,
                               std::uint64_t pc) {
    using string_methods::ArgText;
    if (args.empty() || !args[0].is(ValueKind::Regex))
        return plain_replace_text(text, ArgText(args, 0), ArgText(args, 1), false);

    const Value pattern = args[0];  // held while callbacks run
    const RegexObject& regex = pattern.as_regex();
    if (!regex.compiled) return text;
    const bool all = regex_is_global(regex);
    if (args.size() < 2 || !args[1].is_script_function())
        return regex_replace_text(text, *regex.compiled, ArgText(args, 1), all);

    // A function replacement receives the groups (Null for those that did
    // not take part), the byte offset of the match and the whole text.
    const Value receiver = text;
    ScriptCallback callback(vm, calling_chunk, args[1], pc);
    // subject and the groups cut from it point into receiver's text, so receiver has to stay alive
    // until the result is built.
    const std::string_view subject = receiver.text();
    std::string out;
    std::size_t last = 0;
    std::optional<RuntimeError> failure;
    for_each_match(*regex.compiled, subject, all, regex.compiled->NumberOfCapturingGroups() + 1,
                   [&](const re2::StringPiece* groups) {
                       const int count = regex.compiled->NumberOfCapturingGroups() + 1;
                       const auto start = static_cast<std::size_t>(groups[0].data() - subject.data());
                       // Only the arguments the callback reads are made.
                       const std::size_t argc = static_cast<std::size_t>(count) + 2;
                       // With one capturing group, count is 2 and argc is 4: slots 0 and 1 are the
                       // groups, 2 the offset, 3 the whole text. Slots from read on keep their
                       // default Value, and the vector still has argc entries.
                       const std::size_t read = callback.arguments_read(argc);
                       std::vector<Value> call_args = vm.take_arg_vector();
                       call_args.resize(argc);
                       for (std::size_t g = 0; g < read && g < static_cast<std::size_t>(count); ++g)
                           if (groups[g].data())
                               call_args[g] = Value::string(std::string_view(groups[g].data(), groups[g].size()));
                       if (read > argc - 2) call_args[argc - 2] = Value::integer(static_cast<std::int64_t>(start));
                       if (read > argc - 1) call_args[argc - 1] = receiver;
                       if (!callback.call_vector(std::move(call_args))) {
                           // for_each_match passes on no error, so it is kept in failure while
                           // false ends the matching; the partly built text is then dropped.
                           failure = std::move(callback.failure().error);
                           return false;
                       }
                       out.append(subject.data() + last, start - last);
                       value_append_string(out, callback.result());
                       last = start + groups[0].size();
                       return true;
                   });
    if (failure) return fail(std::move(*failure));
    out.append(subject.substr(last));
    return Value::string(out);
}

}  // namespace qv
