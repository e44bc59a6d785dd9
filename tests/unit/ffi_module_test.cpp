// The ffi module as scripts reach it, on the fixture library: the messages
// of loading, schemas, inference and locks, conversions, buffers and the
// process-wide limits, and the UTF-16 codec of `wstr`.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lang/chunk.h"
#include "libs/ffi/ffi_counters.h"
#include "libs/ffi/ffi_utf16.h"
#include "value_test_support.h"
#include "vm/vm.h"
#include "vm/web_response.h"

namespace qv {
namespace {

using test_values::A;
using test_values::I;
using test_values::S;

// Builds an object from the fields in the order written, which the schema test relies on when it
// expects the first failing entry to be reported. Keys are string_views, so one may contain a NUL
// if its length is given.
Value O(std::initializer_list<std::pair<std::string_view, Value>> fields) {
    ObjectMap map;
    for (const auto& [key, value] : fields) map.set(key, value);
    return value_object_from_map(std::move(map));
}
// Wraps raw bytes as a Bytes value; the vector is moved in, not copied.
Value B(std::vector<std::uint8_t> bytes) { return Value::bytes(make_ref<BytesObject>(std::move(bytes))); }

// Drives the ffi module the way a script call does, through Vm::call_method on a machine of its
// own. Use call() or shown() where success is expected and error() where failure is. The counters
// the tests read are process-wide, not per machine, so libraries and buffers left open by one test
// would upset the numbers of the next.
class Ffi {
public:
    Value module() const { return Value::ffi(FfiKind::Module); }
    // The fixture's path always comes first. Without `extra` the library has no schema and
    // signatures are inferred; with one object, that object is the schema.
    Value load(std::vector<Value> extra = {}) {
        std::vector<Value> args{S(QV_FFI_FIXTURE)};
        for (Value& v : extra) args.push_back(std::move(v));
        return call(module(), "load", std::move(args));
    }
    Value buffer(std::int64_t size) { return call(module(), "buffer", {I(size)}); }
    // An unexpected error is recorded as a test failure and null is returned, so the test goes on
    // and later expectations may fail as a consequence.
    Value call(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        auto result = vm_.call_method(*chunk_, receiver, method, false, std::move(args), 0);
        EXPECT_TRUE(result.ok()) << method << ": " << (result.ok() ? "" : result.error().message);
        return result.ok() ? *result : Value::null();
    }
    std::string shown(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        return value_to_string(call(receiver, method, std::move(args)));
    }
    // The counterpart of call(): success is the failure here. It then returns an empty string,
    // which matches none of the expected messages.
    std::string error(const Value& receiver, std::string_view method, std::vector<Value> args = {}) {
        auto result = vm_.call_method(*chunk_, receiver, method, false, std::move(args), 0);
        EXPECT_FALSE(result.ok()) << method << " gave " << (result.ok() ? value_to_string(*result) : "");
        return result.ok() ? std::string() : result.error().message;
    }
    Vm& vm() { return vm_; }

private:
    Vm vm_;
    // The chunk stands in for the calling script; the calls need one, but no code is ever put into
    // it.
    Ref<Chunk> chunk_ = chunk_new();
};

// One row of an argument table; `what` is printed when the row fails, since the messages alone do
// not tell similar rows apart.
struct MessageCase {
    const char* what;
    std::vector<Value> args;
    std::string message;
};

TEST(FfiLoad, ArgumentsAreCheckedInOrder) {
    Ffi ffi;
    // The rows follow the order of the checks: argument count, path type, path content, schema
    // type, and last the opening itself. The array row names a library that is not opened, as the
    // schema is refused first. The NUL row gives its length, because a plain literal would end at
    // "a".
    const std::vector<MessageCase> cases = {
        {"none", {}, "ffi.load() requires path, optional schema"},
        {"three", {S("a"), O({}), I(1)}, "ffi.load() requires path, optional schema"},
        {"not text", {I(1)}, "ffi.load() path must be String, currently Int"},
        {"empty", {S("")}, "ffi.load() dynamic library path cannot be empty"},
        {"nul", {S(std::string_view("a\0b", 3))}, "ffi.load() dynamic library path cannot contain NUL"},
        {"array schema", {S("x.so"), A({})}, "ffi.load() schema must be Object, currently it is Array"},
        {"missing", {S("libqv_no_such_library.so")},
         "Failed to load dynamic library `libqv_no_such_library.so` (linux/" +
             std::string(
#if defined(__x86_64__)
                 "x86_64"
#elif defined(__aarch64__)
                 "aarch64"
#else
                 "unknown"
#endif
                 ) +
             "): dlopen failed: libqv_no_such_library.so: cannot open shared object file: No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffi.error(ffi.module(), "load", c.args), c.message) << c.what;
    // None of the failed loads may keep one of the 32 library slots.
    EXPECT_EQ(ffi_counters().open_libraries.load(), 0u);
}

TEST(FfiLoad, SchemaEntriesAreParsed) {
    Ffi ffi;
    const std::string long_name(256, 'n');
    // Builds i32 with seventeen i32 parameters: one to start with and sixteen added by the loop,
    // one more than the limit.
    const std::string seventeen = "i32(" + [] {
        std::string p = "i32";
        for (int i = 1; i < 17; ++i) p += ",i32";
        return p;
    }() + ")";
    // Lengths sit just past their limits: the name has 256 bytes against 255, and the blank-filled
    // signature has 4 + 510 + 1 = 515 against 512. Without any parenthesis the text is read as a
    // bare return type, so `I32` fails as a type, while a lone `)` fails as a signature.
    const std::vector<std::pair<Value, std::string>> cases = {
        {O({{"", S("i32")}}), "FFI exported symbol name cannot be empty"},
        {O({{std::string_view("a\0b", 3), S("i32")}}), "FFI exported symbol name cannot contain NUL"},
        {O({{long_name, S("i32")}}), "FFI exported symbol name `" + long_name + "` exceeds 255 UTF-8 bytes"},
        {O({{"f", I(1)}}), "The signature of `f` in FFI schema must be String, currently it is Int"},
        {O({{"f", S("i32(" + std::string(510, ' ') + ")")}}), "The signature for FFI symbol `f` exceeds 512 UTF-8 bytes"},
        {O({{"f", S("i32(i32,\tptr)")}}), "The signature for FFI symbol `f` is only allowed to use ASCII whitespace"},
        {O({{"f", S("i32)")}}), "FFI symbol `f` currently only supports full signatures, such as i32(i32)"},
        {O({{"f", S("i32(i32")}}), "The full signature syntax of FFI symbol `f` is invalid"},
        {O({{"f", S("i32((i32))")}}), "The full signature syntax of FFI symbol `f` is invalid"},
        {O({{"f", S("i)32(i32)")}}), "The full signature syntax of FFI symbol `f` is invalid"},
        {O({{"f", S("(i32)")}}), "FFI symbol `f` return type `` is not supported"},
        {O({{"f", S("int(i32)")}}), "FFI symbol `f` return type `int` is not supported"},
        {O({{"f", S("I32")}}), "FFI symbol `f` return type `I32` is not supported"},
        {O({{"f", S("i32(i32,)")}}), "The parameter type of FFI symbol `f` cannot be empty"},
        {O({{"f", S("i32(,i32)")}}), "The parameter type of FFI symbol `f` cannot be empty"},
        {O({{"f", S("i32(long)")}}), "FFI symbol `f` parameter type `long` is not supported"},
        {O({{"f", S("void(void)")}}), "The parameters of FFI symbol `f` cannot be declared as void"},
        {O({{"f", S(seventeen)}}), "The number of parameters of FFI symbol `f` exceeds the fixed upper limit 16"},
        // The first failing entry, in the object's order, is the result.
        {O({{"ok", S("i32")}, {"bad", S("x")}, {"", S("i32")}}), "FFI symbol `bad` return type `x` is not supported"},
    };
    // The path is never opened in these cases: the schema is parsed first, so its message wins
    // over the one for a missing library.
    for (const auto& [schema, message] : cases) EXPECT_EQ(ffi.error(ffi.module(), "load", {S("x.so"), schema}), message);

    ObjectMap too_many;
    for (int i = 0; i < 129; ++i) too_many.set("f" + std::to_string(i), S("i32"));
    EXPECT_EQ(ffi.error(ffi.module(), "load", {S("x.so"), value_object_from_map(too_many)}),
              "ffi.load() schema exceeds the limit of 128 entries");
    EXPECT_EQ(ffi_counters().open_libraries.load(), 0u);

    // Accepted: 128 entries, a 255-byte name, blanks around every token, no parameters, 16 parameters.
    ObjectMap most;
    // 127 short names and the long one below make 128 entries, the most allowed. The load succeeds
    // whatever these names are, since exports are looked up at the call and not at the load.
    for (int i = 0; i < 127; ++i) most.set("f" + std::to_string(i), S("i32"));
    most.set(std::string(255, 'n'), S(" i32 ( i32 , ptr ) "));
    Value lib = ffi.load({value_object_from_map(most)});
    EXPECT_EQ(value_type_name(lib), "FfiLibrary");
    // Cutting the last five characters, ",i32)", and closing the parenthesis again turns seventeen
    // parameters into sixteen.
    Value declared = ffi.load({O({{"do_nothing", S("void()")}, {"sum16", S(seventeen.substr(0, seventeen.size() - 5) + ")")}})});
    EXPECT_EQ(value_type_name(ffi.call(declared, "do_nothing")), "Empty");
    std::vector<Value> sixteen;
    // Distinct values from 1 to 16 add up to 16 * 17 / 2 = 136, so a lost or repeated argument
    // would normally show in the sum.
    for (int i = 1; i <= 16; ++i) sixteen.push_back(I(i));
    EXPECT_EQ(ffi.shown(declared, "sum16", sixteen), "136");
}

TEST(FfiLoad, AtMostThirtyTwoLibrariesAreOpen) {
    Ffi ffi;
    std::vector<Value> open;
    // The same file is loaded 32 times, and each load takes a slot of its own.
    for (int i = 0; i < 32; ++i) open.push_back(ffi.load());
    EXPECT_EQ(ffi_counters().open_libraries.load(), 32u);
    EXPECT_EQ(ffi.error(ffi.module(), "load", {S(QV_FFI_FIXTURE)}), "FFI can open at most 32 dynamic libraries at once");
    // Closing frees the slot at once, although open[0] still refers to the library. The second
    // close reports false and must not free another slot, or the count of 31 below would be off.
    EXPECT_EQ(ffi.shown(ffi.module(), "close", {open[0]}), "true");
    EXPECT_EQ(ffi.shown(ffi.module(), "close", {open[0]}), "false");
    // Takes the freed slot, so 32 are open again while the vector holds 33 values, the first of
    // them closed.
    open.push_back(ffi.load());
    // The last reference going away gives the slot back too.
    open.pop_back();
    EXPECT_EQ(ffi_counters().open_libraries.load(), 31u);
    open.clear();
    EXPECT_EQ(ffi_counters().open_libraries.load(), 0u);
}

TEST(FfiClose, TakesOneLibraryOrBuffer) {
    Ffi ffi;
    const std::vector<MessageCase> cases = {
        {"none", {}, "ffi.close() requires a FfiLibrary or FfiBuffer argument"},
        {"two", {I(1), I(2)}, "ffi.close() requires a FfiLibrary or FfiBuffer argument"},
        {"int", {I(1)}, "ffi.close() only supports FfiLibrary or FfiBuffer, currently Int"},
        {"module", {Value::ffi(FfiKind::Module)}, "ffi.close() only supports FfiLibrary or FfiBuffer, currently Ffi"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffi.error(ffi.module(), "close", c.args), c.message) << c.what;
    // A script cannot build an FfiPointer itself; it has to come from a call with a declared ptr
    // result.
    Value lib = ffi.load({O({{"library_block", S("ptr()")}})});
    Value pointer = ffi.call(lib, "library_block", {});
    EXPECT_EQ(ffi.error(ffi.module(), "close", {pointer}),
              "ffi.close() only supports FfiLibrary or FfiBuffer, currently FfiPointer");
    EXPECT_EQ(ffi.error(pointer, "anything"), "FfiPointer does not support calling `anything`");
    // An unknown method of the module gives Empty, whereas a pointer or a buffer answers an
    // unknown method with an error.
    EXPECT_EQ(value_type_name(ffi.call(ffi.module(), "unknown")), "Empty");
}

TEST(FfiWebRequest, RefusesEverythingButClose) {
    Ffi ffi;
    // The library and the buffer must be made before web_request is set, because both are refused
    // afterwards.
    Value lib = ffi.load();
    Value buffer = ffi.buffer(4);
    // Any control object will do: setting the pointer is what puts the machine into a web request.
    ffi.vm().web_request = std::make_shared<WebResponseControl>();
    EXPECT_EQ(ffi.error(ffi.module(), "load", {S("x.so")}),
              "ffi.load() cannot load native dynamic libraries in the web request context");
    EXPECT_EQ(ffi.error(ffi.module(), "buffer", {I(1)}),
              "ffi.buffer() cannot allocate native memory in the web request context");
    EXPECT_EQ(ffi.error(lib, "ffi_answer"),
              "FFI dynamic library function `ffi_answer` cannot be called in the web request context");
    EXPECT_EQ(ffi.error(buffer, "len"), "FFI dynamic library function `len` cannot be called in the web request context");
    // Closing stays allowed so that native resources made earlier can still be released during a
    // request.
    EXPECT_EQ(ffi.shown(ffi.module(), "close", {lib}), "true");
    EXPECT_EQ(ffi.shown(ffi.module(), "close", {buffer}), "true");
}

TEST(FfiCall, InferenceReasons) {
    Ffi ffi;
    Value lib = ffi.load();
    const std::string advice = "; provide a full signature matching the native prototype, such as i32(i32)";
    // Each row is a value with more than one possible C type, or none. 2147483648 is 2^31, one
    // above the largest i32. `text_len` has no W or A suffix to hint at an encoding, and
    // `text_lenA` has one but gets a letter outside ASCII.
    const std::vector<std::tuple<std::string, Value, std::string>> cases = {
        {"echo_i32", I(2147483648LL), "(Int) cannot be inferred safely: Int is outside the i32 range allowed for signature inference"},
        {"echo_i32", Value::number(1.5), "(Float) cannot be inferred safely: Float does not distinguish C float from double"},
        {"echo_i32", Value::boolean(true), "(Bool) cannot be inferred safely: Bool may map to _Bool, BOOL, or an integer of another width"},
        {"text_len", S("x"), "(String) cannot be inferred safely: string encoding cannot be inferred from the export name; on Windows, only uppercase W/A suffixes provide an encoding hint"},
        {"text_lenA", S("h\xC3\xA9"), "(String) cannot be inferred safely: Windows A export only allows ASCII; please use W export and wstr in preference"},
        {"echo_i32", Value::empty(), "(Empty) cannot be inferred safely: the current QV type has no single safe C ABI mapping"},
        {"echo_i32", B({1}), "(Bytes) cannot be inferred safely: the current QV type has no single safe C ABI mapping"},
        {"echo_i32", lib, "(FfiLibrary) cannot be inferred safely: the current QV type has no single safe C ABI mapping"},
    };
    for (const auto& [name, arg, reason] : cases)
        EXPECT_EQ(ffi.error(lib, name, {arg}), "FFI symbol `" + name + "` parameter 1 " + reason + advice);
    // The limit of 16 also holds without a schema, where the number of arguments is the number of
    // parameters.
    std::vector<Value> seventeen(17, I(0));
    EXPECT_EQ(ffi.error(lib, "sum16", seventeen),
              "The number of parameters of FFI symbol `sum16` exceeds the fixed upper limit 16");
    // A failed first call caches nothing: the next call infers again.
    EXPECT_EQ(ffi.shown(lib, "echo_i32", {I(-7)}), "-7");
    // The successful call above fixed the signature at one parameter, so a different count is now
    // an error and not a reason to infer again.
    EXPECT_EQ(ffi.error(lib, "echo_i32", {I(1), I(2)}), "FFI symbol `echo_i32` expects 1 arguments, but received 2");
}

TEST(FfiCall, LocksHoldAfterTheFirstCall) {
    Ffi ffi;
    Value lib = ffi.load();
    const std::string advice = "; provide a full signature matching the native prototype, such as i32(i32)";
    // The first successful call locks the four parameters as ptr, wstr, wstr and i32: null becomes
    // ptr, and the W suffix makes the strings wstr. The expectations below depend on this call
    // coming first.
    EXPECT_EQ(ffi.shown(lib, "show_boxW", {Value::null(), S("ab"), S("c"), I(3)}), "213");
    // Builds the expected message for one parameter of show_boxW; `index` counts from 1, as the
    // messages do.
    auto locked = [&](int index, const char* type, const char* reason) {
        return "FFI symbol `show_boxW` parameter " + std::to_string(index) + " (" + type +
               ") cannot be inferred safely: " + reason + advice;
    };
    // An Int is refused for a locked ptr even when it is 0, so a script has to pass null for a
    // null pointer.
    EXPECT_EQ(ffi.error(lib, "show_boxW", {I(0), S("ab"), S("c"), I(3)}),
              locked(1, "Int", "the parameter was locked as ptr by the first call; only null, FfiPointer, or FfiBuffer is allowed"));
    EXPECT_EQ(ffi.error(lib, "show_boxW", {Value::null(), I(1), S("c"), I(3)}),
              locked(2, "Int", "the parameter was locked as wstr by the first call; only String or null is allowed"));
    EXPECT_EQ(ffi.error(lib, "show_boxW", {Value::null(), S("a"), S("c"), Value::null()}),
              locked(4, "Null", "the parameter was locked as i32 by the first call"));
    // 2^40 has the right type but not the range. It is refused, not cut down to 32 bits.
    EXPECT_EQ(ffi.error(lib, "show_boxW", {Value::null(), S("a"), S("c"), I(1LL << 40)}),
              locked(4, "Int", "The parameter is locked as i32, but the current Int is out of i32 range"));
    // A locked wstr takes null; an A export's locked text takes only ASCII.
    EXPECT_EQ(ffi.shown(lib, "show_boxW", {Value::null(), Value::null(), S("c"), I(0)}), "-90");
    // This export has a lock of its own, made here by its first call: text in an A export is
    // locked as ansi_ascii.
    EXPECT_EQ(ffi.shown(lib, "text_lenA", {S("abc")}), "3");
    EXPECT_EQ(ffi.error(lib, "text_lenA", {I(1)}),
              "FFI symbol `text_lenA` parameter 1 (Int) cannot be inferred safely: the parameter was locked as "
              "ansi_ascii by the first call; only an ASCII String or null is allowed" + advice);
    EXPECT_EQ(ffi.shown(lib, "text_lenA", {Value::null()}), "-1");
}

TEST(FfiCall, DeclaredConversions) {
    Ffi ffi;
    // A schema makes the library strict: names outside it cannot be called. `echo_i32` gives just
    // a return type, so its parameters are still inferred.
    Value lib = ffi.load({O({{"echo_u8", S("u8(u8)")}, {"echo_i8", S("i8(i8)")}, {"echo_i16", S("i16(i16)")},
                              {"echo_u16", S("u16(u16)")}, {"echo_u32", S("u32(u32)")}, {"echo_u64", S("u64(u64)")},
                              {"echo_i64", S("i64(i64)")}, {"max_u64", S("usize()")}, {"half_f32", S("f32(f32)")},
                              {"mul_f64", S("f64(f64,f64)")}, {"text_len", S("i32(cstr)")},
                              {"text_unitsW", S("i32(wstr)")}, {"first_byte", S("i32(ptr)")},
                              {"minus_one_i8", S("i8()")}, {"all_ones_u8", S("u8()")}, {"echo_i32", S("i32")},
                              {"echo_text", S("ptr(cstr)")}})});
    // The integers are at the ends of their ranges. A Bool passes as an integer and an Int as a
    // float. Text is counted in the units of its C type: "h\xC3\xA9" is 3 bytes as cstr, and with
    // the emoji added it is 1 + 1 + 2 = 4 units as wstr, the emoji being a surrogate pair.
    const std::vector<std::tuple<std::string, std::vector<Value>, std::string>> results = {
        {"echo_u8", {I(255)}, "255"},        {"echo_u8", {Value::boolean(true)}, "1"},
        {"echo_i8", {I(-128)}, "-128"},      {"echo_i16", {I(-32768)}, "-32768"},
        {"echo_u16", {I(65535)}, "65535"},   {"echo_u32", {I(4294967295LL)}, "4294967295"},
        {"echo_u64", {I(INT64_MAX)}, "9223372036854775807"},
        {"echo_i64", {I(INT64_MIN)}, "-9223372036854775808"},
        {"half_f32", {I(3)}, "1.5"},         {"mul_f64", {Value::number(1.5), I(4)}, "6"},
        {"text_len", {S("h\xC3\xA9")}, "3"}, {"text_unitsW", {S("h\xC3\xA9\xF0\x9F\x98\x80")}, "4"},
        {"text_len", {Value::null()}, "-1"}, {"first_byte", {Value::null()}, "-1"},
        {"minus_one_i8", {}, "-1"},          {"all_ones_u8", {}, "255"},
        {"echo_i32", {I(-5)}, "-5"},
    };
    for (const auto& [name, args, shown] : results) EXPECT_EQ(ffi.shown(lib, name, args), shown) << name;

    // Values outside a type are refused and never wrapped. A QV Int is signed with 64 bits, so u64
    // takes 0 to 9223372036854775807, and a larger usize result is an error, not a negative
    // number. The 256-byte name is refused for its length before the schema is searched for it.
    const std::vector<std::tuple<std::string, std::vector<Value>, std::string>> errors = {
        {"echo_u8", {I(256)}, "FFI symbol `echo_u8` argument 1 is outside the u8 range"},
        {"echo_u8", {I(-1)}, "FFI symbol `echo_u8` argument 1 is outside the u8 range"},
        {"echo_i8", {I(128)}, "FFI symbol `echo_i8` argument 1 is outside the i8 range"},
        {"echo_u64", {I(-1)}, "FFI symbol `echo_u64` argument 1 is outside the u64 range"},
        {"echo_u8", {S("1")}, "FFI symbol `echo_u8` parameter 1 requires u8, but received String"},
        {"half_f32", {Value::boolean(true)}, "FFI symbol `half_f32` parameter 1 requires f32, but received Bool"},
        {"text_len", {I(1)}, "FFI symbol `text_len` parameter 1 requires cstr, but received Int"},
        {"text_len", {S(std::string_view("a\0b", 3))}, "FFI symbol `text_len` cstr parameter 1 cannot contain an internal NUL"},
        {"text_unitsW", {S(std::string_view("a\0b", 3))}, "FFI symbol `text_unitsW` wstr parameter 1 cannot contain an internal NUL"},
        {"first_byte", {S("x")}, "FFI symbol `first_byte` parameter 1 requires ptr, but received String"},
        {"echo_u8", {}, "FFI symbol `echo_u8` expects 1 arguments, but received 0"},
        {"max_u64", {}, "usize return value of FFI symbol `max_u64` cannot be represented as a QV Int"},
        {"echo_text", {S("abc")}, "ptr return value of FFI symbol `echo_text` points into a temporary string owned by this call; the address is invalid once the call completes"},
        {"undeclared", {}, "Strict schema does not declare the export symbol `undeclared`, the current mode will not fall back to declaration-free calling"},
        {std::string(256, 'x'), {}, "FFI exported symbol name `" + std::string(256, 'x') + "` exceeds 255 UTF-8 bytes"},
    };
    for (const auto& [name, args, message] : errors) EXPECT_EQ(ffi.error(lib, name, args), message) << name;
    // A return-type-only entry infers its parameters.
    EXPECT_EQ(ffi.error(lib, "echo_i32", {Value::number(1.0)}).substr(0, 48),
              "FFI symbol `echo_i32` parameter 1 (Float) cannot");
}

TEST(FfiCall, MissingExportsAndClosedLibraries) {
    Ffi ffi;
    // Without a schema every result is an i32: addresses need a declared ptr.
    Value lib = ffi.load({O({{"no_such_export", S("i32()")}, {"library_block", S("ptr()")}, {"first_byte", S("i32")},
                              {"same_ptr", S("ptr")}, {"null_ptr", S("ptr()")}, {"ffi_answer", S("i32")}})});
    const std::string missing = ffi.error(lib, "no_such_export");
    // rfind with position 0 tests for a prefix. What follows it is the system's own dlsym text,
    // which differs between systems.
    EXPECT_EQ(missing.rfind("The export symbol `no_such_export` cannot be found in the dynamic library: dlsym failed: ", 0), 0u)
        << missing;
    Value pointer = ffi.call(lib, "library_block");
    EXPECT_EQ(ffi.shown(lib, "first_byte", {pointer}), "1");
    // A returned address equal to a pointer argument keeps that pointer's owner.
    Value buffer = ffi.buffer(8);
    // Offset 8 of an 8-byte buffer is the address just past its end, which is allowed. The
    // function returns that same address, so the result belongs to the buffer.
    Value inside = ffi.call(lib, "same_ptr", {ffi.call(buffer, "ptr", {I(8)})});
    EXPECT_EQ(value_type_name(inside), "FfiPointer");
    EXPECT_EQ(ffi.shown(ffi.module(), "close", {buffer}), "true");
    // Closing the buffer makes the pointers it owns invalid too. Passing the closed buffer itself
    // gives a different message, as the next line shows.
    EXPECT_EQ(ffi.error(lib, "same_ptr", {inside}), "FFI symbol `same_ptr` parameter 1 refers to an invalid FfiPointer");
    EXPECT_EQ(ffi.error(lib, "same_ptr", {buffer}), "FFI Buffer has been closed");
    // A null address comes back as Null, so a script can test for it without handling an
    // FfiPointer.
    EXPECT_EQ(value_type_name(ffi.call(lib, "null_ptr")), "Null");

    // A second load of the same file is a separate library, with its own schema and its own open
    // state.
    Value other = ffi.load({O({{"first_byte", S("i32(ptr)")}})});
    EXPECT_EQ(ffi.shown(ffi.module(), "close", {lib}), "true");
    EXPECT_EQ(ffi.error(lib, "ffi_answer"), "FFI dynamic library has been closed");
    // `other` is still open, so the refusal comes from the pointer: its owner is `lib`, and it
    // became invalid when `lib` was closed.
    EXPECT_EQ(ffi.error(other, "first_byte", {pointer}), "FFI symbol `first_byte` parameter 1 refers to an invalid FfiPointer");
}

TEST(FfiBuffer, AllocationLimits) {
    Ffi ffi;
    // The last row is one byte over 16 MiB, the most for a single buffer.
    const std::vector<MessageCase> cases = {
        {"none", {}, "ffi.buffer() requires a size parameter"},
        {"two", {I(1), I(2)}, "ffi.buffer() requires a size parameter"},
        {"float", {Value::number(1)}, "ffi.buffer() size must be Int, currently Float"},
        {"zero", {I(0)}, "ffi.buffer() size must be greater than 0"},
        {"over", {I(16777217)}, "ffi.buffer() size 16777217 exceeds QV_BYTES_LIMIT 16777216"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffi.error(ffi.module(), "buffer", c.args), c.message) << c.what;

    std::vector<Value> live;
    live.push_back(ffi.buffer(1));
    // The byte limit counts rounded sizes, in steps of 16: a request for 1 byte counts as 16 and
    // one for 17 as 32. Hence the 16 + 255 * 32 = 8176 bytes below.
    EXPECT_EQ(ffi_counters().buffer_bytes.load(), 16u);
    for (int i = 1; i < 256; ++i) live.push_back(ffi.buffer(17));
    EXPECT_EQ(ffi_counters().buffers.load(), 256u);
    EXPECT_EQ(ffi_counters().buffer_bytes.load(), 16u + 255u * 32u);
    // The count runs out here long before the bytes do, so this message can only come from the
    // limit of 256.
    EXPECT_EQ(ffi.error(ffi.module(), "buffer", {I(1)}), "FFI can keep at most 256 Buffers alive at once");
    // Closing frees the slot while live[0] still holds the value; the next allocation would fail
    // otherwise. clear() then releases the rest through their last references.
    EXPECT_EQ(ffi.shown(ffi.module(), "close", {live[0]}), "true");
    live.push_back(ffi.buffer(1));
    live.clear();
    EXPECT_EQ(ffi_counters().buffers.load(), 0u);
    EXPECT_EQ(ffi_counters().buffer_bytes.load(), 0u);

    // Four 16 MiB blocks fill the 64 MiB; the fifth is refused and its slot given back.
    for (int i = 0; i < 4; ++i) live.push_back(ffi.buffer(16777216));
    // 4 * 16777216 = 67108864 leaves no room, not even for one byte.
    EXPECT_EQ(ffi.error(ffi.module(), "buffer", {I(1)}), "FFI Buffer allocations exceed the byte limit of 67108864");
    // The refused buffer must not stay counted, or repeated refusals would use up the 256 slots.
    EXPECT_EQ(ffi_counters().buffers.load(), 4u);
}

TEST(FfiBuffer, MethodsStayInsideTheLength) {
    Ffi ffi;
    // Six bytes are visible, although an allocation of this size counts as 16. The ranges below
    // must be held to 6 and not to the rounded size.
    Value buffer = ffi.buffer(6);
    // Offset 6, just past the end, is valid and 7 is not. The INT64_MAX rows make sure that adding
    // offset and length cannot overflow into an accepted range. Offset 9 is both odd and too large
    // and reports alignment, so that check comes before the range.
    const std::vector<std::tuple<std::string, std::vector<Value>, std::string>> errors = {
        {"len", {I(1)}, "FfiBuffer.len() expects 0..=0 arguments, but received 1"},
        {"write", {}, "FfiBuffer.write() expects 1..=2 arguments, but received 0"},
        {"to_bytes", {I(0), I(0), I(0)}, "FfiBuffer.to_bytes() expects 0..=2 arguments, but received 3"},
        {"nope", {}, "FfiBuffer has no method `nope`"},
        {"ptr", {S("1")}, "FfiBuffer.ptr() parameter must be Int, currently String"},
        {"ptr", {I(-1)}, "FfiBuffer.ptr() parameter must be non-negative Int"},
        {"ptr", {I(7)}, "FfiBuffer.ptr() offset 7 is outside the valid range 0..=6"},
        {"write", {S("ab")}, "FfiBuffer.write() data must be Bytes, currently String"},
        {"write", {B({1, 2}), I(5)}, "FfiBuffer.write() range 5..7 exceeds the Buffer length 6"},
        {"write", {B({1}), I(INT64_MAX)}, "FfiBuffer.write() range 9223372036854775807..9223372036854775808 exceeds the Buffer length 6"},
        {"to_bytes", {I(7)}, "FfiBuffer.to_bytes() offset 7 exceeds the Buffer length 6"},
        {"to_bytes", {I(2), I(5)}, "FfiBuffer.to_bytes() offset and length exceed the Buffer range"},
        {"to_bytes", {I(2), I(INT64_MAX)}, "FfiBuffer.to_bytes() offset and length exceed the Buffer range"},
        {"to_string", {I(7)}, "FfiBuffer.to_string() offset 7 exceeds Buffer length 6"},
        {"to_wstring", {I(1)}, "FfiBuffer.to_wstring() offset must be 2-byte aligned"},
        {"to_wstring", {I(9)}, "FfiBuffer.to_wstring() offset must be 2-byte aligned"},
        {"to_wstring", {I(8)}, "FfiBuffer.to_wstring() offset 8 exceeds Buffer length 6"},
    };
    for (const auto& [name, args, message] : errors) EXPECT_EQ(ffi.error(buffer, name, args), message) << name;

    // The zeros at 2, 4 and 5 serve the reads below: text from 0 stops at 2, text from 3 stops at
    // 4, and the wide text from 4 starts on a zero unit and is empty. Bytes 1 and 2 are 'i' and 0,
    // shown in hex as 6900.
    EXPECT_EQ(ffi.shown(buffer, "write", {B({'h', 'i', 0, 'a', 0, 0})}), "6");
    EXPECT_EQ(ffi.shown(buffer, "to_string"), "hi");
    EXPECT_EQ(ffi.shown(buffer, "to_string", {I(3)}), "a");
    EXPECT_EQ(ffi.shown(buffer, "to_wstring", {I(4)}), "");
    EXPECT_EQ(ffi.shown(buffer, "to_bytes", {I(1), I(2)}), "6900");
    EXPECT_EQ(ffi.shown(buffer, "to_bytes", {I(6)}), "");
    // write() returns the number of bytes written, not the end position. The buffer now has 0xFF
    // at 4 and a terminator at 5.
    EXPECT_EQ(ffi.shown(buffer, "write", {B({0xFF, 0}), I(4)}), "2");
    // The terminator is found, but 0xFF is not UTF-8: undecodable text gives Null, while a missing
    // terminator is an error.
    EXPECT_EQ(value_type_name(ffi.call(buffer, "to_string", {I(4)})), "Null");
    // "hi" as UTF-16 units without a terminator inside the visible length.
    EXPECT_EQ(ffi.shown(buffer, "write", {B({'h', 0, 'i', 0, 'x', 0})}), "6");
    // Each zero is the upper half of a unit, so no unit is zero. The search has to end at byte 6
    // and not run on into the rest of the block.
    EXPECT_EQ(ffi.error(buffer, "to_wstring"),
              "FfiBuffer.to_wstring(): no NUL terminator was found within the visible buffer range");
    // Offset 6 passes the range check but leaves nothing to search, so the complaint is about the
    // terminator and not the offset.
    EXPECT_EQ(ffi.error(buffer, "to_string", {I(6)}),
              "FfiBuffer.to_string(): no NUL terminator was found within the visible buffer range");
    EXPECT_EQ(ffi.shown(ffi.module(), "close", {buffer}), "true");
    EXPECT_EQ(ffi.error(buffer, "len"), "FFI Buffer has been closed");
    EXPECT_EQ(ffi.shown(ffi.module(), "close", {buffer}), "false");
}

TEST(FfiUtf16, RoundTripsAndRefusesLoneSurrogates) {
    // One character each of 1, 2, 3 and 4 UTF-8 bytes.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string units = utf8_to_utf16(text);
    // The last character is U+1F600. Less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
    // 0xD83D and whose lower ten bits 0x200 give 0xDE00.
    EXPECT_EQ(units, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(utf16_to_utf8(units), text);
    // Invalid input is replaced, not refused: 0xFF and the cut-off 0xC3 each become U+FFFD. The
    // literal is split because `a` would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(utf8_to_utf16("\xFF" "a\xC3"), (std::u16string{0xFFFD, u'a', 0xFFFD}));
    // These three bytes would encode the surrogate 0xD800, which UTF-8 does not allow; each byte
    // is replaced separately.
    EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));
    // The way back is strict: a high surrogate at the end, or a low one without a high one before
    // it, fails the whole conversion, and the readable `a` is not returned either.
    EXPECT_FALSE(utf16_to_utf8(std::u16string{u'a', 0xD800}).has_value());
    EXPECT_FALSE(utf16_to_utf8(std::u16string{0xDC00, u'a'}).has_value());
}

}  // namespace
}  // namespace qv
