/*
 * Pins down the text forms of values: float digits, display text for many kinds, compact JSON,
 * plain scalars and hexadecimal bytes. Most tests run a table of inputs and exact texts, so a
 * change in any listed form shows up as a string difference. The last tests turn to nesting:
 * writing and copying stop with an error past the depth bound, while comparing, searching and
 * releasing must cope with values far deeper than that.
 */
#include <gtest/gtest.h>

#include <limits>

#include "libs/ffi/ffi_handles.h"
#include "runtime/net_handle.h"
#include "lang/value.h"

namespace qv {
namespace {

Value I(std::int64_t v) { return Value::integer(v); }
Value F(double v) { return Value::number(v); }
Value S(std::string_view v) { return Value::string(v); }
Value A(std::vector<Value> v) { return value_array_from(std::move(v)); }
Text T(std::string_view v) { return StringObject::make(v); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the digest it was built with and hashes nothing, so the display test can state the
// expected text outright.
struct FakeMd5 final : Md5Object {
    std::string digest;
    explicit FakeMd5(std::string d) : digest(std::move(d)) {}
    Ref<Md5Object> clone() const override { return make_ref<FakeMd5>(digest); }
    std::string hex_digest() const override { return digest; }
};

// The private field sits between two public ones, so the expected text {"name":"a\"b","n":1} also
// shows that leaving it out disturbs neither the order nor the commas. The float 1.0 prints as 1.
Value instance_with_private_field() {
    MemberTable fields;
    fields.set("name", Member{S("a\"b"), true});
    fields.set("secret", Member{I(1), false});
    fields.set("n", Member{F(1.0), true});
    return Value::instance(make_ref<InstanceObject>(T("Point"), std::move(fields)));
}

TEST(ValueText, FloatsUseShortestPositionalDigits) {
    struct Case {
        double d;
        std::string text;
    };
    // The digits are the fewest that read back as the same double, written without an exponent. So
    // 1.5e300 becomes 15 and 299 zeros, and 5e-324 has 323 zeros between the point and the 5. The
    // literal 9007199254740993 is 2^53 + 1, which a double cannot hold; it is rounded to
    // 9007199254740992 before it is formatted.
    const Case cases[] = {
        {2.0, "2"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {-1.25, "-1.25"},
        {123.456, "123.456"},
        {1234567.0, "1234567"},
        {100.0, "100"},
        {-0.0, "-0"},
        {0.0, "0"},
        {kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {1.5e300, "15" + std::string(299, '0')},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {9007199254740993.0, "9007199254740992"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.d), c.text);
}

TEST(ValueText, DisplayTextByKind) {
    ObjectMap map;
    map.set("k", I(1));
    map.set("s", S("x"));
    // A bare heap object is enough as the chunk, because the display text of a function is `fn`
    // whatever code it belongs to.
    Ref<HeapObject> chunk(new HeapObject());
    struct Case {
        Value v;
        std::string text;
    };
    // An empty value gives no text alone but null inside an array, and strings are quoted only
    // inside containers. Dates are shown shifted by their offset: 1700000000 is 22:13:20 in UTC,
    // and five hours less gives 17:13:20. The invalid byte 0xff in a file system path comes out as
    // the replacement character. Literals such as "\xff" "b" are split because `b` is a
    // hexadecimal digit and would otherwise join the escape.
    const Case cases[] = {
        {Value::null(), "null"},
        {Value::empty(), ""},
        {I(-5), "-5"},
        {Value::boolean(true), "true"},
        {S("plain \"text\""), "plain \"text\""},
        {value_bytes_from({0x00, 0x01, 0xff}), "0001ff"},
        {A({I(1), S("a"), Value::null(), Value::empty(), F(2.0)}), R"([1,"a",null,null,2])"},
        {value_object_from_map(map), R"({"k":1,"s":"x"})"},
        {instance_with_private_field(), R"({"name":"a\"b","n":1})"},
        {Value::local_function(1), "fn"},
        {Value::function(chunk, 2), "fn"},
        {Value::closure(make_ref<ClosureObject>(chunk, std::vector<Ref<CellObject>>{}, 0)), "fn"},
        {Value::native_function("print"), "native:print"},
        {Value::bound_method(make_ref<BoundMethodObject>(T("push"), A({}), false)), "native:push"},
        {Value::extension_function(make_ref<ExtensionFunctionObject>(T("sum"), 1, 2)), "extension:sum"},
        {Value::extension_object(make_ref<ExtensionObjectHandle>(T("Counter"), 1, 2, 3)), "ext_object:Counter"},
        {Value::ffi(FfiKind::Module), "ffi"},
        {Value::ffi(FfiKind::Library, make_ref<FfiLibraryHandle>()), "ffi_library"},
        {Value::ffi(FfiKind::Pointer, make_ref<FfiPointerHandle>()), "ffi_pointer"},
        {Value::ffi(FfiKind::Buffer, make_ref<FfiBufferHandle>()), "ffi_buffer"},
        {Value::class_value(make_ref<ClassObject>(T("Point"), MemberTable{})), "class Point"},
        {Value::regex(make_ref<RegexObject>(T("a+"), T("i"), nullptr)), "/a+/i"},
        {Value::date(DateObject::from_unix(0, 0, 3600)), "1970-01-01 01:00:00"},
        {Value::date(DateObject::from_unix(-1, 0, 0)), "1969-12-31 23:59:59"},
        {Value::date(DateObject::from_unix(1700000000, 5, -5 * 3600)), "2023-11-14 17:13:20"},
        {Value::text_value(ValueKind::Html, "<b>"), "<b>"},
        {Value::text_value(ValueKind::Url, "http://x/"), "http://x/"},
        {Value::text_value(ValueKind::Path, "a\\b"), "a\\b"},
        {Value::text_value(ValueKind::Fs, std::string_view("/tmp/a\xff" "b")), "/tmp/a\xEF\xBF\xBD" "b"},
        {Value::text_value(ValueKind::Fs, "/t/\xC3\xA9"), "/t/\xC3\xA9"},
        {Value::md5(make_ref<FakeMd5>("d41d8cd98f00b204e9800998ecf8427e")), "d41d8cd98f00b204e9800998ecf8427e"},
        {Value::text_value(ValueKind::Base64, "abc"), "base64"},
        {Value::text_value(ValueKind::Crypto, "abc"), "crypto"},
        {Value::module(ValueKind::QV), "QV"},
        {Value::module(ValueKind::Math), "Math"},
        {Value::module(ValueKind::Modbus), "modbus"},
        {Value::module(ValueKind::Net), "net"},
        {Value::module(ValueKind::Device), "device"},
        {net_handle_value(ValueKind::WebServer, T("a"), 1), "web server"},
        {net_handle_value(ValueKind::TcpServer, T("a"), 1), "tcp server"},
        {net_handle_value(ValueKind::TcpClient, T("a"), 1), "tcp client"},
        {net_handle_value(ValueKind::UdpSocket, T("a"), 1), "udp socket"},
        {net_handle_value(ValueKind::WsServer, T("a"), 1), "ws server"},
        {net_handle_value(ValueKind::WsSocket, T("a"), 1), "ws socket"},
        {Value::task(make_ref<TaskObject>()), "task"},
        {Value::timer(make_ref<TimerObject>()), "timer"},
        {Value::iterator(make_ref<IteratorObject>()), "iterator"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_string(c.v), c.text) << value_kind_name(c.v.kind());

    // Here an empty value is spelled out, whereas `value_to_string` gives an empty text for it.
    EXPECT_EQ(value_display_text(Value::empty()), "empty");
    EXPECT_EQ(value_display_text(Value::null()), "null");
    EXPECT_EQ(value_display_text(F(0.5)), "0.5");
}

TEST(ValueText, CompactJson) {
    ObjectMap map;
    map.set("a\"b", I(1));
    // JSON has no NaN, infinity or empty value, so the last three items are all expected as null.
    map.set("list", A({F(1.0), F(kNaN), F(-kInf), Value::empty()}));
    Ref<HeapObject> chunk(new HeapObject());
    struct Case {
        Value v;
        std::string json;
    };
    // Some kinds differ from their display text: FFI values become null, and bytes become an
    // object with base64 data, where 00 01 gives AAE=. The pretty form differs again, with
    // hexadecimal digits for bytes. Control characters below 0x20 are escaped, but 0x7f and UTF-8
    // bytes pass through. The one-byte zero string needs its explicit length, since a C string
    // would end before it.
    const Case cases[] = {
        {Value::null(), "null"},
        {Value::empty(), "null"},
        {Value::ffi(FfiKind::Module), "null"},
        {Value::ffi(FfiKind::Buffer, make_ref<FfiBufferHandle>()), "null"},
        {F(1.0), "1"},
        {F(kNaN), "null"},
        {F(-0.0), "-0"},
        {I(-3), "-3"},
        {Value::boolean(false), "false"},
        {S("q\" s\\ \b\t\n\f\r \x01\x1f\x7f \xC3\xA9"),
         R"("q\" s\\ \b\t\n\f\r \u0001\u001f)" "\x7f \xC3\xA9\""},
        {S(std::string_view("\0", 1)), R"("\u0000")"},
        {value_bytes_from({0x00, 0x01}), R"({"type":"bytes","encoding":"base64","data":"AAE="})"},
        {value_bytes_from({}), R"({"type":"bytes","encoding":"base64","data":""})"},
        {value_object_from_map(map), R"({"a\"b":1,"list":[1,null,null,null]})"},
        {Value::new_object(), "{}"},
        {A({}), "[]"},
        {instance_with_private_field(), R"({"name":"a\"b","n":1})"},
        {Value::function(chunk, 0), R"("fn")"},
        {Value::regex(make_ref<RegexObject>(T("\\d"), T(""), nullptr)), R"("/\\d/")"},
        {Value::date(DateObject::from_unix(86400, 0, 0)), R"("1970-01-02 00:00:00")"},
        {Value::module(ValueKind::Math), R"("Math")"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_json(c.v), c.json) << value_kind_name(c.v.kind());
}

// `std::get` throws when another alternative is held, so each line checks the type as well as the
// value. Null and NaN both become the empty alternative, while an empty value becomes an empty
// string. Containers turn into their JSON text and bytes into hexadecimal digits.
TEST(ValueText, PlainScalars) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(value_to_scalar(Value::null())));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(value_to_scalar(F(kNaN))));
    EXPECT_EQ(std::get<std::string>(value_to_scalar(Value::empty())), "");
    EXPECT_EQ(std::get<std::int64_t>(value_to_scalar(I(7))), 7);
    EXPECT_EQ(std::get<double>(value_to_scalar(F(2.5))), 2.5);
    EXPECT_EQ(std::get<bool>(value_to_scalar(Value::boolean(true))), true);
    EXPECT_EQ(std::get<std::string>(value_to_scalar(S("x"))), "x");
    EXPECT_EQ(std::get<std::string>(value_to_scalar(A({S("x")}))), R"(["x"])");
    EXPECT_EQ(std::get<std::string>(value_to_scalar(value_bytes_from({0xab}))), "ab");
    EXPECT_EQ(std::get<std::string>(value_to_scalar(Value::module(ValueKind::QV))), "QV");
}

TEST(ValueText, HexBytes) {
    const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(bytes_to_hex(bytes, ""), "000fa0ff");
    // The separator goes only between bytes, so a single byte or an empty input shows none of it.
    EXPECT_EQ(bytes_to_hex(bytes, ":"), "00:0f:a0:ff");
    EXPECT_EQ(bytes_to_hex(std::vector<std::uint8_t>{0x1}, ", "), "01");
    EXPECT_EQ(bytes_to_hex({}, ":"), "");
}

// Builds an array nested `depth` levels deep: [[[...]]].
Value nested_arrays(std::size_t depth) {
    // The innermost empty array is the first level, hence the loop from 1. A depth of 0 would
    // still give one array.
    Value v = A({});
    for (std::size_t i = 1; i < depth; ++i) v = A({v});
    return v;
}

TEST(ValueText, NestingIsBoundedInsteadOfOverflowingTheStack) {
    Value ok = nested_arrays(kMaxValueDepth);
    std::string json = value_to_json(ok);
    // Each level adds one opening and one closing bracket and nothing else, so 4096 levels give
    // 8192 characters.
    EXPECT_EQ(json.size(), 2 * kMaxValueDepth);
    EXPECT_EQ(value_to_string(ok), json);

    Value deep = nested_arrays(kMaxValueDepth + 1);
    try {
        (void)value_to_json(deep);
        // Reached only when nothing was thrown. The try block is used here because the message is
        // checked too, which `EXPECT_THROW` does not do.
        ADD_FAILURE() << "expected a depth error";
    } catch (const ValueDepthError& e) {
        EXPECT_STREQ(e.what(), "value nesting exceeds 4096 levels");
    }
    EXPECT_THROW((void)value_to_string(deep), ValueDepthError);
    EXPECT_THROW((void)value_deep_copy(deep), ValueDepthError);

    // A self-containing array (as native code could build) fails the same way.
    Value self = A({});
    self.as_array().items.push_back(self);
    EXPECT_THROW((void)value_to_json(self), ValueDepthError);
    EXPECT_THROW((void)value_deep_copy(self), ValueDepthError);
    // The search must end on a cycle and give an answer, unlike the writer and the copy, which
    // follow it down to the depth bound.
    EXPECT_TRUE(value_reaches_container(self, self));
    // Breaks the cycle; otherwise the array would hold itself alive after the test.
    self.as_array().items.clear();
}

TEST(ValueText, VeryDeepValuesAreReleasedWithoutDeepRecursion) {
    // Arrays, objects, cells and bound methods alternating, far deeper than
    // the native stack could unwind recursively.
    Value v = Value::null();
    // Each round wraps the previous value once, giving 12,500 wrappers of each of the four kinds.
    // The assignment to `v` drops the old handle, so every layer ends up held only by the one
    // around it and the whole chain hangs on `v`.
    for (int i = 0; i < 50000; ++i) {
        switch (i % 4) {
            case 0: v = A({v}); break;
            case 1: {
                ObjectMap m;
                m.set("next", v);
                v = value_object_from_map(std::move(m));
                break;
            }
            case 2: {
                std::vector<Ref<CellObject>> cells{make_ref<CellObject>(v)};
                v = Value::closure(make_ref<ClosureObject>(Ref<HeapObject>(new HeapObject()), std::move(cells), 0));
                break;
            }
            default: v = Value::bound_method(make_ref<BoundMethodObject>(T("m"), v, false)); break;
        }
    }
    // Both calls must return an answer at this depth, with no depth error. The array searched for
    // is a fresh one that the chain does not hold, so the search cannot stop early on finding it.
    EXPECT_TRUE(value_structural_equal(v, v));
    EXPECT_FALSE(value_reaches_container(v, A({})));
    // Drops the last reference to the outermost layer, which releases all 50,000 layers in this
    // one statement. Freeing them by nested destructor calls would overflow the stack and end the
    // process, so reaching the next line is the check.
    v = Value::null();
    SUCCEED();
}

}  // namespace
}  // namespace qv
