// QvValueBinary: round trips of every kind, the envelopes, each limit at
// and past its bound, and every refusal's text.
#include "extensions/codec/value_binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The total is 16 MiB. The narrower bounds that the tests below meet, such as 4,194,304 bytes for
// a string, 65,536 items and depth 64, apply beside it.
const ValueBinaryLimits kLimits = ValueBinaryLimits::with_total(16'777'216);

Value text(std::string_view s) { return Value::string(s); }
Value array_of(std::vector<Value> items) { return Value::array(make_ref<ArrayObject>(std::move(items))); }
Value bytes_of(std::vector<std::uint8_t> b) { return Value::bytes(make_ref<BytesObject>(std::move(b))); }
// The numbers are passed in the order in which the format writes them: module, type id, object id.
// The type name comes first here but last in the bytes.
Value handle(std::string_view type, std::uint64_t module, std::uint32_t type_id, std::uint64_t object) {
    return Value::extension_object(make_ref<ExtensionObjectHandle>(StringObject::make(type), module, type_id, object));
}

// Folds success into a fixed text, so that accepted and refused values can both be checked by
// comparing one string.
std::string encode_error(const Value& v, const ValueBinaryLimits& limits = kLimits) {
    auto e = encode_value_binary(v, limits);
    return e ? "(encoded)" : e.error();
}

// Keeps three outcomes apart: data the decoder refuses, a well-formed envelope that carries an
// extension's error, and a decoded value. The prefix prevents a carried error from passing for a
// refusal.
std::string decode_error(const Bytes& b, const ValueBinaryLimits& limits = kLimits) {
    auto d = decode_call_result(b, limits);
    if (!d) return d.error();
    return d->is_error ? "extension error: " + d->error : "(decoded)";
}

// The encoder writes a bare value, whereas decode_call_result expects an envelope, so the success
// marker 0x00 is put in front before reading back.
Value round_trip(const Value& v) {
    auto e = encode_value_binary(v, kLimits);
    EXPECT_TRUE(e) << e.error();
    Bytes envelope{0x00};
    envelope.insert(envelope.end(), e->begin(), e->end());
    auto d = decode_call_result(envelope, kLimits);
    EXPECT_TRUE(d) << d.error();
    EXPECT_FALSE(d->is_error);
    return d->value;
}

// Nested arrays `levels` deep around `inner`.
Value nested(std::size_t levels, Value inner) {
    // Each pass moves the previous value into a new one-item array, so zero levels return `inner`
    // itself.
    for (std::size_t i = 0; i < levels; ++i) inner = array_of({std::move(inner)});
    return inner;
}

TEST(ValueBinary, EveryKindIsWrittenAsTheFormatSays) {
    struct Case {
        Value value;
        Bytes bytes;
    };
    Value obj = Value::new_object();
    // "b" is set before "a" so that the expected bytes show fields written in insertion order, not
    // sorted.
    obj.as_object().map.set(std::string_view("b"), Value::boolean(true));
    obj.as_object().map.set(std::string_view("a"), Value::null());
    // A tag byte comes first, and numbers follow with the low byte first: -2 is FE and seven FF,
    // and 1.0, whose bits are 3FF0000000000000, ends in F0 3F. Lengths and counts take four bytes.
    // A string's length counts bytes, so "h" plus a two-byte letter gives 3. Field names have a
    // length but no tag, because nothing but a string can stand there.
    const Case cases[] = {
        {Value::empty(), {0x00}},
        {Value::null(), {0x01}},
        {Value::boolean(false), {0x02, 0x00}},
        {Value::boolean(true), {0x02, 0x01}},
        {Value::integer(-2), {0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {Value::number(1.0), {0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {Value::number(-0.0), {0x04, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {text("h\xC3\xA9"), {0x05, 3, 0, 0, 0, 'h', 0xC3, 0xA9}},
        {bytes_of({1, 2}), {0x06, 2, 0, 0, 0, 1, 2}},
        {array_of({Value::integer(1)}), {0x07, 1, 0, 0, 0, 0x03, 1, 0, 0, 0, 0, 0, 0, 0}},
        {obj, {0x08, 2, 0, 0, 0, 1, 0, 0, 0, 'b', 0x02, 0x01, 1, 0, 0, 0, 'a', 0x01}},
        {handle("F", 2, 3, 4), {0x09, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'F'}},
    };
    for (const Case& c : cases) {
        auto e = encode_value_binary(c.value, kLimits);
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e.value(), c.bytes) << value_type_name(c.value);
        // Encoding the decoded value again must give the same bytes, which shows that reading lost
        // nothing the format can express, field order included.
        EXPECT_EQ(encode_value_binary(round_trip(c.value), kLimits).value(), c.bytes) << value_type_name(c.value);
    }
    // -0.0 compares equal to 0.0, so the sign bit has to be looked at directly.
    EXPECT_TRUE(std::signbit(round_trip(Value::number(-0.0)).as_float()));
    const Value h = round_trip(handle("Counter", 7, 9, 11));
    EXPECT_EQ(h.as_extension_object().type_name->view(), "Counter");
    EXPECT_EQ(h.as_extension_object().object_id, 11u);
}

TEST(ValueBinary, CallArgumentsAreOneArray) {
    // A call without arguments still sends an array, with count 0, and not an empty buffer.
    EXPECT_EQ(encode_call_args({}, kLimits).value(), (Bytes{0x07, 0, 0, 0, 0}));
    const Value args[] = {Value::integer(1), text("x")};
    EXPECT_EQ(encode_call_args(args, kLimits).value(), encode_value_binary(array_of({args[0], args[1]}), kLimits).value());
}

TEST(ValueBinary, ResultEnvelopes) {
    // The first byte is the marker, 0x00 for a result and 0x01 for an error. One encoded value
    // follows it, here null.
    auto null_result = decode_call_result(Bytes{0x00, 0x01}, kLimits);
    ASSERT_TRUE(null_result);
    EXPECT_TRUE(null_result->value.is_null());
    EXPECT_EQ(decode_error({0x01, 0x05, 2, 0, 0, 0, 'n', 'o'}), "extension error: no");
    struct Case {
        Bytes bytes;
        std::string error;
    };
    // The rows also pin the order of checks. The value is read before the marker is judged: 02 01
    // complains about the marker, but 02 0A about the tag. A repeated field name is refused before
    // its value is read, or the bad tag 0x0A after the second "a" would be reported instead. A
    // zero type_id is refused before the object id, which that row does not even contain.
    const std::vector<Case> cases = {
        {{0x01, 0x01}, "QvValueBinary call error envelope must contain a string, found Null"},
        {{}, "Truncated QvValueBinary data: need 1 bytes, 0 bytes remain"},
        {{0x00}, "Truncated QvValueBinary data: need 1 bytes, 0 bytes remain"},
        {{0x00, 0x01, 0xFF}, "QvValueBinary contains 1 trailing bytes"},
        {{0x02, 0x01}, "Unsupported QvValueBinary call result marker 0x02"},
        {{0x02, 0x0A}, "Unsupported QvValueBinary value tag 0x0a"},
        {{0x00, 0x0A}, "Unsupported QvValueBinary value tag 0x0a"},
        {{0x00, 0x02, 0x02}, "Invalid QvValueBinary bool byte 2"},
        {{0x00, 0x03, 1, 2, 3}, "Truncated QvValueBinary data: need 8 bytes, 3 bytes remain"},
        {{0x00, 0x04, 0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, "QvValueBinary does not support decoding NaN or Infinity"},
        {{0x00, 0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0xFF}, "QvValueBinary does not support decoding NaN or Infinity"},
        {{0x00, 0x05, 2, 0, 0, 0, 0xC3, 0x28},
         "QvValueBinary string is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {{0x00, 0x05, 1, 0, 0, 0, 0xE2},
         "QvValueBinary string is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
        {{0x00, 0x05, 9, 0, 0, 0, 'a'}, "Truncated QvValueBinary data: need 9 bytes, 1 bytes remain"},
        {{0x00, 0x05, 1, 0, 0x40, 0}, "QvValueBinary string length 4194305 exceeds the limit of 4194304"},
        {{0x00, 0x06, 1, 0, 0, 1}, "QvValueBinary Bytes length 16777217 exceeds the limit of 16777216"},
        {{0x00, 0x07, 1, 0, 1, 0}, "QvValueBinary array item count 65537 exceeds the limit of 65536"},
        {{0x00, 0x07, 0xFF, 0xFF, 0, 0, 0x01}, "Truncated QvValueBinary data: need 1 bytes, 0 bytes remain"},
        {{0x00, 0x08, 1, 0, 1, 0}, "QvValueBinary object field count 65537 exceeds the limit of 65536"},
        {{0x00, 0x08, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0x01, 1, 0, 0, 0, 'a', 0x0A},
         "QvValueBinary object contains duplicate field `a`"},
        {{0x00, 0x08, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0x01},
         "QvValueBinary object field name is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {{0x00, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "QvValueBinary extension object type_id must not be 0"},
        {{0x00, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "QvValueBinary extension object type name must not be empty"},
        {{0x00, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x40, 0},
         "QvValueBinary extension object type name length 4194305 exceeds the limit of 4194304"},
    };
    // A length is held against its limit before the remaining bytes are counted. 01 00 40 00 is
    // 0x400001, or 4194305, and reports the limit although no text follows. An array count of FF
    // FF, 65535, is within its limit, so reading starts and runs out at the second item.
    for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error);
}

TEST(ValueBinary, TheWholeSizeLimitIsInclusive) {
    const auto limits = ValueBinaryLimits::with_total(10);
    // Marker 1, tag 1, length 4 and text 3 make nine bytes; the tenth is left over. The complaint
    // about trailing data shows that a size of exactly 10 got past the size check.
    Bytes ten{0x00, 0x05, 3, 0, 0, 0, 'a', 'b', 'c', 0x01};
    EXPECT_EQ(decode_error(ten, limits), "QvValueBinary contains 1 trailing bytes");  // read, not refused
    ten.pop_back();
    ten.push_back('d');
    // Index 2 is the low byte of the length. Raising it from 3 to 4 makes the new "d" part of the
    // string, so the ten bytes are used up exactly.
    ten[2] = 4;
    EXPECT_EQ(decode_error(ten, limits), "(decoded)");
    // The eleventh byte would be trailing data too, but the size of the whole input is checked
    // first.
    ten.push_back(0);
    EXPECT_EQ(decode_error(ten, limits), "QvValueBinary input size 11 exceeds the limit of 10 bytes");
    // Encoding: the string's 5 header bytes and 5 of text fit; one more does not.
    EXPECT_EQ(encode_error(text("abcde"), limits), "(encoded)");
    EXPECT_EQ(encode_error(text("abcdef"), limits), "QvValueBinary encoded size 11 exceeds the limit of 10 bytes");
    // The array header takes 5 bytes and each integer 9. The error names 14, the size with the
    // first integer, and not the full 23, so encoding stops at the first item that does not fit.
    EXPECT_EQ(encode_error(array_of({Value::integer(1), Value::integer(2)}), limits),
              "QvValueBinary encoded size 14 exceeds the limit of 10 bytes");
}

TEST(ValueBinary, EncodingRefusals) {
    // Pushing the value into its own array makes the array hold a reference to itself. Its count
    // cannot reach zero until the items are cleared at the end of the test. The object below does
    // the same through its field "me".
    Value self = array_of({});
    self.as_array().items.push_back(self);
    Value self_object = Value::new_object();
    self_object.as_object().map.set(std::string_view("me"), self_object);
    struct Case {
        Value value;
        std::string error;
    };
    // Infinity is also tried inside an array, since nested values must meet the same check as the
    // top one. The last rows are kinds that the format has no tag for; the message names the
    // script type.
    const std::vector<Case> cases = {
        {Value::number(std::numeric_limits<double>::quiet_NaN()), "QvValueBinary does not support transporting NaN or Infinity"},
        {Value::number(-std::numeric_limits<double>::infinity()), "QvValueBinary does not support transporting NaN or Infinity"},
        {array_of({Value::number(std::numeric_limits<double>::infinity())}),
         "QvValueBinary does not support transporting NaN or Infinity"},
        {self, "QvValueBinary does not support cyclic array references"},
        {self_object, "QvValueBinary does not support cyclic object references"},
        {Value::date(DateObject::from_unix(0, 0, 0)), "QvValueBinary does not support encoding values of type `Date`"},
        {Value::native_function("print"), "QvValueBinary does not support encoding values of type `Fn`"},
        {Value::module(ValueKind::Math), "QvValueBinary does not support encoding values of type `Math`"},
    };
    for (const Case& c : cases) EXPECT_EQ(encode_error(c.value), c.error);
    // The limits are taken out of the cycle before the value is dropped.
    self.as_array().items.clear();
    self_object.as_object().map.clear();
}

TEST(ValueBinary, SharedContainersAreWrittenOutAtEachPlace) {
    // Meeting the same array twice side by side is not a cycle, so it must not be refused. It is
    // written out twice, and the reader then builds two separate arrays, which is why the
    // identities differ.
    const Value inner = array_of({Value::integer(5)});
    const Value outer = round_trip(array_of({inner, inner}));
    ASSERT_EQ(outer.as_array().items.size(), 2u);
    EXPECT_EQ(outer.as_array().items[0].as_array().items[0].as_int(), 5);
    EXPECT_NE(outer.as_array().items[0].identity(), outer.as_array().items[1].identity());
}

TEST(ValueBinary, LimitsAtAndPastTheirBounds) {
    // 64 levels below the top value pass, 65 do not, whatever the innermost value.
    EXPECT_EQ(encode_error(nested(64, Value::integer(1))), "(encoded)");
    // The outermost array is at depth 0, so an integer inside 65 arrays is at depth 65. An empty
    // array in that place is refused alike, which shows that depth counts values, not filled
    // containers.
    EXPECT_EQ(encode_error(nested(65, Value::integer(1))), "QvValueBinary nesting depth 65 exceeds the limit of 64");
    EXPECT_EQ(encode_error(nested(65, array_of({}))), "QvValueBinary nesting depth 65 exceeds the limit of 64");
    // Built by hand because the encoder refuses this depth. Each level takes five bytes, the array
    // tag and a count of 1, and a null closes the innermost.
    Bytes deep{0x00};
    for (int i = 0; i < 65; ++i) deep.insert(deep.end(), {0x07, 1, 0, 0, 0});
    deep.push_back(0x01);
    EXPECT_EQ(decode_error(deep), "QvValueBinary nesting depth 65 exceeds the limit of 64");
    // Removes bytes 1 to 5, the outermost array header just behind the marker. That leaves 64
    // levels, which pass.
    deep.erase(deep.begin() + 1, deep.begin() + 6);
    EXPECT_EQ(decode_error(deep), "(decoded)");

    // With its 5 header bytes this text is far below the 16 MiB total, so the string limit alone
    // decides.
    const std::string max_text(4'194'304, 'x');
    EXPECT_EQ(encode_error(text(max_text)), "(encoded)");
    EXPECT_EQ(round_trip(text(max_text)).text().size(), max_text.size());
    EXPECT_EQ(encode_error(text(max_text + "x")), "QvValueBinary string length 4194305 exceeds the limit of 4194304");
    // Field names and type names share the string bound but are reported under their own names.
    Value named = Value::new_object();
    named.as_object().map.set(std::string_view(max_text + "x"), Value::null());
    EXPECT_EQ(encode_error(named), "QvValueBinary object field name length 4194305 exceeds the limit of 4194304");
    EXPECT_EQ(encode_error(handle(max_text + "x", 0, 1, 1)),
              "QvValueBinary extension object type name length 4194305 exceeds the limit of 4194304");

    // The 5 header bytes bring this value to the total of 16,777,216 exactly.
    EXPECT_EQ(encode_error(bytes_of(std::vector<std::uint8_t>(16'777'216 - 5))), "(encoded)");
    // One byte past the Bytes limit is also past the usual total, so the total is raised to let
    // the Bytes limit speak for itself.
    EXPECT_EQ(encode_error(bytes_of(std::vector<std::uint8_t>(16'777'217)), ValueBinaryLimits::with_total(UINT64_MAX)),
              "QvValueBinary Bytes length 16777217 exceeds the limit of 16777216");

    // A null takes one byte, so 65,536 of them encode to 65,541 bytes with the header. The count
    // limit is reached long before the total size.
    std::vector<Value> items(65'536, Value::null());
    EXPECT_EQ(round_trip(array_of(items)).as_array().items.size(), 65'536u);
    items.push_back(Value::null());
    EXPECT_EQ(encode_error(array_of(items)), "QvValueBinary array item count 65537 exceeds the limit of 65536");
    Value wide = Value::new_object();
    // The keys are the decimal texts "0" to "65536", all different, so the map really has 65,537
    // fields. Taking out "0" below brings it back to the limit.
    for (int i = 0; i < 65'537; ++i) wide.as_object().map.set(std::string_view(std::to_string(i)), Value::null());
    EXPECT_EQ(encode_error(wide), "QvValueBinary object field count 65537 exceeds the limit of 65536");
    wide.as_object().map.take("0");
    EXPECT_EQ(round_trip(wide).as_object().map.size(), 65'536u);
}

// The encoder writes a handle's type id and name as they are, and the check sits in the decoder. A
// change to either side has to keep in mind that an encoded handle may not read back.
TEST(ValueBinary, HandlesWithoutTypeAreWrittenButRefusedBack) {
    auto zero_type = encode_value_binary(handle("F", 1, 0, 1), kLimits);
    ASSERT_TRUE(zero_type);
    // The envelope is put together here because round_trip expects decoding to succeed.
    Bytes envelope{0x00};
    envelope.insert(envelope.end(), zero_type->begin(), zero_type->end());
    EXPECT_EQ(decode_error(envelope), "QvValueBinary extension object type_id must not be 0");
    auto no_name = encode_value_binary(handle("", 1, 1, 1), kLimits);
    ASSERT_TRUE(no_name);
    envelope = {0x00};
    envelope.insert(envelope.end(), no_name->begin(), no_name->end());
    EXPECT_EQ(decode_error(envelope), "QvValueBinary extension object type name must not be empty");
}

TEST(ValueBinary, ObjectsFromEntriesKeepTheFirstPlace) {
    // A repeated key overwrites the value but keeps its first position, so "a" stays at index 0
    // and holds 3. The binary decoder, in contrast, refuses repeated fields.
    const Value o = object_from_entries({{"a", Value::integer(1)}, {"b", Value::integer(2)}, {"a", Value::integer(3)}});
    const ObjectMap& map = o.as_object().map;
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.key_at(0)->view(), "a");
    EXPECT_EQ(map.value_at(0).as_int(), 3);
}

}  // namespace
}  // namespace qv
