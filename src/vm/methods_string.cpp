// Methods of String receivers: the name is matched by its length first, and
// each method is one of the string_methods pieces (methods_string_*.cpp) or
// text replacement (string_replace.cpp). Unknown names answer Empty.
#include "vm/methods.h"
#include "vm/methods_string_internal.h"
#include "vm/methods_string_utf8.h"
#include "vm/string_replace.h"

namespace qv {
namespace {

using namespace string_methods;

// starts_with, ends_with, contains: false without an argument.
enum class Affix { Start, End, Anywhere };
Value has_text(std::string_view text, const Args& args, Affix where) {
    if (args.empty()) return Value::boolean(false);
    const ArgText part(args, 0);
    switch (where) {
        case Affix::Start: return Value::boolean(text.starts_with(part.view()));
        case Affix::End: return Value::boolean(text.ends_with(part.view()));
        default: return Value::boolean(text.find(part.view()) != std::string_view::npos);
    }
}

Value concat(std::string_view text, const Args& args) {
    std::string out(text);
    for (const Value& v : args) value_append_string(out, v);
    return Value::string(out);
}

CallResult checked(Vm& vm, Result<Value> result, std::uint64_t pc) {
    if (!result) return fail(vm.runtime_error(std::move(result).error(), pc));
    return std::move(result).value();
}

}  // namespace

CallResult string_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                         std::vector<Value>& args, std::uint64_t pc) {
    const std::string_view text = receiver.text();
    switch (name.size()) {
        case 3:
            if (name == "len") return Value::integer(static_cast<std::int64_t>(utf8_char_count(text)));
            break;
        case 4:
            if (name == "trim") return trim(receiver, true, true);
            break;
        case 5:
            if (name == "slice") return slice(receiver, args);
            if (name == "match") return match(text, args);
            if (name == "split") return split(text, args);
            break;
        case 6:
            if (name == "concat") return concat(text, args);
            if (name == "repeat") return checked(vm, repeat(receiver, args), pc);
            if (name == "substr") return substr(receiver, args);
            if (name == "search") return search(text, args);
            break;
        case 7:
            if (name == "char_at") return char_at(receiver, args, false);
            if (name == "replace") return string_replace_call(vm, calling_chunk, receiver, args, pc);
            if (name == "pad_end") return checked(vm, pad(receiver, args, false), pc);
            break;
        case 8:
            if (name == "trim_end") return trim(receiver, false, true);
            if (name == "contains") return has_text(text, args, Affix::Anywhere);
            if (name == "index_of") return index_of(text, args, false);
            break;
        case 9:
            if (name == "ends_with") return has_text(text, args, Affix::End);
            if (name == "to_number") return value_to_number(receiver);
            if (name == "to_string") return receiver;
            if (name == "pad_start") return checked(vm, pad(receiver, args, true), pc);
            break;
        case 10:
            if (name == "trim_start") return trim(receiver, true, false);
            if (name == "parse_json") return parse_json(text);
            break;
        case 11:
            if (name == "starts_with") return has_text(text, args, Affix::Start);
            if (name == "replace_all") return replace_all(receiver, args);
            break;
        case 12:
            if (name == "char_code_at") return char_at(receiver, args, true);
            if (name == "to_lowercase") return to_lowercase(receiver);
            if (name == "to_uppercase") return to_uppercase(receiver);
            break;
        case 13:
            if (name == "last_index_of") return index_of(text, args, true);
            break;
        case 15:
            if (name == "parse_radix_int") return parse_radix_int(text, args);
            if (name == "parse_radix_str") return parse_radix_str(text, args);
            break;
        default: break;
    }
    return Value::empty();
}

}  // namespace qv
