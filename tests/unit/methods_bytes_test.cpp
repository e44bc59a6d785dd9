// Byte-string and base64 methods, called through the dispatcher with values
// built directly, and the byte conversions under the length limit.
#include <gtest/gtest.h>

#include "lang/chunk.h"
#include "libs/bytes/bytes_support.h"
#include "value_test_support.h"
#include "vm/vm.h"

namespace qv {
namespace {

using namespace test_values;

// Checks the methods of byte-string and base64 values, the byte length limit and the conversion of
// values into bytes. Method tests create their own MethodCaller, send a receiver and arguments
// through the VM's dispatcher, and mostly compare one string holding either the type name and
// display text or the error message. Where identity or size matters they take the raw result from
// call() instead. The limit and conversion tests mostly call the support functions directly.
Value B(std::vector<std::uint8_t> bytes) { return value_bytes_from(std::move(bytes)); }
Value N() { return Value::null(); }

// Keeps the VM and the chunk that call_method needs alive together for the length of one test.
struct MethodCaller {
    Vm vm;
    Ref<Chunk> chunk = chunk_new();
    CallResult call(const Value& receiver, std::string_view name, std::vector<Value> args = {}) {
        return vm.call_method(*chunk, receiver, name, false, std::move(args), 0);
    }
    // The display text of a successful call, or "error: " and the message.
    std::string text(const Value& receiver, std::string_view name, std::vector<Value> args = {}) {
        auto r = call(receiver, name, std::move(args));
        if (!r) {
            // These methods must fail with a plain message, not a thrown value. The check is
            // non-fatal, so the message is still returned and compared.
            EXPECT_FALSE(r.error().thrown_value.has_value()) << name;
            return "error: " + r.error().message;
        }
        return std::string(value_type_name(*r)) + " " + value_to_string(*r);
    }
};

TEST(BytesMethods, ReadTheBytes) {
    MethodCaller m;
    const Value b = B({1, 2, 3});
    struct Case {
        std::string_view name;
        std::vector<Value> args;
        std::string expected;
    };
    // Negative positions count from the end: get(-1) reads index 2, and get(-4) falls before the
    // start and gives Empty. A slice excludes its end and is clamped to the data, so (-10, 10)
    // becomes 0..3, (0, -1) becomes 0..2, and a start past the end gives no bytes.
    const std::vector<Case> cases = {
        {"len", {}, "Int 3"},
        {"is_empty", {}, "Bool false"},
        {"get", {}, "Int 1"},
        {"get", {I(-1)}, "Int 3"},
        {"get", {I(-3)}, "Int 1"},
        {"get", {I(-4)}, "Empty "},
        {"get", {I(3)}, "Empty "},
        {"get", {S("2")}, "Int 3"},
        {"slice", {}, "Bytes 010203"},
        {"slice", {I(-2)}, "Bytes 0203"},
        {"slice", {I(1), I(2)}, "Bytes 02"},
        {"slice", {I(-10), I(10)}, "Bytes 010203"},
        {"slice", {I(2), I(1)}, "Bytes "},
        {"slice", {I(0), I(-1)}, "Bytes 0102"},
        {"to_array", {}, "Array [1,2,3]"},
        {"to_hex", {}, "String 010203"},
        {"to_hex", {S(":")}, "String 01:02:03"},
        {"to_string", {S(", ")}, "String 01, 02, 03"},
        {"to_hex", {N()}, "String 01null02null03"},  // the separator is any value's display text
        {"to_text", {}, "String \x01\x02\x03"},
    };
    for (const auto& c : cases) {
        // The cases are const, so the arguments are copied to have a vector that can be moved
        // from.
        std::vector<Value> args = c.args;
        EXPECT_EQ(m.text(b, c.name, std::move(args)), c.expected) << c.name;
    }
    EXPECT_EQ(m.text(B({}), "is_empty"), "Bool true");
    // With no argument get reads index 0, which an empty byte string does not have.
    EXPECT_EQ(m.text(B({}), "get"), "Empty ");
    EXPECT_EQ(m.text(B({}), "to_hex", {S(":")}), "String ");
}

TEST(BytesMethods, TextAndBase64Forms) {
    MethodCaller m;
    EXPECT_EQ(m.text(B({0x48, 0x69}), "to_text"), "String Hi");
    // 0xFF never occurs in UTF-8. Bytes that are not valid text give Null rather than an error.
    EXPECT_EQ(m.text(B({0xFF}), "to_text"), "Null null");
    EXPECT_EQ(m.text(B({0xED, 0xA0, 0x80}), "to_text"), "Null null");  // an encoded surrogate
    EXPECT_EQ(m.text(B({0xC0, 0x80}), "to_text"), "Null null");        // overlong
    EXPECT_EQ(m.text(B({0xF0, 0x9F, 0x98, 0x80}), "to_text"), "String \xF0\x9F\x98\x80");

    // FB FF splits into the six-bit groups 62, 63 and 60, so the output holds both characters that
    // differ between the alphabets, and two bytes also need one padding sign.
    const Value b = B({0xFB, 0xFF});
    EXPECT_EQ(m.text(b, "to_base64"), "String +/8=");
    // Mode 1 drops the padding, 2 uses the URL-safe alphabet and 3 does both. Other numbers such
    // as 9 act like the default, and the text "3" is read as a number.
    EXPECT_EQ(m.text(b, "to_base64", {I(1)}), "String +/8");
    EXPECT_EQ(m.text(b, "to_base64", {I(2)}), "String -_8=");
    EXPECT_EQ(m.text(b, "to_base64", {I(3)}), "String -_8");
    EXPECT_EQ(m.text(b, "to_base64", {S("3")}), "String -_8");
    EXPECT_EQ(m.text(b, "to_base64", {I(9)}), "String +/8=");
    EXPECT_EQ(m.text(B({}), "to_base64"), "String ");
}

TEST(BytesMethods, AppendMakesANewByteString) {
    MethodCaller m;
    const Value b = B({1, 2});
    EXPECT_EQ(m.text(b, "append", {B({3})}), "Bytes 010203");
    // Array elements become one byte each (72 is 0x48), whereas a bare Int is appended as its
    // decimal text.
    EXPECT_EQ(m.text(b, "append", {A({I(72), I(105)})}), "Bytes 01024869");
    EXPECT_EQ(m.text(b, "append", {S("Hi")}), "Bytes 01024869");
    EXPECT_EQ(m.text(b, "append", {I(65)}), "Bytes 01023635");  // the text "65"
    EXPECT_EQ(m.text(b, "append", {N()}), "Bytes 0102");
    // Receiver and argument are the same object here, and its bytes must be read in full for both
    // halves.
    EXPECT_EQ(m.text(b, "append", {b}), "Bytes 01020102");
    EXPECT_EQ(value_to_string(b), "0102");  // the receiver is unchanged

    // A missing argument is an error, unlike an explicit null, which appends nothing.
    EXPECT_EQ(m.text(b, "append"), "error: bytes.append: missing data");
    EXPECT_EQ(m.text(b, "append", {A({I(256)})}), "error: bytes.append: invalid byte `256`");
    EXPECT_EQ(m.text(b, "append", {A({I(-1)})}), "error: bytes.append: invalid byte `-1`");
}

TEST(BytesMethods, CloneSharesAndUnknownNamesFail) {
    MethodCaller m;
    const Value b = B({7});
    auto c = m.call(b, "clone");
    ASSERT_TRUE(c.ok());
    // Sharing one object is enough for a clone, because append builds a new byte string and leaves
    // its receiver alone.
    EXPECT_EQ(c->identity(), b.identity());
    EXPECT_EQ(m.text(b, "frobnicate"), "error: bytes value has no method `frobnicate`");
    EXPECT_EQ(m.text(b, ""), "error: bytes value has no method ``");
}

TEST(Base64Methods, EncodeDecodeAndText) {
    MethodCaller m;
    // A Base64 value just holds text: encode takes it as plain data, decode as encoded data. Here
    // "lo?" encodes to bG8/, which shows the alphabet, and the single ">" left over needs two
    // padding signs.
    const Value hello = Value::text_value(ValueKind::Base64, "hello?>");
    EXPECT_EQ(m.text(hello, "encode"), "String aGVsbG8/Pg==");
    EXPECT_EQ(m.text(hello, "encode", {I(1)}), "String aGVsbG8/Pg");
    EXPECT_EQ(m.text(hello, "encode", {I(2)}), "String aGVsbG8_Pg==");
    EXPECT_EQ(m.text(hello, "encode", {I(3)}), "String aGVsbG8_Pg");
    EXPECT_EQ(m.text(hello, "to_string"), "String hello?>");

    auto subject = [](std::string_view text) { return Value::text_value(ValueKind::Base64, text); };
    EXPECT_EQ(m.text(subject("aGVsbG8/Pg=="), "decode"), "String hello?>");
    EXPECT_EQ(m.text(subject("aGVsbG8_Pg"), "decode", {I(3)}), "String hello?>");
    EXPECT_EQ(m.text(subject(""), "decode"), "String ");
    EXPECT_EQ(m.text(subject("4pyT"), "decode"), "String \xE2\x9C\x93");

    // Failures carry the decoder's description after the fixed prefix.
    for (const auto& [text, mode] : std::vector<std::pair<std::string, std::int64_t>>{
             {"aGVsbG8", 0}, {"aGVsbG8=", 1}, {"aGVs bG8=", 0}, {"aGVsbG8_Pg==", 0}, {"aGVsbG8/Pg==", 2}}) {
        // Decoding is strict about the mode: absent padding in mode 0, padding in mode 1, a space,
        // and characters of the other alphabet all fail. Just the prefix is compared, as the rest
        // is the decoder's own wording.
        const std::string r = m.text(subject(text), "decode", {I(mode)});
        EXPECT_TRUE(r.starts_with("error: base64 decoding failed: ")) << text << " -> " << r;
    }
    // "/w==" is well-formed and decodes to the byte 0xFF, so this failure comes from the later
    // UTF-8 check and has its own message.
    EXPECT_EQ(m.text(subject("/w=="), "decode"), "error: base64 decoding result is not a legal UTF-8 string");
    EXPECT_EQ(m.text(hello, "frobnicate"), "error: base64 has no method `frobnicate`");
}

TEST(BytesLimit, SettingText) {
    struct Case {
        const char* raw;  // null: not set
        std::string expected;
    };
    // Surrounding spaces are ignored when the number is read, but the error quotes the raw text
    // with them. Negative and oversized numbers are reported as not being integers, while 0 and
    // 67108865 parse and then fail the range check.
    const Case cases[] = {
        {nullptr, "16777216"},
        {" 1024 ", "1024"},
        {"+1024", "1024"},
        {"67108864", "67108864"},
        {"1", "1"},
        {"0", "QV_BYTES_LIMIT must be between 1..=67108864, currently 0"},
        {"67108865", "QV_BYTES_LIMIT must be between 1..=67108864, currently 67108865"},
        {"-5", "QV_BYTES_LIMIT must be an integer, currently `-5`"},
        {" big ", "QV_BYTES_LIMIT must be an integer, currently ` big `"},
        {"", "QV_BYTES_LIMIT must be an integer, currently ``"},
        {"99999999999999999999999", "QV_BYTES_LIMIT must be an integer, currently `99999999999999999999999`"},
        {"\xFF", "failed to read QV_BYTES_LIMIT: environment variable was not valid unicode"},
    };
    for (const auto& c : cases) {
        std::string raw = c.raw ? c.raw : "";
        // A null pointer means unset and selects the default, whereas a pointer to an empty string
        // is a setting that fails to parse.
        auto r = bytes_limit_from_setting(c.raw ? &raw : nullptr);
        EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.expected) << (c.raw ? c.raw : "(unset)");
    }
}

// The test process runs without QV_BYTES_LIMIT set.
TEST(BytesLimit, CheckAtTheLimit) {
    // The expected texts below name the default limit, so a value set in the environment would
    // make them wrong.
    ASSERT_EQ(std::getenv("QV_BYTES_LIMIT"), nullptr);
    // The limit is inclusive: 16777216 bytes pass and one more fails.
    EXPECT_TRUE(bytes_check_limit(kBytesLimitDefault, "bytes").ok());
    auto over = bytes_check_limit(kBytesLimitDefault + 1, "bytes.append");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "bytes.append: byte length 16777217 exceeds QV_BYTES_LIMIT 16777216");

    EXPECT_TRUE(value_from_byte_vec(std::vector<std::uint8_t>(kBytesLimitDefault)).ok());
    auto big = value_from_byte_vec(std::vector<std::uint8_t>(kBytesLimitDefault + 1));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "bytes: byte length 16777217 exceeds QV_BYTES_LIMIT 16777216");
}

TEST(BytesLimit, AppendBeyondTheLimitFails) {
    MethodCaller m;
    const Value full = B(std::vector<std::uint8_t>(kBytesLimitDefault));
    EXPECT_EQ(m.text(full, "append", {B({1})}), "error: bytes.append: byte length 16777217 exceeds QV_BYTES_LIMIT 16777216");
    // Appending null adds no bytes, so a receiver already at the limit still succeeds.
    auto same = m.call(full, "append", {N()});
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->as_bytes().data.size(), kBytesLimitDefault);
}

TEST(ValueToByteVec, EachKind) {
    struct Case {
        Value value;
        std::string expected;  // hex, or the error text
    };
    // Inside an array each element is converted to a number: 1.9 is cut to 1, "7" gives 7, true
    // gives 1, and "x", null and a nested array give 0. Numbers outside 0..255 are errors. Outside
    // an array, an Int or an object gives the bytes of its display text, so 65 becomes 36 35 and
    // an empty object 7b 7d.
    const std::vector<Case> cases = {
        {A({I(72), I(105)}), "4869"},
        {A({I(256)}), "t: invalid byte `256`"},
        {A({I(-1)}), "t: invalid byte `-1`"},
        {A({Value::number(1.9)}), "01"},
        {A({S("7"), S("x"), N(), A({I(1)}), Value::boolean(true)}), "0700000001"},
        {N(), ""},
        {Value::empty(), ""},
        {I(65), "3635"},
        {S("Hi"), "4869"},
        {B({0, 255}), "00ff"},
        {Value::new_object(), "7b7d"},
    };
    for (const auto& c : cases) {
        auto r = value_to_byte_vec(c.value, "t");
        EXPECT_EQ(r ? bytes_to_hex(r->bytes(), "") : r.error(), c.expected) << value_to_string(c.value);
    }
    // Strings and byte strings are read in place.
    const Value s = S("abc");
    // The view points into the storage of s, so s has to stay alive while the view is used.
    auto view = value_to_byte_vec(s, "t");
    ASSERT_TRUE(view.ok());
    // The void pointers make this a comparison of addresses, not of contents.
    EXPECT_EQ(static_cast<const void*>(view->bytes().data()), static_cast<const void*>(s.text().data()));
}

}  // namespace
}  // namespace qv
