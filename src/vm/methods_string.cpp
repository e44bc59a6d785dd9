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
// The argument is compared by its display text, so a number can be looked for too. An empty
// argument text is found in every text, at the start, at the end and anywhere, whereas a missing
// argument answers false.
Value has_text(std::string_view text, const Args& args, Affix where) {
    if (args.empty()) return Value::boolean(false);
    const ArgText part(args, 0);
    switch (where) {
        case Affix::Start: return Value::boolean(text.starts_with(part.view()));
        case Affix::End: return Value::boolean(text.ends_with(part.view()));
        default: return Value::boolean(text.find(part.view()) != std::string_view::npos);
    }
}

// Builds the result in a string of its own, so the receiver's text is not touched; without
// arguments the result has the same text as the receiver.
Value concat(std::string_view text, const Args& args) {
    std::string out(text);
    for (const Value& v : args) value_append_string(out, v);
    return Value::string(out);
}

// Pieces such as repeat and pad know neither the VM nor the position of the call, so they answer a
// plain error text. Here that text becomes a runtime error at `pc`, or the finished value is
// passed on. `result` is taken by value so that either content can be moved out.
CallResult checked(Vm& vm, Result<Value> result, std::uint64_t pc) {
    if (!result) return fail(vm.runtime_error(std::move(result).error(), pc));
    return std::move(result).value();
}

}  // namespace

namespace {

// The order of these names carries no meaning, as they are only compared and switched on. Unknown
// marks a name that is no String method.
enum class StringMethod : std::uint8_t {
    Unknown, Len, Trim, Slice, Match, Split, Concat, Repeat, Substr, Search, CharAt, Replace, PadEnd, TrimEnd,
    Contains, IndexOf, EndsWith, ToNumber, ToString, PadStart, TrimStart, ParseJson, StartsWith, ReplaceAll,
    CharCodeAt, ToLowercase, ToUppercase, LastIndexOf, ParseRadixInt, ParseRadixStr,
};

// Buckets by length keep the lookup to a few short compares.
StringMethod lookup(std::string_view name) noexcept {
    using M = StringMethod;
    // A name is compared only within the bucket of its exact length, so a new one must be counted
    // first: "replace_all" has 11 characters and belongs under case 11. The last compare of a
    // bucket also supplies Unknown.
    switch (name.size()) {
        case 3: return name == "len" ? M::Len : M::Unknown;
        case 4: return name == "trim" ? M::Trim : M::Unknown;
        case 5:
            if (name == "slice") return M::Slice;
            if (name == "match") return M::Match;
            return name == "split" ? M::Split : M::Unknown;
        case 6:
            if (name == "concat") return M::Concat;
            if (name == "repeat") return M::Repeat;
            if (name == "substr") return M::Substr;
            return name == "search" ? M::Search : M::Unknown;
        case 7:
            if (name == "char_at") return M::CharAt;
            if (name == "replace") return M::Replace;
            return name == "pad_end" ? M::PadEnd : M::Unknown;
        case 8:
            if (name == "trim_end") return M::TrimEnd;
            if (name == "contains") return M::Contains;
            return name == "index_of" ? M::IndexOf : M::Unknown;
        case 9:
            if (name == "ends_with") return M::EndsWith;
            if (name == "to_number") return M::ToNumber;
            if (name == "to_string") return M::ToString;
            return name == "pad_start" ? M::PadStart : M::Unknown;
        case 10:
            if (name == "trim_start") return M::TrimStart;
            return name == "parse_json" ? M::ParseJson : M::Unknown;
        case 11:
            if (name == "starts_with") return M::StartsWith;
            return name == "replace_all" ? M::ReplaceAll : M::Unknown;
        case 12:
            if (name == "char_code_at") return M::CharCodeAt;
            if (name == "to_lowercase") return M::ToLowercase;
            return name == "to_uppercase" ? M::ToUppercase : M::Unknown;
        case 13: return name == "last_index_of" ? M::LastIndexOf : M::Unknown;
        case 15:
            if (name == "parse_radix_int") return M::ParseRadixInt;
            return name == "parse_radix_str" ? M::ParseRadixStr : M::Unknown;
        default: return M::Unknown;
    }
}

}  // namespace

// Uses the same lookup as string_method, so a name added there is known to both at once.
bool string_has_method(std::string_view name) noexcept { return lookup(name) != StringMethod::Unknown; }

// Picks the piece for the name and passes it either the whole receiver or just its text. Several
// names share one piece and differ only in a flag, so a change to such a piece affects each of
// them.
CallResult string_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                         std::vector<Value>& args, std::uint64_t pc) {
    using M = StringMethod;
    // Borrowed from the receiver, not copied, so it is valid only while the receiver's text lives.
    const std::string_view text = receiver.text();
    switch (lookup(name)) {
        // Counts characters, not bytes: "é" takes two bytes in UTF-8 but has length 1.
        case M::Len: return Value::integer(static_cast<std::int64_t>(receiver.text_object().char_count()));
        // The two flags choose the start and the end; trim_start and trim_end each set just one of
        // them.
        case M::Trim: return trim(receiver, true, true);
        case M::Slice: return slice(receiver, args);
        case M::Match: return match(text, args);
        case M::Split: return split(text, args);
        case M::Concat: return concat(text, args);
        // repeat and pad can fail, so their results have to go through `checked` before they can
        // be answered.
        case M::Repeat: return checked(vm, repeat(receiver, args), pc);
        case M::Substr: return substr(receiver, args);
        case M::Search: return search(text, args);
        // The last flag is what separates char_at from char_code_at, which passes true.
        case M::CharAt: return char_at(receiver, args, false);
        // The one piece that is given the calling chunk. It takes the VM and `pc` itself and its
        // answer is returned directly, without `checked`.
        case M::Replace: return string_replace_call(vm, calling_chunk, receiver, args, pc);
        case M::PadEnd: return checked(vm, pad(receiver, args, false), pc);
        case M::TrimEnd: return trim(receiver, false, true);
        case M::Contains: return has_text(text, args, Affix::Anywhere);
        // The last flag is false here for index_of and true for last_index_of.
        case M::IndexOf: return index_of(text, args, false);
        case M::EndsWith: return has_text(text, args, Affix::End);
        case M::ToNumber: return value_to_number(receiver);
        // The receiver is already a String, so it is answered as it is and no new text is built.
        case M::ToString: return receiver;
        case M::PadStart: return checked(vm, pad(receiver, args, true), pc);
        case M::TrimStart: return trim(receiver, true, false);
        case M::ParseJson: return parse_json(text);
        case M::StartsWith: return has_text(text, args, Affix::Start);
        case M::ReplaceAll: return replace_all(receiver, args);
        case M::CharCodeAt: return char_at(receiver, args, true);
        case M::ToLowercase: return to_lowercase(receiver);
        case M::ToUppercase: return to_uppercase(receiver);
        case M::LastIndexOf: return index_of(text, args, true);
        case M::ParseRadixInt: return parse_radix_int(text, args);
        case M::ParseRadixStr: return parse_radix_str(text, args);
        // Unknown names leave the switch and reach the Empty below. Without a default label, a
        // compiler can warn when a new enumerator has no case.
        case M::Unknown: break;
    }
    return Value::empty();
}

}  // namespace qv
