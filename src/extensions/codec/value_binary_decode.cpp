// Decoding: every read checks what remains, every length and count is held
// against its limit before anything is reserved for it, and only the
// payloads of strings and Bytes are copied.
#include <algorithm>
#include <cstring>
#include <new>

#include "extensions/codec/value_binary.h"
#include "lang/utf8_valid.h"

namespace qv {
namespace {

// High half first, so 31 gives "1f".
std::string hex_byte(std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[b >> 4], kDigits[b & 0xF]};
}

// Gives the next `n` bytes as a view into the input and moves past them. When too few remain it
// fails without moving, so the position never passes the end and remaining() cannot wrap below
// zero. The other reads here all go through it.
Result<std::span<const std::uint8_t>> take(ValueBinaryReader& r, std::size_t n) {
    if (r.remaining() < n)
        return fail("Truncated QvValueBinary data: need " + std::to_string(n) + " bytes, " +
                    std::to_string(r.remaining()) + " bytes remain");
    auto bytes = r.input.subspan(r.position, n);
    r.position += n;
    return bytes;
}

// Builds the number from its bytes, lowest first, so the host's byte order does not matter: 10 27
// 00 00 in hex is 0x10 + 0x27 * 256 = 10000.
template <class T>
Result<T> little_endian(ValueBinaryReader& r) {
    auto bytes = take(r, sizeof(T));
    if (!bytes) return fail(std::move(bytes).error());
    T v = 0;
    // Each byte is widened to T before the shift; as a plain int it could not be shifted by the 32
    // to 56 bits an eight-byte number needs.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(bytes.value()[i]) << (8 * i));
    return v;
}

// Reads a four-byte length or count and refuses it when above the limit; a value equal to the
// limit passes. Whether that many bytes are really there is left to the reads that follow.
Result<std::uint32_t> checked_length(ValueBinaryReader& r, std::string_view what, std::uint64_t limit,
                                     std::string_view kind) {
    auto n = little_endian<std::uint32_t>(r);
    if (!n) return n;
    if (n.value() > limit)
        return fail("QvValueBinary " + std::string(what) + " " + std::string(kind) + " " + std::to_string(n.value()) +
                    " exceeds the limit of " + std::to_string(limit));
    return n;
}

// Strings, field names and type names all come through here, so one length limit and one UTF-8
// check cover them. The text is checked while still a view, and only valid text is copied.
Result<Text> read_text(ValueBinaryReader& r, std::string_view what) {
    auto n = checked_length(r, what, r.limits.max_string_bytes, "length");
    if (!n) return fail(std::move(n).error());
    auto bytes = take(r, n.value());
    if (!bytes) return fail(std::move(bytes).error());
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto fault = utf8_first_fault(text))
        return fail("QvValueBinary " + std::string(what) + " is not valid UTF-8: " + utf8_fault_text(*fault));
    try {
        return StringObject::make(text);
    } catch (const std::bad_alloc&) {
        return fail("Failed to allocate QvValueBinary decoding buffer");
    }
}

// Calls back into decode_value_binary one level deeper for each item; the depth check there is
// what bounds the recursion.
Result<Value> read_array(ValueBinaryReader& r, std::uint64_t depth) {
    auto n = checked_length(r, "array item", r.limits.max_array_items, "count");
    if (!n) return fail(std::move(n).error());
    ValueItems items;
    // The count is only a claim, so the reservation is capped by the bytes left: a count of 65536
    // with 10 bytes remaining reserves 10 places, and the loop then fails when the data runs out.
    try {
        // Each element takes at least its tag byte.
        items.reserve(std::min<std::size_t>(n.value(), r.remaining()));
    } catch (const std::bad_alloc&) {
        return fail("Failed to allocate QvValueBinary array");
    }
    for (std::uint32_t i = 0; i < n.value(); ++i) {
        auto item = decode_value_binary(r, depth + 1);
        if (!item) return item;
        items.push_back(std::move(item.value()));
    }
    return Value::array(make_ref<ArrayObject>(std::move(items)));
}

Result<Value> read_object(ValueBinaryReader& r, std::uint64_t depth) {
    auto n = checked_length(r, "object field", r.limits.max_object_fields, "count");
    if (!n) return fail(std::move(n).error());
    Value object = Value::new_object();
    // A reference into the object that is returned, so the fields are filled in place.
    ObjectMap& map = object.as_object().map;
    // Five is four bytes of name length plus one tag byte. A count of 1000 with 50 bytes left
    // reserves room for 10 fields.
    try {
        // Each field takes at least its name's length and its value's tag.
        map.reserve(std::min<std::size_t>(n.value(), r.remaining() / 5));
    } catch (const std::bad_alloc&) {
        return fail("Failed to allocate QvValueBinary object");
    }
    for (std::uint32_t i = 0; i < n.value(); ++i) {
        auto name = read_text(r, "object field name");
        if (!name) return fail(std::move(name).error());
        // A repeated name is an error here, unlike in object_from_entries, where the later value
        // wins. Testing before the value is decoded saves that work for a field that will be
        // refused.
        if (map.contains(*name.value()))
            return fail("QvValueBinary object contains duplicate field `" + std::string(name.value()->view()) + "`");
        auto value = decode_value_binary(r, depth + 1);
        if (!value) return value;
        map.set(std::move(name.value()), std::move(value.value()));
    }
    return object;
}

// Rebuilds the handle from its ids and type name in the order the encoder writes them. Only a zero
// type id and an empty name are refused; whether the ids refer to a living object is not looked up
// here.
Result<Value> read_extension_object(ValueBinaryReader& r) {
    auto module = little_endian<std::uint64_t>(r);
    if (!module) return fail(std::move(module).error());
    auto type_id = little_endian<std::uint32_t>(r);
    if (!type_id) return fail(std::move(type_id).error());
    if (type_id.value() == 0) return fail("QvValueBinary extension object type_id must not be 0");
    auto object_id = little_endian<std::uint64_t>(r);
    if (!object_id) return fail(std::move(object_id).error());
    auto name = read_text(r, "extension object type name");
    if (!name) return fail(std::move(name).error());
    if (name.value()->view().empty()) return fail("QvValueBinary extension object type name must not be empty");
    return Value::extension_object(
        make_ref<ExtensionObjectHandle>(std::move(name.value()), module.value(), type_id.value(), object_id.value()));
}

}  // namespace

// Reads a tag and then the payload it calls for, leaving the position just after the value. With
// the default limit, depth 64 is accepted and 65 refused. The limit on the total size is not
// checked here, so a caller that needs it must test the input first, as decode_call_result does.
// After a failure the position stays where reading stopped.
Result<Value> decode_value_binary(ValueBinaryReader& r, std::uint64_t depth) {
    if (depth > r.limits.max_depth)
        return fail("QvValueBinary nesting depth " + std::to_string(depth) + " exceeds the limit of " +
                    std::to_string(r.limits.max_depth));
    auto tag = take(r, 1);
    if (!tag) return fail(std::move(tag).error());
    // The enum has a fixed underlying type, so casting an unknown byte is well defined; it matches
    // no case and reaches the failure after the switch.
    switch (static_cast<ValueBinaryTag>(tag.value()[0])) {
        case ValueBinaryTag::Empty: return Value::empty();
        case ValueBinaryTag::Null: return Value::null();
        case ValueBinaryTag::Bool: {
            auto b = take(r, 1);
            if (!b) return fail(std::move(b).error());
            // Accepting just 0 and 1 leaves each truth value a single encoding.
            if (b.value()[0] > 1) return fail("Invalid QvValueBinary bool byte " + std::to_string(b.value()[0]));
            return Value::boolean(b.value()[0] == 1);
        }
        case ValueBinaryTag::Int: {
            auto v = little_endian<std::uint64_t>(r);
            if (!v) return fail(std::move(v).error());
            // Read unsigned, then reinterpreted as two's complement: eight 0xff bytes give -1.
            return Value::integer(static_cast<std::int64_t>(v.value()));
        }
        case ValueBinaryTag::Float: {
            auto bits = little_endian<std::uint64_t>(r);
            if (!bits) return fail(std::move(bits).error());
            // An exponent of eleven one bits marks exactly the infinities and NaNs. The encoder
            // applies the same test, so neither direction lets them through.
            if (((bits.value() >> 52) & 0x7FF) == 0x7FF)
                return fail("QvValueBinary does not support decoding NaN or Infinity");
            double f;
            std::memcpy(&f, &bits.value(), sizeof f);
            return Value::number(f);
        }
        case ValueBinaryTag::String: {
            auto text = read_text(r, "string");
            if (!text) return fail(std::move(text).error());
            return Value::string(std::move(text.value()));
        }
        case ValueBinaryTag::Bytes: {
            auto n = checked_length(r, "Bytes", r.limits.max_bytes_length, "length");
            if (!n) return fail(std::move(n).error());
            // Taken before the copy is made, so the allocation cannot be larger than the input
            // that is present.
            auto bytes = take(r, n.value());
            if (!bytes) return fail(std::move(bytes).error());
            try {
                return Value::bytes(make_ref<BytesObject>(std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
            } catch (const std::bad_alloc&) {
                return fail("Failed to allocate QvValueBinary decoding buffer");
            }
        }
        case ValueBinaryTag::Array: return read_array(r, depth);
        case ValueBinaryTag::Object: return read_object(r, depth);
        case ValueBinaryTag::ExtensionObject: return read_extension_object(r);
    }
    return fail("Unsupported QvValueBinary value tag 0x" + hex_byte(tag.value()[0]));
}

// A failed Result means the envelope itself is malformed. An error the extension reported is a
// successful decoding with is_error set, and callers must test both.
Result<CallResultOutcome> decode_call_result(std::span<const std::uint8_t> input, const ValueBinaryLimits& limits) {
    if (input.size() > limits.max_total_bytes)
        return fail("QvValueBinary input size " + std::to_string(input.size()) + " exceeds the limit of " +
                    std::to_string(limits.max_total_bytes) + " bytes");
    ValueBinaryReader r{input, 0, limits};
    auto marker = take(r, 1);
    if (!marker) return fail(std::move(marker).error());
    // The value is decoded, and leftovers are refused, before the marker is judged, so damaged
    // data is reported ahead of an unknown marker. In hex, 01 05 02 00 00 00 6e 6f is an error
    // envelope with the text "no".
    auto value = decode_value_binary(r, 0);
    if (!value) return fail(std::move(value).error());
    if (r.remaining() > 0) return fail("QvValueBinary contains " + std::to_string(r.remaining()) + " trailing bytes");
    CallResultOutcome outcome;
    switch (marker.value()[0]) {
        case 0x00: outcome.value = std::move(value.value()); return outcome;
        case 0x01:
            if (!value->is_string())
                return fail("QvValueBinary call error envelope must contain a string, found " +
                            std::string(value_type_name(value.value())));
            outcome.is_error = true;
            outcome.error = std::string(value->text());
            return outcome;
        default: return fail("Unsupported QvValueBinary call result marker 0x" + hex_byte(marker.value()[0]));
    }
}

}  // namespace qv
