// Methods of Regex receivers. Of the flags only "g" matters here; the others
// were applied when the expression was compiled. Unknown names answer Empty.
#include "vm/iterators.h"
#include "vm/methods.h"
#include "vm/methods_string_internal.h"
#include "vm/string_replace.h"

namespace qv {

CallResult regex_method(Vm&, const Chunk&, const Value& receiver, std::string_view name, std::vector<Value>& args,
                        std::uint64_t) {
    using string_methods::ArgText;
    const RegexObject& regex = receiver.as_regex();
    if (name == "test") {
        if (args.empty() || !regex.compiled) return Value::boolean(false);
        const ArgText subject(args, 0);
        return Value::boolean(re2::RE2::PartialMatch(subject.view(), *regex.compiled));
    }
    if (name == "match") {
        // Every match, whatever the flags.
        const ArgText subject(args, 0);
        ValueItems found;
        MatchCursor cursor{regex.compiled.get(), subject.view()};
        while (auto m = regex_matches_values_next(cursor)) found.push_back(std::move(*m));
        return value_array_from(std::move(found));
    }
    if (name == "replace") {
        const Value subject = args.empty()          ? Value::string(std::string_view{})
                              : args[0].is_string() ? args[0]
                                                    : Value::string(value_to_string(args[0]));
        if (!regex.compiled) return subject;
        return regex_replace_text(subject, *regex.compiled, ArgText(args, 1), regex_is_global(regex));
    }
    if (name == "to_string") return Value::string(value_to_string(receiver));
    return Value::empty();
}

}  // namespace qv
