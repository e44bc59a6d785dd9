// Encoding: one buffer grown by doubling, the whole-size limit checked before every
// write, each container checked against its count limit (and for cycles
// along the current path) before anything of it is written.
#include <algorithm>
#include <cstring>
#include <new>

#include "extensions/codec/value_binary.h"

namespace qv {
namespace {

// Holds the state of one encoding. value() picks the form by kind, and array() and object() call
// it back one level deeper for what they contain. Every byte goes through room(), the one place
// that enforces the total size. A failure leaves partial output and unpopped path entries behind,
// so an Encoder serves one encoding and is then dropped.
class Encoder {
public:
    explicit Encoder(const ValueBinaryLimits& limits) : limits_(limits) {}

    Result<void> value(const Value& v, std::uint64_t depth);
    Result<void> call_args(std::span<const Value> args);
    // Cuts off the unused tail left by doubling and gives the buffer away, so it comes last.
    ValueBinary take() {
        out_.resize(size_);
        return std::move(out_);
    }

private:
    // Room for `n` more bytes at the end of the buffer, or the limit's or
    // the allocation's failure. The buffer grows by doubling: its size is
    // what has been written, and only that is ever read.
    Result<std::uint8_t*> room(std::size_t n) {
        // Added in 64 bits before comparing with the limit. The limit applies to the bytes
        // written, not to the buffer, whose doubled size may be larger.
        const std::uint64_t total = static_cast<std::uint64_t>(size_) + n;
        if (total > limits_.max_total_bytes)
            return fail("QvValueBinary encoded size " + std::to_string(total) + " exceeds the limit of " +
                        std::to_string(limits_.max_total_bytes) + " bytes");
        // The first write makes the buffer 256 bytes. With 250 written and 10 more needed the
        // total is 260, so it grows to 512; a single large write gets its full size at once.
        if (total > out_.size()) {
            // A vector throws bad_alloc when memory runs out and length_error when the size is
            // beyond what it can ever hold. Both become an ordinary failure.
            try {
                out_.resize(std::max<std::size_t>(total, std::max<std::size_t>(out_.size() * 2, 256)));
            } catch (const std::bad_alloc&) {
                return fail("Failed to allocate QvValueBinary encoding buffer");
            } catch (const std::length_error&) {
                return fail("Failed to allocate QvValueBinary encoding buffer");
            }
        }
        // Good only until the next call, because growing may move the buffer.
        std::uint8_t* at = out_.data() + size_;
        // The bytes count as written from here on, so the caller must fill all of them.
        size_ = static_cast<std::size_t>(total);
        return at;
    }
    Result<void> write(const void* data, std::size_t n) {
        auto at = room(n);
        if (!at) return fail(std::move(at).error());
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (n > 0) std::memcpy(at.value(), data, n);
        return {};
    }
    Result<void> tag(ValueBinaryTag t) {
        auto at = room(1);
        if (!at) return fail(std::move(at).error());
        *at.value() = static_cast<std::uint8_t>(t);
        return {};
    }
    template <class T>
    Result<void> little_endian(T v) {
        auto at = room(sizeof(T));
        if (!at) return fail(std::move(at).error());
        // Lowest byte first on any host: 0x01020304 is written as 04 03 02 01. The number of bytes
        // follows from the argument's type, so callers cast to the exact width the format asks
        // for.
        for (std::size_t i = 0; i < sizeof(T); ++i) at.value()[i] = static_cast<std::uint8_t>(v >> (8 * i));
        return {};
    }
    // Checks the length and also writes it, unlike count_checked. The comparison with UINT32_MAX
    // keeps the cast from cutting off high bits when a caller sets a larger limit.
    Result<void> length_checked(std::string_view what, std::size_t length, std::uint64_t limit) {
        if (length > limit || length > UINT32_MAX)
            return fail("QvValueBinary " + std::string(what) + " length " + std::to_string(length) +
                        " exceeds the limit of " + std::to_string(limit));
        return little_endian(static_cast<std::uint32_t>(length));
    }
    // Writes nothing, because a container's tag has to come before its count and neither should be
    // written for a container that is refused.
    Result<void> count_checked(std::string_view what, std::size_t count, std::uint64_t limit) {
        if (count > limit || count > UINT32_MAX)
            return fail("QvValueBinary " + std::string(what) + " count " + std::to_string(count) +
                        " exceeds the limit of " + std::to_string(limit));
        return {};
    }
    // A length-checked run of text bytes.
    Result<void> text(std::string_view what, std::string_view s) {
        if (auto ok = length_checked(what, s.size(), limits_.max_string_bytes); !ok) return ok;
        return write(s.data(), s.size());
    }
    // Compares identities, not contents, so equal but separate containers pass. A plain search is
    // enough because the depth limit keeps the path short.
    static bool on_path(const std::vector<const void*>& path, const void* id) {
        for (const void* p : path)
            if (p == id) return true;
        return false;
    }
    Result<void> array(const Value& v, std::uint64_t depth);
    Result<void> object(const Value& v, std::uint64_t depth);

    // A reference, so the limits passed in must outlive the encoder.
    const ValueBinaryLimits& limits_;
    ValueBinary out_;       // its first size_ bytes are the encoding so far
    std::size_t size_ = 0;
    std::vector<const void*> arrays_;   // the arrays being written, outermost first
    std::vector<const void*> objects_;  // the objects being written
};

// Looks for the array among those still being written around it. An array that contains itself is
// thus reported as a cycle at its first repetition, before the depth limit is reached.
Result<void> Encoder::array(const Value& v, std::uint64_t depth) {
    if (on_path(arrays_, v.identity())) return fail("QvValueBinary does not support cyclic array references");
    const ValueItems& items = v.as_array().items;
    if (auto ok = count_checked("array item", items.size(), limits_.max_array_items); !ok) return ok;
    if (auto ok = tag(ValueBinaryTag::Array); !ok) return ok;
    if (auto ok = little_endian(static_cast<std::uint32_t>(items.size())); !ok) return ok;
    // On the path only while its items are written. The same array appearing twice side by side is
    // therefore no cycle and is simply written twice.
    arrays_.push_back(v.identity());
    for (const Value& item : items)
        if (auto ok = value(item, depth + 1); !ok) return ok;
    arrays_.pop_back();
    return {};
}

// Works like array(), with a path of its own; a cycle running through both kinds is caught as soon
// as either container comes round again.
Result<void> Encoder::object(const Value& v, std::uint64_t depth) {
    if (on_path(objects_, v.identity())) return fail("QvValueBinary does not support cyclic object references");
    const ObjectMap& map = v.as_object().map;
    if (auto ok = count_checked("object field", map.size(), limits_.max_object_fields); !ok) return ok;
    if (auto ok = tag(ValueBinaryTag::Object); !ok) return ok;
    if (auto ok = little_endian(static_cast<std::uint32_t>(map.size())); !ok) return ok;
    objects_.push_back(v.identity());
    // Fields go out in the map's order. A name is a bare length and text without a tag, while its
    // value is a complete tagged encoding.
    for (const auto& entry : map.entries()) {
        if (auto ok = text("object field name", entry.key->view()); !ok) return ok;
        if (auto ok = value(entry.value, depth + 1); !ok) return ok;
    }
    objects_.pop_back();
    return {};
}

// Writes one value, tag first. The top value is at depth 0, so with the default limit a value at
// depth 65 is refused, the same bound the decoder uses.
Result<void> Encoder::value(const Value& v, std::uint64_t depth) {
    if (depth > limits_.max_depth)
        return fail("QvValueBinary nesting depth " + std::to_string(depth) + " exceeds the limit of " +
                    std::to_string(limits_.max_depth));
    switch (v.kind()) {
        case ValueKind::Null: return tag(ValueBinaryTag::Null);
        case ValueKind::Empty: return tag(ValueBinaryTag::Empty);
        case ValueKind::Int: {
            if (auto ok = tag(ValueBinaryTag::Int); !ok) return ok;
            // The cast keeps the two's complement bits, so -1 becomes eight 0xff bytes.
            return little_endian(static_cast<std::uint64_t>(v.as_int()));
        }
        case ValueKind::Float: {
            std::uint64_t bits;
            const double f = v.as_float();
            // Copying the bits is the well-defined way to see a double as an integer; a numeric
            // cast would convert the value instead.
            std::memcpy(&bits, &f, sizeof bits);
            if (((bits >> 52) & 0x7FF) == 0x7FF) return fail("QvValueBinary does not support transporting NaN or Infinity");
            if (auto ok = tag(ValueBinaryTag::Float); !ok) return ok;
            return little_endian(bits);
        }
        case ValueKind::Bool: {
            if (auto ok = tag(ValueBinaryTag::Bool); !ok) return ok;
            const std::uint8_t byte = v.as_bool() ? 1 : 0;
            return write(&byte, 1);
        }
        case ValueKind::String: {
            if (auto ok = tag(ValueBinaryTag::String); !ok) return ok;
            return text("string", v.text());
        }
        case ValueKind::Bytes: {
            const auto& data = v.as_bytes().data;
            if (auto ok = tag(ValueBinaryTag::Bytes); !ok) return ok;
            if (auto ok = length_checked("Bytes", data.size(), limits_.max_bytes_length); !ok) return ok;
            return write(data.data(), data.size());
        }
        case ValueKind::Array: return array(v, depth);
        case ValueKind::Object: return object(v, depth);
        case ValueKind::ExtensionObject: {
            const ExtensionObjectHandle& h = v.as_extension_object();
            if (auto ok = tag(ValueBinaryTag::ExtensionObject); !ok) return ok;
            // The width written comes from each field's own type. The decoder reads eight bytes,
            // then four, then eight, so changing a field's type in the handle would change the
            // format.
            if (auto ok = little_endian(h.module_id); !ok) return ok;
            if (auto ok = little_endian(h.type_id); !ok) return ok;
            if (auto ok = little_endian(h.object_id); !ok) return ok;
            return text("extension object type name", h.type_name->view());
        }
        // Any kind without a tag ends here, named by its type in the error.
        default:
            return fail("QvValueBinary does not support encoding values of type `" + std::string(value_type_name(v)) +
                        "`");
    }
}

// Produces the same form as an Array value without needing one to exist, and so has no identity to
// put on the path. The arguments null and true give, in hex, 07 02 00 00 00 01 02 01.
Result<void> Encoder::call_args(std::span<const Value> args) {
    if (auto ok = count_checked("array item", args.size(), limits_.max_array_items); !ok) return ok;
    if (auto ok = tag(ValueBinaryTag::Array); !ok) return ok;
    if (auto ok = little_endian(static_cast<std::uint32_t>(args.size())); !ok) return ok;
    // The enclosing Array stands at depth 0, so the arguments start at 1, which matches how a
    // decoder will count them.
    for (const Value& arg : args)
        if (auto ok = value(arg, 1); !ok) return ok;
    return {};
}

}  // namespace

// The buffer is handed out only after the whole value has been written; on failure the partial
// bytes go away with the encoder.
Result<ValueBinary> encode_value_binary(const Value& value, const ValueBinaryLimits& limits) {
    Encoder encoder(limits);
    if (auto ok = encoder.value(value, 0); !ok) return fail(std::move(ok).error());
    return encoder.take();
}

Result<ValueBinary> encode_call_args(std::span<const Value> args, const ValueBinaryLimits& limits) {
    Encoder encoder(limits);
    if (auto ok = encoder.call_args(args); !ok) return fail(std::move(ok).error());
    return encoder.take();
}

Value object_from_entries(std::vector<std::pair<std::string, Value>> entries) {
    Value object = Value::new_object();
    ObjectMap& map = object.as_object().map;
    // Later entries win: "a" 1, "b" 2, "a" 3 leaves "a" as 3, still ahead of "b". The list is
    // taken by value so that its values can be moved out.
    for (auto& [name, value] : entries) map.set(std::string_view(name), std::move(value));
    return object;
}

}  // namespace qv
