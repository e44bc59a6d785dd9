// Calling a library's exports: a call interface prepared once per export
// (declared, or inferred from the first call's arguments and then locked),
// arguments converted into fixed per-call storage, results converted back.
#include <ffi.h>

#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "lang/utf8_valid.h"
#include "libs/ffi/ffi_internal.h"
#include "libs/ffi/ffi_utf16.h"
#include "platform/dynamic_library.h"
#include "vm/bytes_limit.h"

namespace qv {

// How an inferred parameter was fixed by the first call.
enum class ParamLock : std::uint8_t { I32, Ptr, Wstr, AnsiAscii };

// All that is needed to call one export again without a new lookup. `cif` keeps a pointer to
// `arg_types`, so the object must stay where it was prepared; it is therefore made on the heap and
// passed around by shared pointer, never copied.
struct PreparedFunction {
    std::string name;
    std::size_t count = 0;
    std::array<FfiType, kFfiMaxParams> params{};
    bool inferred = false;  // then `locks` rule the conversions
    std::array<ParamLock, kFfiMaxParams> locks{};
    FfiType ret = FfiType::I32;
    // Points into the loaded library and is usable only while that library stays loaded.
    void* entry = nullptr;
    ffi_cif cif{};
    std::array<ffi_type*, kFfiMaxParams> arg_types{};
};

namespace {

constexpr std::string_view kLibraryClosed = "FFI dynamic library has been closed";
constexpr std::string_view kBufferClosed = "FFI Buffer has been closed";

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }
std::string type_of(const Value& v) { return std::string(value_type_name(v)); }
std::string num(std::uint64_t n) { return std::to_string(n); }

// Chooses how libffi passes a value. Isize and Usize use the 64-bit descriptors, and the three
// pointer-like types share one, since they differ only in how script values are converted to and
// from them.
ffi_type* ffi_type_descriptor(FfiType type) noexcept {
    switch (type) {
        case FfiType::Void: return &ffi_type_void;
        case FfiType::I8: return &ffi_type_sint8;
        case FfiType::I16: return &ffi_type_sint16;
        case FfiType::I32: return &ffi_type_sint32;
        case FfiType::I64:
        case FfiType::Isize: return &ffi_type_sint64;
        case FfiType::U8: return &ffi_type_uint8;
        case FfiType::U16: return &ffi_type_uint16;
        case FfiType::U32: return &ffi_type_uint32;
        case FfiType::U64:
        case FfiType::Usize: return &ffi_type_uint64;
        case FfiType::F32: return &ffi_type_float;
        case FfiType::F64: return &ffi_type_double;
        case FfiType::Ptr:
        case FfiType::Cstr:
        case FfiType::Wstr: return &ffi_type_pointer;
    }
    return &ffi_type_void;
}

// The kind test comes first so that ffi_kind is asked only of Ffi values.
bool is_ffi(const Value& v, FfiKind kind) { return v.is(ValueKind::Ffi) && v.ffi_kind() == kind; }

bool in_i32(std::int64_t n) {
    return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
}

std::string expects_message(std::string_view name, std::size_t expected, std::size_t given) {
    return "FFI symbol " + quoted(name) + " expects " + num(expected) + " arguments, but received " + num(given);
}

// `index` counts from 0 and is shown from 1, so index 0 is reported as parameter 1.
std::string inference_error(std::string_view name, std::size_t index, const Value& value, std::string_view reason) {
    return "FFI symbol " + quoted(name) + " parameter " + num(index + 1) + " (" + type_of(value) +
           ") cannot be inferred safely: " + std::string(reason) +
           "; provide a full signature matching the native prototype, such as i32(i32)";
}

// Parameter types and locks from the first call's arguments.
Result<void> infer_signature(PreparedFunction& fn, std::string_view name, const std::vector<Value>& args) {
    // Must come before the loop, which writes into arrays of exactly this many entries.
    if (args.size() > kFfiMaxParams)
        return fail("The number of parameters of FFI symbol " + quoted(name) + " exceeds the fixed upper limit " +
                    num(kFfiMaxParams));
    fn.inferred = true;
    fn.count = args.size();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Value& v = args[i];
        std::string_view reason;
        if (v.is_int()) {
            // 2147483647 is accepted as i32, but 2147483648 fails: guessing a wider type could
            // pass the argument in a form the export does not expect.
            if (in_i32(v.as_int())) {
                fn.params[i] = FfiType::I32, fn.locks[i] = ParamLock::I32;
                continue;
            }
            reason = "Int is outside the i32 range allowed for signature inference";
        } else if (v.is_null() || is_ffi(v, FfiKind::Pointer) || is_ffi(v, FfiKind::Buffer)) {
            // A first call with null locks the parameter as a pointer, so a later String at the
            // same place is refused, even where the export would take one.
            fn.params[i] = FfiType::Ptr, fn.locks[i] = ParamLock::Ptr;
            continue;
        } else if (v.is_string()) {
            // The encoding is taken from the last letter of the export name, and case matters:
            // `OpenW` makes a String UTF-16, `OpenA` makes it a narrow string limited to ASCII,
            // and `Open` fails.
            if (name.ends_with('W')) {
                fn.params[i] = FfiType::Wstr, fn.locks[i] = ParamLock::Wstr;
                continue;
            }
            if (name.ends_with('A')) {
                fn.params[i] = FfiType::Cstr, fn.locks[i] = ParamLock::AnsiAscii;
                continue;
            }
            reason = "string encoding cannot be inferred from the export name; on Windows, only uppercase W/A "
                     "suffixes provide an encoding hint";
        } else if (v.is(ValueKind::Float)) {
            reason = "Float does not distinguish C float from double";
        } else if (v.is(ValueKind::Bool)) {
            reason = "Bool may map to _Bool, BOOL, or an integer of another width";
        } else {
            reason = "the current QV type has no single safe C ABI mapping";
        }
        // The first argument that cannot be inferred ends the attempt. The half-filled function is
        // dropped by the caller, so nothing stays locked.
        return fail(inference_error(name, i, v, reason));
    }
    return {};
}

// Settles the signature, looks up the symbol and prepares the call interface, in that order, so a
// wrong argument count is reported before the library is searched. The result is not put in the
// cache here; ffi_call_symbol does that once a call has succeeded.
Result<std::shared_ptr<PreparedFunction>> prepare(FfiLibraryHandle& library, std::string_view name,
                                                  const std::vector<Value>& args) {
    auto fn = std::make_shared<PreparedFunction>();
    fn->name = std::string(name);
    if (library.schema) {
        auto declared = library.schema->find(name);
        if (declared == library.schema->end())
            return fail("Strict schema does not declare the export symbol " + quoted(name) +
                        ", the current mode will not fall back to declaration-free calling");
        const FfiSignature& signature = declared->second;
        // A schema entry may declare only the return type. Its parameters are then inferred and
        // locked as they are without a schema, while the declared return type still applies.
        if (signature.params) {
            if (signature.params->size() != args.size())
                return fail(expects_message(name, signature.params->size(), args.size()));
            fn->count = signature.params->size();
            std::copy(signature.params->begin(), signature.params->end(), fn->params.begin());
        } else if (auto inferred = infer_signature(*fn, name, args); !inferred) {
            return fail(std::move(inferred).error());
        }
        fn->ret = signature.ret;
    } else {
        if (auto inferred = infer_signature(*fn, name, args); !inferred) return fail(std::move(inferred).error());
        // The arguments say nothing about the return type, so without a schema the result is read
        // as i32. An export that returns a pointer needs a declared signature.
        fn->ret = FfiType::I32;
    }
    // Counts the functions already cached. When the cache is full, those can still be called,
    // since a cached name does not come through here.
    if (library.functions.size() >= kFfiMaxPreparedFunctions)
        return fail("FFI function cache for one dynamic library exceeds the limit of " +
                    num(kFfiMaxPreparedFunctions) + " entries");
    if (!library.module) return fail(std::string(kLibraryClosed));
    std::string error;
    fn->entry = dynamic_library_symbol(library.module, fn->name, error);
    if (!fn->entry)
        return fail("The export symbol " + quoted(name) + " cannot be found in the dynamic library: " +
                    (error.empty() ? std::string("dlsym failed, but system did not report the error")
                                   : "dlsym failed: " + error));
    // The descriptors must be in place before ffi_prep_cif, which reads them to lay out the call
    // and keeps the pointer to them for later calls.
    for (std::size_t i = 0; i < fn->count; ++i) fn->arg_types[i] = ffi_type_descriptor(fn->params[i]);
    const ffi_status status = ffi_prep_cif(&fn->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(fn->count),
                                           ffi_type_descriptor(fn->ret), fn->arg_types.data());
    if (status != FFI_OK)
        return fail("FFI symbol " + quoted(name) + " call interface could not be prepared (status " +
                    num(static_cast<std::uint64_t>(status)) + ")");
    return fn;
}

// One argument in the exact width its type calls for. All members start at the same address, so a
// pointer to the slot serves libffi whichever member was written.
union Slot {
    std::int8_t i8;
    std::int16_t i16;
    std::int32_t i32;
    std::int64_t i64;
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    float f32;
    double f64;
    void* ptr;
};

// The converted strings of one call; they live until the native function returns.
struct Temporaries {
    std::array<std::string, kFfiMaxParams> narrow;
    std::array<std::u16string, kFfiMaxParams> wide;
};

// The storage of a single call. `addresses` points into `slots`, so the frame must not be moved
// once arguments are converted, and it must live until the result has been read.
struct CallFrame {
    std::string_view name;
    std::array<Slot, kFfiMaxParams> slots{};
    std::array<void*, kFfiMaxParams> addresses{};
    // Made on the first string argument: integer-only calls allocate nothing.
    std::unique_ptr<Temporaries> temporaries;

    // The strings sit in a heap object that does not move, so pointers into them stay valid while
    // later arguments are converted. This matters for short strings, whose characters may lie
    // inside the string object itself.
    Temporaries& temps() {
        if (!temporaries) temporaries = std::make_unique<Temporaries>();
        return *temporaries;
    }
    // Whether `address` lies inside one of this call's converted strings.
    bool in_temporary(std::uintptr_t address) const {
        if (!temporaries) return false;
        for (const std::string& s : temporaries->narrow) {
            const auto start = reinterpret_cast<std::uintptr_t>(s.data());
            // The size includes the NUL that string_argument appends. For "ab" it is 3, so the
            // terminator's address still counts as inside and the one after it does not. Entries
            // that no argument used are empty and are skipped.
            if (!s.empty() && address >= start && address < start + s.size()) return true;
        }
        for (const std::u16string& s : temporaries->wide) {
            const auto start = reinterpret_cast<std::uintptr_t>(s.data());
            if (!s.empty() && address >= start && address < start + s.size() * sizeof(char16_t)) return true;
        }
        return false;
    }
};

// The value must be an FfiPointer or an FfiBuffer: callers deal with null and other kinds first,
// because anything that is not a Pointer is read as a Buffer here.
Result<void*> pointer_argument(const CallFrame& frame, std::size_t index, const Value& v) {
    if (is_ffi(v, FfiKind::Pointer)) {
        const auto& pointer = v.payload<FfiPointerHandle>();
        if (!pointer.valid())
            return fail("FFI symbol " + quoted(frame.name) + " parameter " + num(index + 1) +
                        " refers to an invalid FfiPointer");
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(pointer.address));
    }
    const auto& buffer = v.payload<FfiBufferHandle>();
    // A closed buffer has a null `memory`; without this test the native function would be handed
    // null as if the script had passed it.
    if (buffer.closed) return fail(std::string(kBufferClosed));
    return static_cast<void*>(buffer.memory);
}

// A String argument as a NUL-terminated temporary (UTF-8 bytes, or UTF-16 units).
Result<void*> string_argument(CallFrame& frame, std::size_t index, std::string_view text, bool wide) {
    auto limit = bytes_limit_config();
    if (!limit) return fail(std::move(limit).error());
    auto prefix = [&] { return "FFI symbol " + quoted(frame.name); };
    if (!wide) {
        // Native code stops at the first NUL, so a String with one inside would be cut short
        // without notice.
        if (text.find('\0') != std::string_view::npos)
            return fail(prefix() + " cstr parameter " + num(index + 1) + " cannot contain an internal NUL");
        // The limit applies to the text without its terminator, so a text of exactly that many
        // bytes passes.
        if (text.size() > *limit)
            return fail(prefix() + " parameter " + num(index + 1) + " (cstr) encodes to " + num(text.size()) +
                        " bytes, exceeding QV_BYTES_LIMIT " + num(*limit));
        std::string& temporary = frame.temps().narrow[index];
        // Reserving room for the terminator first avoids a second allocation when it is appended.
        temporary.reserve(text.size() + 1);
        temporary.assign(text);
        temporary.push_back('\0');
        return static_cast<void*>(temporary.data());
    }
    std::u16string units = utf8_to_utf16(text);
    if (units.find(u'\0') != std::u16string::npos)
        return fail(prefix() + " wstr parameter " + num(index + 1) + " cannot contain an internal NUL");
    // Halving the limit compares units with units and avoids a product that could overflow: a
    // limit of 10 bytes allows 5 units. Again the terminator is not counted.
    if (units.size() > *limit / 2)
        return fail(prefix() + " parameter " + num(index + 1) + " (wstr) exceeds QV_BYTES_LIMIT " + num(*limit) +
                    " after encoding");
    units.push_back(u'\0');
    std::u16string& temporary = frame.temps().wide[index];
    temporary = std::move(units);
    // The address is taken after the move, since moving a short string may place its characters
    // elsewhere.
    return static_cast<void*>(temporary.data());
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// An inferred parameter: the value must fit the kind the first call locked.
Result<void> convert_locked(CallFrame& frame, std::size_t i, ParamLock lock, const Value& v) {
    // Holds later calls to the types the first call settled, since the prepared interface cannot
    // change. The first call passes through here too, so its values are converted by the same
    // rules. Nothing is rounded or coerced: a Bool is refused where an Int was locked.
    Slot& slot = frame.slots[i];
    auto violation = [&](std::string_view reason) { return fail(inference_error(frame.name, i, v, reason)); };
    switch (lock) {
        case ParamLock::I32:
            if (!v.is_int()) return violation("the parameter was locked as i32 by the first call");
            if (!in_i32(v.as_int()))
                return violation("The parameter is locked as i32, but the current Int is out of i32 range");
            slot.i32 = static_cast<std::int32_t>(v.as_int());
            return {};
        case ParamLock::Ptr: {
            if (v.is_null()) {
                slot.ptr = nullptr;
                return {};
            }
            if (!is_ffi(v, FfiKind::Pointer) && !is_ffi(v, FfiKind::Buffer))
                return violation(
                    "the parameter was locked as ptr by the first call; only null, FfiPointer, or FfiBuffer is allowed");
            auto address = pointer_argument(frame, i, v);
            if (!address) return fail(std::move(address).error());
            slot.ptr = *address;
            return {};
        }
        case ParamLock::Wstr:
        case ParamLock::AnsiAscii: {
            const bool wide = lock == ParamLock::Wstr;
            // Null is accepted for a locked string and passes a null pointer, which is not the
            // same as an empty String: that one passes the address of a terminator.
            if (v.is_null()) {
                slot.ptr = nullptr;
                return {};
            }
            if (!v.is_string())
                return violation(wide ? "the parameter was locked as wstr by the first call; only String or null is "
                                        "allowed"
                                      : "the parameter was locked as ansi_ascii by the first call; only an ASCII "
                                        "String or null is allowed");
            // Windows reads the strings of A exports in the active code page. ASCII means the same
            // in the usual code pages, whereas other UTF-8 bytes could turn into different
            // characters.
            if (!wide && !is_ascii(v.text()))
                return violation("Windows A export only allows ASCII; please use W export and wstr in preference");
            auto address = string_argument(frame, i, v.text(), wide);
            if (!address) return fail(std::move(address).error());
            slot.ptr = *address;
            return {};
        }
    }
    return {};
}

struct IntRange {
    std::int64_t min;
    std::int64_t max;
};

// The values a script Int may take for each integer type, both ends included. A script Int is a
// signed 64-bit number, so U64 and Usize stop at its maximum instead of their own. The default
// serves I64 and Isize, where every Int fits.
IntRange range_of(FfiType type) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    switch (type) {
        case FfiType::I8: return {-128, 127};
        case FfiType::I16: return {-32768, 32767};
        case FfiType::I32: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
        case FfiType::U8: return {0, 255};
        case FfiType::U16: return {0, 65535};
        case FfiType::U32: return {0, 4294967295LL};
        case FfiType::U64:
        case FfiType::Usize: return {0, kMax};
        default: return {kMin, kMax};
    }
}

// The value must have passed range_of, because the casts would cut it silently. Writing the member
// of the right width matters: libffi reads just that many bytes from the slot's address.
void store_integer(Slot& slot, FfiType type, std::int64_t n) {
    switch (type) {
        case FfiType::I8: slot.i8 = static_cast<std::int8_t>(n); break;
        case FfiType::I16: slot.i16 = static_cast<std::int16_t>(n); break;
        case FfiType::I32: slot.i32 = static_cast<std::int32_t>(n); break;
        case FfiType::U8: slot.u8 = static_cast<std::uint8_t>(n); break;
        case FfiType::U16: slot.u16 = static_cast<std::uint16_t>(n); break;
        case FfiType::U32: slot.u32 = static_cast<std::uint32_t>(n); break;
        case FfiType::U64:
        case FfiType::Usize: slot.u64 = static_cast<std::uint64_t>(n); break;
        default: slot.i64 = n; break;
    }
}

// A declared parameter: the value must be of a kind the type takes.
Result<void> convert_declared(CallFrame& frame, std::size_t i, FfiType type, const Value& v) {
    // Converts by the declared type and is wider than inference in what it takes, because the type
    // is known: Bool, Float and 64-bit Ints are possible here.
    Slot& slot = frame.slots[i];
    auto mismatch = [&] {
        return fail("FFI symbol " + quoted(frame.name) + " parameter " + num(i + 1) + " requires " +
                    std::string(ffi_type_name(type)) + ", but received " + type_of(v));
    };
    if (ffi_type_is_integer(type)) {
        std::int64_t n = 0;
        // A Bool counts as 1 or 0 for any integer type. A Float is refused, even a whole one, so
        // no fraction is lost unseen.
        if (v.is_int()) n = v.as_int();
        else if (v.is(ValueKind::Bool)) n = v.as_bool() ? 1 : 0;
        else return mismatch();
        const IntRange range = range_of(type);
        // For u8, 255 is stored while 256 and -1 fail; nothing wraps around.
        if (n < range.min || n > range.max)
            return fail("FFI symbol " + quoted(frame.name) + " argument " + num(i + 1) + " is outside the " +
                        std::string(ffi_type_name(type)) + " range");
        store_integer(slot, type, n);
        return {};
    }
    switch (type) {
        case FfiType::F32:
        case FfiType::F64: {
            double d = 0;
            if (v.is_int()) d = static_cast<double>(v.as_int());
            else if (v.is(ValueKind::Float)) d = v.as_float();
            else return mismatch();
            // Rounding twice can give another number. For 2^60 + 2^36 + 1 the nearest single is
            // 2^60 + 2^37, but a double first drops the final 1, leaving an exact tie that then
            // rounds to 2^60.
            if (type == FfiType::F32) {
                // An Int goes straight to the nearest single, not through double.
                slot.f32 = v.is_int() ? static_cast<float>(v.as_int()) : static_cast<float>(d);
            } else {
                slot.f64 = d;
            }
            return {};
        }
        case FfiType::Ptr: {
            if (v.is_null()) {
                slot.ptr = nullptr;
                return {};
            }
            // An Int is not taken as an address; a pointer has to come from a Pointer or Buffer
            // value, or be null.
            if (!is_ffi(v, FfiKind::Pointer) && !is_ffi(v, FfiKind::Buffer)) return mismatch();
            auto address = pointer_argument(frame, i, v);
            if (!address) return fail(std::move(address).error());
            slot.ptr = *address;
            return {};
        }
        case FfiType::Cstr:
        case FfiType::Wstr: {
            if (v.is_null()) {
                slot.ptr = nullptr;
                return {};
            }
            if (!v.is_string()) return mismatch();
            auto address = string_argument(frame, i, v.text(), type == FfiType::Wstr);
            if (!address) return fail(std::move(address).error());
            slot.ptr = *address;
            return {};
        }
        // Integer types were handled above, so a parameter declared as Void ends here and is
        // refused.
        default: return mismatch();
    }
}

Value pointer_value(FfiKind owner_kind, Ref<HeapObject> owner, std::uintptr_t address) {
    return Value::ffi(FfiKind::Pointer,
                      make_ref<FfiPointerHandle>(owner_kind, std::move(owner), static_cast<std::uint64_t>(address)));
}

bool within_buffer(const FfiBufferHandle& buffer, std::uintptr_t address) {
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.memory);
    // The end counts as inside, as native code often returns the position just past the last byte.
    // With start 1000 and length 16, 1016 belongs to the buffer and 1017 does not. Subtracting
    // after the first test avoids both a negative distance and an overflowing sum.
    return address >= start && address - start <= buffer.length;
}

// A returned address belongs to the buffer it points into (a buffer given
// as an argument, or the buffer of a pointer argument), else to the owner
// of the pointer argument it equals, else to the library: memory a buffer
// lends must not outlive its closing through a pointer the library owns.
Result<Value> pointer_result(const CallFrame& frame, const Value& library, const std::vector<Value>& args,
                             std::uintptr_t address) {
    // A null address becomes the script's null, so no Pointer value is made for it.
    if (address == 0) return Value::null();
    for (const Value& arg : args) {
        if (!is_ffi(arg, FfiKind::Buffer)) continue;
        const auto& buffer = arg.payload<FfiBufferHandle>();
        // Conversion has already refused closed buffers, so one found closed here was closed after
        // that. Its address range is gone and ownership can no longer be decided.
        if (buffer.closed) return fail(std::string(kBufferClosed));
        if (within_buffer(buffer, address)) return pointer_value(FfiKind::Buffer, arg.payload_ref<HeapObject>(), address);
    }
    for (const Value& arg : args) {
        if (!is_ffi(arg, FfiKind::Pointer)) continue;
        const auto& pointer = arg.payload<FfiPointerHandle>();
        if (pointer.owner_kind != FfiKind::Buffer) continue;
        // The cast relies on `owner_kind`, which was tested on the line before it.
        const auto& buffer = *static_cast<const FfiBufferHandle*>(pointer.owner.get());
        if (buffer.closed) return fail(std::string(kBufferClosed));
        if (within_buffer(buffer, address)) return pointer_value(FfiKind::Buffer, pointer.owner, address);
    }
    for (const Value& arg : args) {
        if (!is_ffi(arg, FfiKind::Pointer)) continue;
        const auto& pointer = arg.payload<FfiPointerHandle>();
        // Reached when no buffer claims the address. Only an exact match takes over the argument's
        // owner: an address 8 bytes further on falls through to the library, since a bare pointer
        // has no known length.
        if (pointer.address == address) return pointer_value(pointer.owner_kind, pointer.owner, address);
    }
    // The strings are freed when the call ends, so a pointer into them must not be given out. This
    // has to come before the last line, which would accept the address as library memory.
    if (frame.in_temporary(address))
        return fail("ptr return value of FFI symbol " + quoted(frame.name) +
                    " points into a temporary string owned by this call; the address is invalid once the call "
                    "completes");
    return pointer_value(FfiKind::Library, library.payload_ref<HeapObject>(), address);
}

// Looks for the NUL within the byte limit, so a missing terminator cannot make it read on without
// end. With a limit of 8, seven characters and a NUL pass, while eight bytes without a NUL fail.
// Bytes that are not UTF-8 give null, just as a null pointer does.
Result<Value> cstr_result(std::string_view name, const char* text) {
    if (!text) return Value::null();
    auto limit = bytes_limit_config();
    if (!limit) return fail(std::move(limit).error());
    const std::size_t length = ::strnlen(text, static_cast<std::size_t>(*limit));
    if (length == *limit)
        return fail("FFI symbol " + quoted(name) + " returned a cstr with no NUL terminator within QV_BYTES_LIMIT " +
                    num(*limit));
    const std::string_view bytes(text, length);
    return utf8_is_valid(bytes) ? Value::string(bytes) : Value::null();
}

Result<Value> wstr_result(std::string_view name, const char16_t* units) {
    if (!units) return Value::null();
    auto limit = bytes_limit_config();
    if (!limit) return fail(std::move(limit).error());
    // The limit is in bytes and the scan is in units of two bytes, so a limit of 8 allows at most
    // 3 units and their terminator.
    const std::uint64_t max_units = *limit / 2;
    std::uint64_t length = 0;
    while (length < max_units && units[length] != 0) ++length;
    if (length == max_units)
        return fail("FFI symbol " + quoted(name) + " returned a wstr with no NUL terminator within QV_BYTES_LIMIT " +
                    num(*limit));
    // The units are read in the host's own order here, unlike FfiBuffer.to_wstring, which puts
    // them together from bytes.
    auto text = utf16_to_utf8(std::u16string_view(units, static_cast<std::size_t>(length)));
    return text ? Value::string(*text) : Value::null();
}

// Copies the bytes out instead of casting the pointer, which keeps the read within the aliasing
// rules. T must not be larger than the storage.
template <class T>
T read_return(const unsigned char* storage) {
    T value;
    std::memcpy(&value, storage, sizeof value);
    return value;
}

Result<Value> convert_result(const CallFrame& frame, FfiType type, const unsigned char* storage, const Value& library,
                             const std::vector<Value>& args) {
    // Integers narrower than a register come back widened to ffi_arg.
    const auto wide_signed = read_return<ffi_sarg>(storage);
    // Both wide reads are made before the type is looked at. They stay within the 16 zeroed bytes
    // and are used only by the types of 32 bits or fewer.
    const auto wide_unsigned = read_return<ffi_arg>(storage);
    switch (type) {
        // A function without a result gives the empty value, which is distinct from the null of a
        // returned null pointer.
        case FfiType::Void: return Value::empty();
        // The cast keeps the low bits and drops the widening: low byte 0xFF becomes -1 here and
        // 255 for U8.
        case FfiType::I8: return Value::integer(static_cast<std::int8_t>(wide_signed));
        case FfiType::I16: return Value::integer(static_cast<std::int16_t>(wide_signed));
        case FfiType::I32: return Value::integer(static_cast<std::int32_t>(wide_signed));
        case FfiType::I64:
        case FfiType::Isize: return Value::integer(read_return<std::int64_t>(storage));
        case FfiType::U8: return Value::integer(static_cast<std::uint8_t>(wide_unsigned));
        case FfiType::U16: return Value::integer(static_cast<std::uint16_t>(wide_unsigned));
        case FfiType::U32: return Value::integer(static_cast<std::uint32_t>(wide_unsigned));
        case FfiType::U64:
        case FfiType::Usize: {
            const auto n = read_return<std::uint64_t>(storage);
            // A value above the largest signed 64-bit number is reported as an error; a plain cast
            // would turn 2^63 into a negative Int.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail(std::string(ffi_type_name(type)) + " return value of FFI symbol " + quoted(frame.name) +
                            " cannot be represented as a QV Int");
            return Value::integer(static_cast<std::int64_t>(n));
        }
        // Floating results are not widened as integers are, so they are read at their own width.
        case FfiType::F32: return Value::number(read_return<float>(storage));
        case FfiType::F64: return Value::number(read_return<double>(storage));
        case FfiType::Ptr:
            return pointer_result(frame, library, args, reinterpret_cast<std::uintptr_t>(read_return<void*>(storage)));
        case FfiType::Cstr: return cstr_result(frame.name, static_cast<const char*>(read_return<void*>(storage)));
        case FfiType::Wstr: return wstr_result(frame.name, static_cast<const char16_t*>(read_return<void*>(storage)));
    }
    return Value::empty();
}

}  // namespace

// Runs one call from name to result: take the prepared function from the cache or make it, convert
// the arguments into the frame, call, convert the result, and cache a new function last.
// `receiver` is the library's own value, needed as the owner of returned pointers.
Result<Value> ffi_call_symbol(FfiLibraryHandle& library, const Value& receiver, std::string_view name,
                              const std::vector<Value>& args) {
    if (auto error = ffi_check_symbol_name(name)) return fail(std::move(*error));
    if (library.closed) return fail(std::string(kLibraryClosed));
    std::shared_ptr<PreparedFunction> fresh;
    // Borrowed from the cache or from `fresh`, whichever holds the function; it owns nothing
    // itself.
    const PreparedFunction* fn = nullptr;
    if (auto cached = library.functions.find(name); cached != library.functions.end()) {
        fn = cached->second.get();
        // The count is fixed for a cached name, even when it was inferred: an export first called
        // with two arguments keeps taking two.
        if (fn->count != args.size()) return fail(expects_message(name, fn->count, args.size()));
    } else {
        auto prepared = prepare(library, name, args);
        if (!prepared) return fail(std::move(prepared).error());
        fresh = std::move(*prepared);
        fn = fresh.get();
    }
    if (library.closed) return fail(std::string(kLibraryClosed));
    if (fn->count != args.size()) return fail(expects_message(name, fn->count, args.size()));

    // Declared outside the loop and kept to the end of the function, since both the native code
    // and convert_result may use the strings it owns.
    CallFrame frame;
    frame.name = name;
    for (std::size_t i = 0; i < fn->count; ++i) {
        auto converted = fn->inferred ? convert_locked(frame, i, fn->locks[i], args[i])
                                      : convert_declared(frame, i, fn->params[i], args[i]);
        // One bad argument ends the call before any native code has run.
        if (!converted) return fail(std::move(converted).error());
        frame.addresses[i] = &frame.slots[i];
    }
    // libffi writes small integer results as a whole ffi_arg, so the storage must be larger than
    // the declared type. Sixteen aligned bytes hold any return type of this file.
    alignas(16) unsigned char storage[16] = {};
    ffi_call(const_cast<ffi_cif*>(&fn->cif), FFI_FN(fn->entry), storage, frame.addresses.data());
    // Must run while the frame is alive: a function may return one of its string arguments, and a
    // cstr or wstr result is then read from the frame's own strings.
    auto result = convert_result(frame, fn->ret, storage, receiver, args);
    if (!result) return result;
    // Reached only when the result could be converted too. A failed first call therefore leaves no
    // locked signature behind, and the next call infers afresh from its own arguments.
    if (fresh) library.functions.insert_or_assign(fresh->name, std::move(fresh));
    return result;
}

}  // namespace qv
