// Native memory blocks: ffi.buffer and the FfiBuffer methods. Every access
// is checked against the length the script asked for.
#include <array>
#include <cstring>
#include <new>

#include "lang/utf8_valid.h"
#include "libs/ffi/ffi_counters.h"
#include "libs/ffi/ffi_internal.h"
#include "libs/ffi/ffi_utf16.h"
#include "vm/bytes_limit.h"

namespace qv {
namespace {

// Serves both as the block's alignment and as the rounding unit. Allocation and release must name
// the same value, as aligned delete requires.
constexpr std::uint64_t kAlignment = 16;

std::string type_of(const Value& v) { return std::string(value_type_name(v)); }
std::string num(std::uint64_t n) { return std::to_string(n); }

// The argument counts a method takes, both ends included. ffi_buffer_method checks them before it
// reads arguments, so a method with a minimum of 1 may use args[0] freely.
struct BufferMethod {
    std::string_view name;
    std::size_t min_args;
    std::size_t max_args;
};
constexpr std::array<BufferMethod, 6> kMethods = {{
    {"len", 0, 0},
    {"ptr", 0, 1},
    {"write", 1, 2},
    {"to_bytes", 0, 2},
    {"to_string", 0, 1},
    {"to_wstring", 0, 1},
}};

// Argument `index` as a non-negative Int; `fallback` when it is absent.
Result<std::uint64_t> int_argument(std::string_view method, const std::vector<Value>& args, std::size_t index,
                                   std::uint64_t fallback) {
    // Absent means past the end of the list. A null that is passed explicitly is not absent and
    // fails as a non-Int.
    if (index >= args.size()) return fallback;
    const Value& v = args[index];
    if (!v.is_int())
        return fail("FfiBuffer." + std::string(method) + "() parameter must be Int, currently " + type_of(v));
    if (v.as_int() < 0) return fail("FfiBuffer." + std::string(method) + "() parameter must be non-negative Int");
    return static_cast<std::uint64_t>(v.as_int());
}

// The bytes from `offset` to the end of the visible length.
Result<std::uint64_t> window_start(std::string_view method, const FfiBufferHandle& buffer, std::uint64_t offset) {
    // Returns the offset itself once checked. An offset equal to the length passes and leaves an
    // empty window, in which the string readers then find no terminator.
    if (offset > buffer.length)
        return fail("FfiBuffer." + std::string(method) + "() offset " + num(offset) + " exceeds Buffer length " +
                    num(buffer.length));
    return offset;
}

// Reads up to the first NUL, without looking past the visible length. For the four bytes `a`, `b`,
// 0, `c`, offset 0 gives "ab", while offset 3 fails because no NUL follows. A text that ends
// properly but is not UTF-8 gives null, not a failure.
Result<Value> to_string(const FfiBufferHandle& buffer, std::uint64_t offset) {
    auto start = window_start("to_string", buffer, offset);
    if (!start) return fail(std::move(start).error());
    const auto* begin = buffer.memory + *start;
    const std::size_t size = static_cast<std::size_t>(buffer.length - *start);
    // An empty window skips the search, so memchr is never handed the address just past the
    // visible bytes.
    const void* nul = size ? std::memchr(begin, 0, size) : nullptr;
    if (!nul) return fail("FfiBuffer.to_string(): no NUL terminator was found within the visible buffer range");
    const std::string_view text(reinterpret_cast<const char*>(begin),
                                static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - begin));
    return utf8_is_valid(text) ? Value::string(text) : Value::null();
}

Result<Value> to_wstring(const FfiBufferHandle& buffer, std::uint64_t offset) {
    if (offset % 2 != 0) return fail("FfiBuffer.to_wstring() offset must be 2-byte aligned");
    auto start = window_start("to_wstring", buffer, offset);
    if (!start) return fail(std::move(start).error());
    // An odd byte at the end is ignored: length 7 with offset 2 leaves 5 bytes, which is 2 whole
    // units.
    const std::uint64_t units = (buffer.length - *start) / 2;
    std::u16string text;
    for (std::uint64_t i = 0; i < units; ++i) {
        const std::uint8_t* at = buffer.memory + *start + 2 * i;
        // Put together from single bytes, low byte first, so the result does not depend on the
        // host's byte order: 0x41 then 0x00 gives 0x0041.
        const char16_t unit = static_cast<char16_t>(at[0] | (at[1] << 8));
        if (unit == 0) {
            auto decoded = utf16_to_utf8(text);
            // Units that cannot be decoded give null, as invalid UTF-8 does in to_string.
            return decoded ? Value::string(*decoded) : Value::null();
        }
        text += unit;
    }
    return fail("FfiBuffer.to_wstring(): no NUL terminator was found within the visible buffer range");
}

// The pointer keeps a reference to the buffer object, so dropping the script's buffer value does
// not free the memory under it. An explicit close still does, which is why the owner and its kind
// are stored next to the address.
Value pointer_into(const Value& receiver, const FfiBufferHandle& buffer, std::uint64_t offset) {
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.memory) + offset;
    return Value::ffi(FfiKind::Pointer, make_ref<FfiPointerHandle>(FfiKind::Buffer, receiver.payload_ref<HeapObject>(),
                                                                   static_cast<std::uint64_t>(address)));
}

}  // namespace

FfiBufferHandle::~FfiBufferHandle() { close(); }

// Frees the block and gives its share of the counters back, once; later calls return false and
// change nothing. The destructor relies on this when the script has already closed the buffer.
bool FfiBufferHandle::close() noexcept {
    if (closed) return false;
    closed = true;
    if (memory) ::operator delete(memory, std::align_val_t{kAlignment});
    memory = nullptr;
    // Set only for a block that was entered in the counters. The amount released is the rounded
    // one that was reserved, not `length`, or the byte total would drift.
    if (accounted) {
        FfiCounters& counters = ffi_counters();
        ffi_counter_release(counters.buffer_bytes, accounted_bytes);
        ffi_counter_release(counters.buffers, 1);
        accounted = false;
    }
    return true;
}

Result<Value> ffi_buffer_new(Vm& vm, const std::vector<Value>& args, std::uint64_t pc) {
    // The request context is refused before the capability is asked for, and both come before the
    // arguments are looked at.
    if (vm.web_request) return fail("ffi.buffer() cannot allocate native memory in the web request context");
    if (auto allowed = vm.require_capability(Capability::Ffi, pc); !allowed) return fail(std::move(allowed).error().message);
    if (args.size() != 1) return fail("ffi.buffer() requires a size parameter");
    if (!args[0].is_int()) return fail("ffi.buffer() size must be Int, currently " + type_of(args[0]));
    if (args[0].as_int() < 1) return fail("ffi.buffer() size must be greater than 0");
    const auto size = static_cast<std::uint64_t>(args[0].as_int());
    auto limit = bytes_limit_config();
    if (!limit) return fail(std::move(limit).error());
    if (size > *limit) return fail("ffi.buffer() size " + num(size) + " exceeds QV_BYTES_LIMIT " + num(*limit));
    // The limit is at most 64 MiB, so rounding cannot overflow.
    const std::uint64_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;

    FfiCounters& counters = ffi_counters();
    // Both counters are reserved before memory is taken, so the limits hold even while the
    // allocation is under way. Each failure from here on must return what was reserved so far, or
    // the lost share would lower the limit for good.
    if (!ffi_counter_reserve(counters.buffers, 1, kFfiMaxBuffers))
        return fail("FFI can keep at most " + num(kFfiMaxBuffers) + " Buffers alive at once");
    if (!ffi_counter_reserve(counters.buffer_bytes, rounded, kFfiMaxBufferBytes)) {
        ffi_counter_release(counters.buffers, 1);
        return fail("FFI Buffer allocations exceed the byte limit of " + num(kFfiMaxBufferBytes));
    }
    // The non-throwing form gives null when memory runs out, which lets the code below undo both
    // reservations and report a message.
    void* memory = ::operator new(static_cast<std::size_t>(rounded), std::align_val_t{kAlignment}, std::nothrow);
    if (!memory) {
        ffi_counter_release(counters.buffer_bytes, rounded);
        ffi_counter_release(counters.buffers, 1);
        return fail("ffi.buffer() could not allocate " + num(rounded) + " bytes");
    }
    // The padding is cleared too. A new buffer therefore reads as zeros, and to_string on it gives
    // an empty string.
    std::memset(memory, 0, static_cast<std::size_t>(rounded));
    auto buffer = make_ref<FfiBufferHandle>();
    buffer->memory = static_cast<std::uint8_t*>(memory);
    // Scripts see the size they asked for: a request for 10 bytes takes 16, but offsets beyond 10
    // are refused.
    buffer->length = size;
    buffer->accounted = true;
    buffer->accounted_bytes = rounded;
    return Value::ffi(FfiKind::Buffer, std::move(buffer));
}

Result<Value> ffi_buffer_method(FfiBufferHandle& buffer, const Value& receiver, std::string_view name,
                                const std::vector<Value>& args) {
    // Comes before everything else, `len` included, because a closed buffer has no memory and the
    // code below does not test for that again.
    if (buffer.closed) return fail("FFI Buffer has been closed");
    const BufferMethod* method = nullptr;
    for (const BufferMethod& m : kMethods)
        if (m.name == name) method = &m;
    if (!method) return fail("FfiBuffer has no method `" + std::string(name) + "`");
    if (args.size() < method->min_args || args.size() > method->max_args)
        return fail("FfiBuffer." + std::string(name) + "() expects " + num(method->min_args) +
                    "..=" + num(method->max_args) + " arguments, but received " + num(args.size()));
    const std::uint64_t length = buffer.length;

    if (name == "len") return Value::integer(static_cast<std::int64_t>(length));
    if (name == "ptr") {
        auto offset = int_argument(name, args, 0, 0);
        if (!offset) return fail(std::move(offset).error());
        // The end itself is allowed, so a script can form the address just past the last byte.
        if (*offset > length)
            return fail("FfiBuffer.ptr() offset " + num(*offset) + " is outside the valid range 0..=" + num(length));
        return pointer_into(receiver, buffer, *offset);
    }
    if (name == "write") {
        if (!args[0].is_bytes())
            return fail("FfiBuffer.write() data must be Bytes, currently " + type_of(args[0]));
        auto offset = int_argument(name, args, 1, 0);
        if (!offset) return fail(std::move(offset).error());
        const std::vector<std::uint8_t>& data = args[0].as_bytes().data;
        const std::uint64_t size = data.size();
        // The sum is formed only after it is known not to wrap; a wrapped end could look smaller
        // than the length and pass the next test.
        if (size > UINT64_MAX - *offset) return fail("FfiBuffer.write() offset and length calculation overflow");
        const std::uint64_t end = *offset + size;
        if (end > length)
            return fail("FfiBuffer.write() range " + num(*offset) + ".." + num(end) + " exceeds the Buffer length " +
                        num(length));
        if (size) std::memcpy(buffer.memory + *offset, data.data(), static_cast<std::size_t>(size));
        return Value::integer(static_cast<std::int64_t>(size));
    }
    if (name == "to_bytes") {
        auto offset = int_argument(name, args, 0, 0);
        if (!offset) return fail(std::move(offset).error());
        if (*offset > length)
            return fail("FfiBuffer.to_bytes() offset " + num(*offset) + " exceeds the Buffer length " + num(length));
        // Without a count the rest of the buffer is taken: length 10 with offset 4 gives 6 bytes.
        // The subtraction cannot go below zero because the offset was checked just above.
        auto count = int_argument(name, args, 1, length - *offset);
        if (!count) return fail(std::move(count).error());
        if (*count > UINT64_MAX - *offset || *offset + *count > length)
            return fail("FfiBuffer.to_bytes() offset and length exceed the Buffer range");
        const std::uint8_t* begin = buffer.memory + *offset;
        // The bytes are copied, so the result stays as it is when the buffer is later written or
        // closed.
        return Value::bytes(make_ref<BytesObject>(std::vector<std::uint8_t>(begin, begin + *count)));
    }
    // Only to_string and to_wstring are left here, as the table lookup turned away unknown names.
    // A method added to the table needs its own branch above, or it would be run as to_wstring.
    auto offset = int_argument(name, args, 0, 0);
    if (!offset) return fail(std::move(offset).error());
    return name == "to_string" ? to_string(buffer, *offset) : to_wstring(buffer, *offset);
}

}  // namespace qv
