// The pieces of the String method family, shared by its source files
// (methods_string*.cpp). Each takes the receiver (a String value) and the
// call's arguments and answers the method's value; the few that can fail
// answer an error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv::string_methods {

using Args = std::vector<Value>;

// Largest text `repeat`, `pad_start` and `pad_end` build, in bytes.
inline constexpr std::size_t kMaxBuiltText = std::size_t{1} << 30;

// Argument i, or null when the call has fewer.
inline const Value* arg(const Args& args, std::size_t i) { return i < args.size() ? &args[i] : nullptr; }
// Display text of argument i (the empty text when it is missing), borrowed
// from a String argument rather than copied.
class ArgText {
public:
    ArgText(const Args& args, std::size_t i) {
        if (i >= args.size()) return;
        if (args[i].is_string()) {
            view_ = args[i].text();
        } else {
            owned_ = value_to_string(args[i]);
            view_ = owned_;
        }
    }
    ArgText(const ArgText&) = delete;
    ArgText& operator=(const ArgText&) = delete;
    std::string_view view() const noexcept { return view_; }
    operator std::string_view() const noexcept { return view_; }

private:
    std::string owned_;
    std::string_view view_;
};
// An integer argument; `fallback` when it is missing.
inline std::int64_t arg_int(const Args& args, std::size_t i, std::int64_t fallback) {
    return i < args.size() ? value_to_int_lossy(args[i]) : fallback;
}

// methods_string_text.cpp: white space, case and character ranges.
Value trim(const Value& receiver, bool start, bool end);
Value to_lowercase(const Value& receiver);
Value to_uppercase(const Value& receiver);
Value char_at(const Value& receiver, const Args& args, bool code);
Value slice(const Value& receiver, const Args& args);
Value substr(const Value& receiver, const Args& args);
Result<Value> pad(const Value& receiver, const Args& args, bool at_start);
Result<Value> repeat(const Value& receiver, const Args& args);

// methods_string_parse.cpp: numbers, byte words and JSON read from the text.
Value parse_radix_int(std::string_view text, const Args& args);
Value parse_radix_str(std::string_view text, const Args& args);
Value parse_json(std::string_view text);

// methods_string_search.cpp: occurrences of a text or a regular expression.
Value index_of(std::string_view text, const Args& args, bool last);
Value search(std::string_view text, const Args& args);
Value match(std::string_view text, const Args& args);
Value split(std::string_view text, const Args& args);
Value replace_all(const Value& receiver, const Args& args);

}  // namespace qv::string_methods
