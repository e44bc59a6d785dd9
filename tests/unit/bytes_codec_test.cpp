// The byte-string readers: hexadecimal, the four Base64 variants with their
// exact faults, the variant names, and the `bytes` built-in's modes.
#include <gtest/gtest.h>

#include "lang/chunk.h"
#include "libs/bytes/bytes_support.h"
#include "value_test_support.h"
#include "vm/vm.h"

namespace qv {
namespace {

using namespace test_values;

// Checks the readers that turn hexadecimal and Base64 text into bytes, then the bytes built-in,
// called through a Vm. hex_or_error flattens a Result to one string, lowercase hex on success or
// the message behind "error: ", so a table can hold good and bad inputs in one column. The Base64
// variant comes from an optional mode value, whose mapping has a test of its own. The last test
// passes modes as script arguments or as a key of an object.
std::string hex_or_error(const Result<std::vector<std::uint8_t>>& r) {
    return r ? bytes_to_hex(r.value(), "") : "error: " + r.error();
}

TEST(BytesFromHex, DigitsSeparatorsAndFaults) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // Colon, hyphen, space, comma and underscore may separate digits, but a semicolon may not, and
    // a 0x prefix is not skipped: its x is the fault. The message quotes the whole character, so é
    // appears with both its UTF-8 bytes.
    const Case cases[] = {
        {"0A:0b-0C 0d,0e_0F", "0a0b0c0d0e0f"},
        {"", ""},
        {" \t\n", ""},
        {"ff\u00a0\u2003ee", "ffee"},  // Unicode white space counts
        {"abc", "error: bytes: hex length must be even"},
        {"0x12", "error: bytes: invalid hex character `x`"},
        {"g1", "error: bytes: invalid hex character `g`"},
        {"abg", "error: bytes: invalid hex character `g`"},  // before the odd count
        {"a\u00e9", "error: bytes: invalid hex character `\u00e9`"},
        {"a;b", "error: bytes: invalid hex character `;`"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_or_error(bytes_from_hex(c.text)), c.expected) << c.text;
}

TEST(BytesFromBase64, VariantsAndTheirFaults) {
    struct Case {
        std::string_view text;
        const char* mode;  // a mode text, or null for none
        std::string expected;
    };
    const std::string prefix = "error: bytes: base64 decoding failed: ";
    // Offsets count from 0 and a symbol is shown as its byte value, so the _ in ab_c is symbol 95
    // at offset 2. In SGk= the values 18, 6 and 36 make 18 bits, of which the first 16 are 48 69
    // and the last two must be zero. B has value 1, so AAB= leaves a set bit there and is refused.
    const Case cases[] = {
        {"SGk=", nullptr, "4869"},
        {"SGk", "standard_no_pad", "4869"},
        {"SGk", "no_pad", "4869"},
        {"SGk", nullptr, prefix + "Invalid padding"},
        {"SGk=", "no_pad", prefix + "Invalid padding"},
        {"-_8=", "url_safe", "fbff"},
        {"-_8", "url_safe_no_pad", "fbff"},
        {"+/8=", nullptr, "fbff"},
        {"+/8=", "url_safe", prefix + "Invalid symbol 43, offset 0."},
        {"+/8", "url_safe_no_pad", prefix + "Invalid symbol 43, offset 0."},
        {"-_8=", nullptr, prefix + "Invalid symbol 45, offset 0."},
        {"ab_c", "no_pad", prefix + "Invalid symbol 95, offset 2."},
        {"", nullptr, ""},
        {"", "url_safe_no_pad", ""},
        // Line breaks and spaces are symbols like any other wrong one.
        {"SGk=\n", nullptr, prefix + "Invalid symbol 10, offset 4."},
        {"SG\nk", nullptr, prefix + "Invalid symbol 10, offset 2."},
        {"SG k", "no_pad", prefix + "Invalid symbol 32, offset 2."},
        {"A", "no_pad", prefix + "Invalid input length: 1"},
        {"AAAAA", nullptr, prefix + "Invalid input length: 5"},
        // Padding inside a quad, or too early in the last one.
        {"AAA==", nullptr, prefix + "Invalid symbol 61, offset 3."},
        {"AA=A", nullptr, prefix + "Invalid symbol 61, offset 2."},
        {"=", nullptr, prefix + "Invalid symbol 61, offset 0."},
        {"AAAA=", nullptr, prefix + "Invalid symbol 61, offset 4."},
        {"AAAAA===", nullptr, prefix + "Invalid symbol 61, offset 5."},
        // Bits of the last symbol beyond the last byte.
        {"AB==", nullptr, prefix + "Invalid last symbol 66, offset 1."},
        {"AAB=", nullptr, prefix + "Invalid last symbol 66, offset 2."},
        {"AAB", "no_pad", prefix + "Invalid last symbol 66, offset 2."},
        {"AAAAAAAAAB==", nullptr, prefix + "Invalid last symbol 66, offset 9."},
    };
    for (const Case& c : cases) {
        // The Value is a local so that its address stays valid during the call; a row without a
        // mode passes a null pointer, not a null Value.
        const Value mode = c.mode ? S(c.mode) : Value();
        EXPECT_EQ(hex_or_error(bytes_from_base64(c.text, c.mode ? &mode : nullptr)), c.expected)
            << c.text << " " << (c.mode ? c.mode : "");
    }
    EXPECT_EQ(hex_or_error(bytes_from_base64_named("-_8=", "url_safe")), "fbff");
    EXPECT_EQ(hex_or_error(bytes_from_base64_named("+/8=", std::nullopt)), "fbff");
}

TEST(BytesFromBase64, LimitIsCheckedOnTheDecodedLength) {
    const std::string at_limit = base64_encode(std::string(kBytesLimitDefault, 'a'), Base64Variant::Standard);
    auto ok = bytes_from_base64(at_limit, nullptr);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), kBytesLimitDefault);
    // Both inputs encode to 22369624 characters, since 16777216 and 16777217 bytes each need
    // 5592406 groups of three. They differ in padding, two signs against one, so a check on the
    // text length alone could not tell them apart.
    const std::string over = base64_encode(std::string(kBytesLimitDefault + 1, 'a'), Base64Variant::Standard);
    EXPECT_EQ(hex_or_error(bytes_from_base64(over, nullptr)),
              "error: bytes: byte length 16777217 exceeds QV_BYTES_LIMIT 16777216");
}

TEST(Base64VariantSelect, NamesAndNumbers) {
    struct Case {
        Value mode;
        Base64Variant expected;
    };
    // A mode outside the known names and numbers selects Standard without an error, and names must
    // match in case. Numbers lose their fraction, so 3.9 acts as 3 and gives UrlSafeNoPad, and
    // true acts as 1.
    const std::vector<Case> cases = {
        {S("standard_no_pad"), Base64Variant::StandardNoPad},
        {S("no_pad"), Base64Variant::StandardNoPad},
        {S("url_safe"), Base64Variant::UrlSafe},
        {S("url_safe_no_pad"), Base64Variant::UrlSafeNoPad},
        {S("URL_SAFE"), Base64Variant::Standard},
        {S("standard"), Base64Variant::Standard},
        {S(""), Base64Variant::Standard},
        {S("2"), Base64Variant::Standard},  // texts are names, never numbers
        {I(1), Base64Variant::StandardNoPad},
        {I(2), Base64Variant::UrlSafe},
        {Value::number(3.9), Base64Variant::UrlSafeNoPad},
        {Value::boolean(true), Base64Variant::StandardNoPad},
        {I(7), Base64Variant::Standard},
        {Value::null(), Base64Variant::Standard},
    };
    for (const Case& c : cases) EXPECT_EQ(base64_variant_select(&c.mode), c.expected) << value_to_string(c.mode);
    EXPECT_EQ(base64_variant_select(nullptr), Base64Variant::Standard);
    // The bits of fb ff split into 62, 63 and 60. The first two are + and / in the standard
    // alphabet but - and _ in the URL one, so these bytes tell the alphabets apart.
    const std::vector<std::uint8_t> fb = {0xfb, 0xff};
    const Value url = S("url_safe_no_pad");
    EXPECT_EQ(bytes_to_base64(fb, &url), "-_8");
    EXPECT_EQ(bytes_to_base64(fb, nullptr), "+/8=");
}

TEST(BytesBuiltin, DataAndModes) {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    // Takes the arguments by value, so moving them into the built-in does not disturb the table
    // row.
    auto call = [&](std::vector<Value> args) {
        auto r = vm.call_builtin(*chunk, "bytes", std::move(args), 0);
        if (!r) return "error: " + r.error().message;
        EXPECT_TRUE(r->is_bytes());
        return value_to_string(*r);
    };
    auto object = [](std::vector<std::pair<std::string_view, Value>> entries) {
        ObjectMap map;
        for (auto& [key, value] : entries) map.set(key, std::move(value));
        return value_object_from_map(std::move(map));
    };
    struct Case {
        std::vector<Value> args;
        std::string expected;
    };
    // A lone number is read as its text, so 65 gives the digits 6 and 5 as 36 35, while numbers in
    // an array are byte values and 256 is refused. In an object the key's rank decides, not its
    // position: base64 is set first, yet hex wins.
    const std::vector<Case> cases = {
        {{}, ""},
        {{S("abc")}, "616263"},
        {{A({I(1), I(2)})}, "0102"},
        {{A({I(1), I(256)})}, "error: bytes: invalid byte `256`"},
        {{I(65)}, "3635"},
        {{Value::null()}, ""},
        {{S("0a:ff"), S("hex")}, "0aff"},
        {{S("SGk="), S("base64")}, "4869"},
        {{S("-_8="), S("base64_url")}, "fbff"},
        {{S("+/8="), S("base64_url")}, "error: bytes: base64 decoding failed: Invalid symbol 43, offset 0."},
        {{S("hé"), S("utf8")}, "68c3a9"},
        {{I(65), S("text")}, "3635"},
        {{A({I(1), I(2)}), S("hex")}, "error: bytes: unsupported mode `hex`"},
        {{S("abc"), S("zip")}, "error: bytes: unsupported mode `zip`"},
        {{S("abc"), I(1)}, "error: bytes: unsupported mode `1`"},
        {{S("abc"), S("")}, "616263"},
        // An object names its encoding; the first key of hex, base64, text, data wins.
        {{object({{"base64", S("AAA=")}, {"hex", S("0102")}})}, "0102"},
        {{object({{"base64", S("-_8"), }, {"mode", S("url_safe_no_pad")}})}, "fbff"},
        {{object({{"base64", S("-_8")}, {"mode", I(3)}})}, "fbff"},
        {{object({{"text", I(12)}, {"data", A({I(9)})}})}, "3132"},
        {{object({{"data", A({I(9)})}})}, "09"},
        {{object({{"other", S("x")}})}, ""},
        {{object({{"hex", S("zz")}})}, "error: bytes: invalid hex character `z`"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const Value& a : c.args) shown += value_to_json(a) + " ";
        EXPECT_EQ(call(c.args), c.expected) << shown;
    }
}

}  // namespace
}  // namespace qv
