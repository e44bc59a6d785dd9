// Methods of Bytes receivers. A byte string is never changed by its
// methods: those that make bytes answer a new value.
#include "libs/bytes/bytes_module.h"
#include "libs/bytes/bytes_support.h"
#include "vm/calls_methods.h"

namespace qv {
namespace {

// Carries out the method calls scripts make on byte strings. A name is first mapped to an
// enumerator by bytes_method_named, which both the existence query and the dispatcher use, so the
// two agree on what exists. bytes_call then reads the receiver's bytes in place and builds the
// answer, and bytes_module_call passes that answer or its error text to the virtual machine.
// Arguments are optional except for append.
enum class BytesMethod { Unknown, Len, IsEmpty, Get, Slice, ToArray, ToHex, ToBase64, ToText, Append, Clone };

// Switching on the length first leaves at most two comparisons per name. A new method must be
// added under the case of its exact length, or it will not be found. "to_string" shares the
// enumerator of "to_hex", so both answer hexadecimal text.
BytesMethod bytes_method_named(std::string_view name) {
    switch (name.size()) {
        case 3:
            if (name == "len") return BytesMethod::Len;
            if (name == "get") return BytesMethod::Get;
            return BytesMethod::Unknown;
        case 5:
            if (name == "slice") return BytesMethod::Slice;
            if (name == "clone") return BytesMethod::Clone;
            return BytesMethod::Unknown;
        case 6:
            if (name == "to_hex") return BytesMethod::ToHex;
            if (name == "append") return BytesMethod::Append;
            return BytesMethod::Unknown;
        case 7: return name == "to_text" ? BytesMethod::ToText : BytesMethod::Unknown;
        case 8:
            if (name == "is_empty") return BytesMethod::IsEmpty;
            if (name == "to_array") return BytesMethod::ToArray;
            return BytesMethod::Unknown;
        case 9:
            if (name == "to_base64") return BytesMethod::ToBase64;
            if (name == "to_string") return BytesMethod::ToHex;
            return BytesMethod::Unknown;
        default: return BytesMethod::Unknown;
    }
}

// A slice bound: negative counts from the end (clamped at 0), beyond the
// end is the end.
std::size_t slice_bound(const Value& bound, std::size_t length) {
    const std::int64_t n = value_to_int_lossy(bound);
    const auto len = static_cast<std::int64_t>(length);
    // With length 5, a bound of -2 becomes 3 and -9 becomes 0. Comparing with -len before adding
    // keeps the result from going negative, which the unsigned cast would turn into a huge index.
    if (n < 0) return static_cast<std::size_t>(n < -len ? 0 : len + n);
    return n > len ? length : static_cast<std::size_t>(n);
}

// Accepts whatever value_to_byte_vec can convert. The tail may borrow from args[0], so it is
// copied into the new vector while the arguments are still alive.
Result<Value> append(const std::vector<std::uint8_t>& bytes, const std::vector<Value>& args) {
    if (args.empty()) return fail("bytes.append: missing data");
    auto data = value_to_byte_vec(args[0], "bytes.append");
    if (!data) return fail(std::move(data).error());
    const auto tail = data->bytes();
    // The joined length is checked before anything is allocated, since two parts that each fit the
    // limit may exceed it together.
    if (auto ok = bytes_check_limit(std::uint64_t{bytes.size()} + tail.size(), "bytes.append"); !ok)
        return fail(std::move(ok).error());
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() + tail.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), tail.begin(), tail.end());
    // The length was checked above under the name "bytes.append", so the value is made directly
    // and not through value_from_byte_vec, which would check again as "bytes".
    return value_bytes_from(std::move(out));
}

Result<Value> bytes_call(const Value& receiver, std::string_view name, const std::vector<Value>& args) {
    const std::vector<std::uint8_t>& bytes = receiver.as_bytes().data;
    const Value* first = args.empty() ? nullptr : &args[0];
    switch (bytes_method_named(name)) {
        case BytesMethod::Len: return Value::integer(static_cast<std::int64_t>(bytes.size()));
        case BytesMethod::IsEmpty: return Value::boolean(bytes.empty());
        case BytesMethod::Get: {
            // Without an argument the index is 0, the first byte.
            std::int64_t i = first ? value_to_int_lossy(*first) : 0;
            const auto len = static_cast<std::int64_t>(bytes.size());
            // Negative indexes count from the end: with 3 bytes, -1 becomes 2, while -4 becomes -1
            // and is caught by the next test. An index outside the bytes answers Empty, not an
            // error.
            if (i < 0) i += len;
            if (i < 0 || i >= len) return Value::empty();
            return Value::integer(bytes[static_cast<std::size_t>(i)]);
        }
        case BytesMethod::Slice: {
            // The start is included and the end is not: bounds 1 and 3 give the bytes at 1 and 2.
            // A missing bound stands for the beginning or the end.
            const std::size_t start = first ? slice_bound(*first, bytes.size()) : 0;
            const std::size_t end = args.size() > 1 ? slice_bound(args[1], bytes.size()) : bytes.size();
            // Crossed or equal bounds, such as 3 and 1, give an empty byte string. The return also
            // protects the iterator range below, which needs start before end.
            if (start >= end) return value_bytes_from({});
            return value_from_byte_vec(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                                                 bytes.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        case BytesMethod::ToArray: {
            ValueItems items;
            items.reserve(bytes.size());
            for (std::uint8_t b : bytes) items.push_back(Value::integer(b));
            return value_array_from(std::move(items));
        }
        case BytesMethod::ToHex: return Value::string(bytes_to_hex(bytes, first ? value_to_string(*first) : ""));
        // The method reads its mode as a number only (the text "2" is 2);
        // mode names are for the `bytes` built-in's decoding.
        case BytesMethod::ToBase64:
            return Value::string(base64_encode(bytes_as_text(bytes), base64_engine_for_mode(first)));
        case BytesMethod::ToText: {
            const std::string_view text = bytes_as_text(bytes);
            // Bytes that are not valid UTF-8 answer Null, so a script can test for this case
            // without handling an error.
            return utf8_is_valid(text) ? Value::string(text) : Value::null();
        }
        case BytesMethod::Append: return append(bytes, args);
        // No method changes a byte string, so answering the receiver itself serves as a clone.
        case BytesMethod::Clone: return receiver;
        case BytesMethod::Unknown: break;
    }
    // Reached just for Unknown, as every other case returns.
    return fail("bytes value has no method `" + std::string(name) + "`");
}

}  // namespace

bool bytes_has_method(std::string_view name) noexcept { return bytes_method_named(name) != BytesMethod::Unknown; }

// `args` arrives as a mutable reference but is only read here.
CallResult bytes_module_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                             std::vector<Value>& args, std::uint64_t pc) {
    return method_text_result(vm, bytes_call(receiver, name, args), pc);
}

}  // namespace qv
