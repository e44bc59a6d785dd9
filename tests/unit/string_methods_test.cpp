/*
 * Checks the string side of the runtime at two levels: the UTF-8 helpers, text replacement and
 * JSON conversion are called directly, while String methods are reached by name through
 * string_method, mostly by way of call_string. Larger tests are tables of inputs and expected
 * results run through one loop, so a new case is usually a new row. Expected texts are spelled as
 * raw bytes, because the results must match byte for byte even where the input is not UTF-8. Vm
 * and chunk are made anew per call or test, so the tests share no state and may run in any order.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "lang/chunk.h"
#include "lang/compiler.h"
#include "vm/methods.h"
#include "vm/methods_string_json.h"
#include "vm/methods_string_utf8.h"
#include "vm/string_replace.h"

namespace qv {
namespace {

// "é" (2 bytes), "€" (3), "𝄞" (4), then bytes that start no well-formed
// sequence: a stray continuation, a lead cut short, an overlong "/", a
// surrogate half, a lead of a value past U+10FFFF.
constexpr std::string_view kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";

// The characters of kMixed start at bytes 0, 1, 3 and 6 and the text ends at byte 10. A character
// number at or past the count of 4 gives the end of the text rather than an error, so 4 and 99
// both yield 10.
TEST(StringUtf8, CountsOffsetsAndCodesOfCharacters) {
    EXPECT_EQ(utf8_char_count(kMixed), 4u);
    EXPECT_EQ(utf8_char_offset(kMixed, 0), 0u);
    EXPECT_EQ(utf8_char_offset(kMixed, 2), 3u);
    EXPECT_EQ(utf8_char_offset(kMixed, 3), 6u);
    EXPECT_EQ(utf8_char_offset(kMixed, 4), kMixed.size());
    EXPECT_EQ(utf8_char_offset(kMixed, 99), kMixed.size());
    // The end of a range is exclusive: characters 1 and 2 cover bytes 1 to 5. An end past the text
    // is cut to the text.
    EXPECT_EQ(utf8_char_range(kMixed, 1, 3), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(utf8_char_range(kMixed, 3, 99), "\xF0\x9D\x84\x9E");
    EXPECT_EQ(utf8_char_range(kMixed, 2, 2), "");
    // Here the position is a byte offset, not a character number: the euro sign is character 2 but
    // is read at 3.
    EXPECT_EQ(utf8_char_code(kMixed, 1), U'\u00E9');
    EXPECT_EQ(utf8_char_code(kMixed, 3), U'\u20AC');
    EXPECT_EQ(utf8_char_code(kMixed, 6), U'\U0001D11E');
    // Also in bytes: stepping back from 10 passes the three continuation bytes and lands on the
    // lead at 6.
    EXPECT_EQ(utf8_char_start_before(kMixed, kMixed.size()), 6u);
    EXPECT_EQ(utf8_char_start_before(kMixed, 3), 1u);
    EXPECT_EQ(utf8_char_start_before(kMixed, 1), 0u);
    // ASCII texts take the short way and agree with the general one.
    EXPECT_EQ(utf8_char_count("hello"), 5u);
    EXPECT_EQ(utf8_char_range("hello", 1, 3), "el");
    // A start past the end gives an empty text, as an empty range does.
    EXPECT_EQ(utf8_char_range("hello", 7, 9), "");
    // Seventeen bytes, and in the next text the first byte outside ASCII is at index 16, so a
    // check that stopped after sixteen bytes would fail here.
    EXPECT_TRUE(text_is_ascii("0123456789abcdef!"));
    EXPECT_FALSE(text_is_ascii("0123456789abcdef\xC3\xA9"));
}

TEST(StringUtf8, BytesOutsideWellFormedSequencesAreCharactersOfTheirOwn) {
    struct Case {
        std::string_view text;
        std::size_t count;
        char32_t first_code;
    };
    // A lead followed by its full number of continuation bytes is one character even if the value
    // is not allowed, so ED A0 80 counts 1. A lead cut short falls apart into single bytes, so E2
    // 82 z counts 3. Both report the code U+FFFD.
    const Case cases[] = {
        {"\x80z", 2, 0xFFFD},          // stray continuation byte
        {"\xC3", 1, 0xFFFD},           // lead at the end of the text
        {"\xE2\x82z", 3, 0xFFFD},      // lead cut short
        {"\xC0\xAF", 1, 0xFFFD},       // overlong "/": one character, no scalar value
        {"\xED\xA0\x80", 1, 0xFFFD},   // surrogate half
        {"\xF4\x90\x80\x80", 1, 0xFFFD},  // past U+10FFFF
        {"\xFF\xFE", 2, 0xFFFD},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the bytes, which keeps a failure message readable for text that is
        // not UTF-8.
        EXPECT_EQ(utf8_char_count(c.text), c.count) << testing::PrintToString(std::string(c.text));
        EXPECT_EQ(utf8_char_code(c.text, 0), c.first_code);
    }
    // Walking back over a stray continuation does not swallow the character before it.
    EXPECT_EQ(utf8_char_start_before("\xC3\xA9\xA9", 3), 2u);
    // From byte 2 the lead at 0 claims its continuation byte, so the step covers both.
    EXPECT_EQ(utf8_char_start_before("\xC3\xA9\xA9", 2), 0u);
    // With no lead in reach, each stray byte is a character and the step is a single byte.
    EXPECT_EQ(utf8_char_start_before("\x80\x80\x80\x80", 4), 3u);
}

// Runs a String method the way method dispatch does.
Value call_string(std::string_view text, std::string_view name, std::vector<Value> args = {}) {
    // Vm and chunk end with this call, while the returned Value lives on in the caller.
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    auto r = string_method(vm, *chunk, Value::string(text), name, args, 0);
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed call is recorded
    // here and the caller goes on with an empty Value.
    EXPECT_TRUE(r.ok()) << name;
    return r.ok() ? r.value() : Value::empty();
}

TEST(StringMethods, InvalidUtf8KeepsItsBytesAndCountsThemAsCharacters) {
    // The literal is split because a hex escape takes in all hex digits that follow: "\xFFa" would
    // be read as one escape. The four characters are FF, a, é and 80.
    const std::string_view text = "\xFF" "a\xC3\xA9" "\x80";
    EXPECT_EQ(call_string(text, "len").as_int(), 4);
    EXPECT_EQ(call_string(text, "char_at", {Value::integer(0)}).text(), "\xFF");
    // The code is U+FFFD although char_at above returns the original byte, so text cannot be
    // rebuilt from codes when it is not UTF-8.
    EXPECT_EQ(call_string(text, "char_code_at", {Value::integer(0)}).as_int(), 0xFFFD);
    EXPECT_EQ(call_string(text, "char_code_at", {Value::integer(2)}).as_int(), 0xE9);
    EXPECT_EQ(call_string(text, "slice", {Value::integer(1), Value::integer(3)}).text(), "a\xC3\xA9");
    // Case mapping changes the characters it knows and passes the rest through.
    EXPECT_EQ(call_string(text, "to_uppercase").text(), "\xFF" "A\xC3\x89" "\x80");
    EXPECT_EQ(call_string(" \xFF ", "trim").text(), "\xFF");
    EXPECT_EQ(call_string("\xE2\x80\xA8x\xC2\xA0", "trim").text(), "x");  // U+2028, U+00A0
}

TEST(StringMethods, RadixIntegersCoverTheSigned64BitRangeExactly) {
    struct Case {
        std::string_view text;
        std::int64_t radix;
        std::optional<std::int64_t> value;
    };
    // A missing value means the method returns null. That is no error: call_string would report
    // one. Accepted radixes run from 2 to 36, with 1 and 37 as the refused neighbours, and one bad
    // digit, such as 2 in base 2, refuses the whole text.
    const Case cases[] = {
        {"9223372036854775807", 10, INT64_MAX},
        {"-9223372036854775808", 10, INT64_MIN},
        {"9223372036854775808", 10, std::nullopt},
        {"-9223372036854775809", 10, std::nullopt},
        {"7FFFFFFFFFFFFFFF", 16, INT64_MAX},
        {"+z", 36, 35},
        {"-101", 2, -5},
        {"102", 2, std::nullopt},
        {"", 10, std::nullopt},
        {"-", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"10", 1, std::nullopt},
        {"10", 37, std::nullopt},
        // Only the low 32 bits of the radix count: 2^32 + 16 is 16.
        {"ff", (std::int64_t{1} << 32) + 16, 255},
    };
    for (const auto& c : cases) {
        Value v = call_string(c.text, "parse_radix_int", {Value::integer(c.radix)});
        if (c.value) {
            // Stops the test before as_int is called on something that is no integer.
            ASSERT_TRUE(v.is_int()) << c.text;
            EXPECT_EQ(v.as_int(), *c.value) << c.text;
        } else {
            EXPECT_TRUE(v.is_null()) << c.text;
        }
    }
    EXPECT_TRUE(call_string("41 ff", "parse_radix_str", {Value::integer(16)}).is_null());  // 0xFF is no UTF-8
    // Hex 41 and 42 are the bytes A and B. The part zz is no number and hex 300 is 768, too large
    // for a byte; both are skipped without failing the call.
    EXPECT_EQ(call_string("41 zz 42 300", "parse_radix_str", {Value::integer(16)}).text(), "AB");
    EXPECT_TRUE(call_string("41", "parse_radix_str", {Value::integer(40)}).is_null());
}

TEST(StringMethods, HugeResultsFailInsteadOfExhaustingMemory) {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    std::vector<Value> args{Value::integer(INT64_MAX)};
    // Called directly because call_string expects success. The result would have 2 * (2^63 - 1)
    // bytes, more than a signed 64-bit length can hold, so the refusal has to come before the text
    // is built.
    auto r = string_method(vm, *chunk, Value::string("ab"), "repeat", args, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "string.repeat: result text exceeds the limit of 1073741824 bytes");
    args = {Value::integer(INT64_MAX), Value::string("xy")};
    r = string_method(vm, *chunk, Value::string("ab"), "pad_end", args, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "string.pad_end: result text exceeds the limit of 1073741824 bytes");
}

TEST(StringReplace, DollarReferencesExpandAgainstTheGroups) {
    struct Case {
        const char* pattern;
        const char* replacement;
        const char* subject;
        const char* result;
    };
    // An unbraced name runs as far as it can, and braces end it early. A reference to an unknown
    // or unused group expands to nothing, while a dollar that starts no reference is kept. $0 is
    // the whole match.
    const Case cases[] = {
        {"(\\w)-", "$1$1", "a-b-c", "aab-c"},
        {"(?P<x>\\d)", "<$x>", "a1", "a<1>"},
        {"(?P<x>\\d)", "<${x}z>", "a1", "a<1z>"},
        {"(?P<x>\\d)", "<$xz>", "a1", "a<>"},      // the longest name is "xz": no such group
        {"(\\d)", "$1a", "1", ""},                 // "1a" is a name, not group 1
        {"(\\d)", "${1}a", "1", "1a"},
        {"(\\d)", "$$1", "1", "$1"},
        {"(\\d)", "$9", "1", ""},                  // no group 9
        {"(\\d)", "$ $-${", "1", "$ $-${"},         // no reference: the dollar stays
        {"(\\d)", "cost $", "1", "cost $"},
        {"(a)|(b)", "[$2]", "a", "[]"},             // group 2 did not take part
        {"\\d", "$0$0", "x7", "x77"},
        {"(\\d)", "${01}", "5", "5"},
    };
    for (const auto& c : cases) {
        re2::RE2 re(c.pattern);
        ASSERT_TRUE(re.ok()) << c.pattern;
        // The false replaces the first match alone: "a-b-c" becomes "aab-c", where replacing all
        // matches would give "aabbc".
        Value out = regex_replace_text(Value::string(c.subject), re, c.replacement, false);
        EXPECT_EQ(out.text(), c.result) << c.pattern << " / " << c.replacement;
    }
}

TEST(StringReplace, EmptyMatchesStepOneCharacterAndKeepEveryByte) {
    re2::RE2 stars("a*");
    // Traced: an empty match at 0 gives X, b is copied, "aa" gives X, and the empty match at the
    // end gives the last X. An empty match directly after a non-empty one therefore counts.
    EXPECT_EQ(regex_replace_text(Value::string("baa"), stars, "X", true).text(), "XbXX");
    EXPECT_EQ(regex_replace_text(Value::string(""), stars, "X", true).text(), "X");
    re2::RE2 empty("");
    // Matches fall at bytes 0, 1 and 3. Stepping by bytes would also match at 2 and split the é.
    EXPECT_EQ(regex_replace_text(Value::string("h\xC3\xA9"), empty, "-", true).text(), "-h-\xC3\xA9-");
    EXPECT_EQ(plain_replace_text(Value::string("h\xC3\xA9"), "", "-", true).text(), "-h-\xC3\xA9-");
    EXPECT_EQ(plain_replace_text(Value::string("aaa"), "a", "b", false).text(), "baa");
    // Matches are taken from the left and do not overlap: the first two letters become b and the
    // third is left over.
    EXPECT_EQ(plain_replace_text(Value::string("aaa"), "aa", "b", true).text(), "ba");
}

TEST(StringJson, DocumentsBecomeValuesWithSortedKeys) {
    struct Case {
        const char* text;
        const char* json;  // null: not a JSON document
    };
    // For a repeated key the last value wins, so b is 3. Trailing text, comments, trailing commas
    // and bytes that are not UTF-8 make the document invalid as a whole.
    const Case cases[] = {
        {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        {" [1, -7, 1.0, 1e2, \"x\\u00e9\", true, null, {}] ", "[1,-7,1,100,\"x\xC3\xA9\",true,null,{}]"},
        {"9223372036854775807", "9223372036854775807"},
        {"0.1", "0.1"},
        {"[1,2", nullptr},
        {"[1,]", nullptr},
        {"1 2", nullptr},
        {"", nullptr},
        {"// c\n1", nullptr},
        {"\"\xFF\"", nullptr},
    };
    for (const auto& c : cases) {
        auto v = json_text_to_value(c.text);
        // A refused document is an empty optional, so there is no value to compare.
        if (!c.json) {
            EXPECT_FALSE(v.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(value_to_json(*v), c.json) << c.text;
    }
    // Kinds: integers beyond the signed range are Floats, 1.0 stays a Float.
    EXPECT_TRUE(json_text_to_value("9223372036854775808")->is_float());
    // One below the lowest signed 64-bit integer.
    EXPECT_TRUE(json_text_to_value("-9223372036854775809")->is_float());
    EXPECT_TRUE(json_text_to_value("1.0")->is_float());
    EXPECT_TRUE(json_text_to_value("-7")->is_int());
    // This lies just under the smallest normal double, where decimal conversion is easily off by
    // one step. The compiler's reading of the same literal is the measure.
    EXPECT_EQ(json_text_to_value("2.2250738585072011e-308")->as_float(), 2.2250738585072011e-308);
}

TEST(StringJson, NestingStopsAtTheDepthLimit) {
    // A depth of 2 gives "[[]]".
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json_text_to_value(nested(kJsonMaxDepth)).has_value());
    EXPECT_FALSE(json_text_to_value(nested(kJsonMaxDepth + 1)).has_value());
    // Far past the limit the answer must still be an empty optional; recursion without a bound
    // could run out of stack here.
    EXPECT_FALSE(json_text_to_value(nested(1'000'000)).has_value());
}

}  // namespace
}  // namespace qv
