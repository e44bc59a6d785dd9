// The native types a signature names, signatures, and the parsing of a
// library's schema (export name -> signature text).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lang/result.h"

namespace qv {

struct MapObject;

enum class FfiType : std::uint8_t {
    Void, I8, I16, I32, I64, U8, U16, U32, U64, Isize, Usize, F32, F64, Ptr, Cstr, Wstr,
};

inline constexpr std::size_t kFfiMaxParams = 16;
inline constexpr std::size_t kFfiMaxSchemaEntries = 128;
inline constexpr std::size_t kFfiMaxSignatureBytes = 512;
inline constexpr std::size_t kFfiMaxSymbolBytes = 255;

std::string_view ffi_type_name(FfiType type) noexcept;
bool ffi_type_is_integer(FfiType type) noexcept;

struct FfiSignature {
    // Absent for an entry that names only the return type: the parameters
    // are inferred from the first call.
    std::optional<std::vector<FfiType>> params;
    FfiType ret = FfiType::I32;
};

// Heterogeneous lookup by string_view, so a call does not build a string.
struct FfiNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using FfiNameMap = std::unordered_map<std::string, T, FfiNameHash, std::equal_to<>>;
using FfiSchema = FfiNameMap<FfiSignature>;

// The type named exactly `text`; `role` is "return" or "parameter".
Result<FfiType> ffi_parse_type(std::string_view text, std::string_view symbol, std::string_view role);
// An export name scripts may call: 1 to 255 bytes, no NUL.
std::optional<std::string> ffi_check_symbol_name(std::string_view name);
// One schema entry's signature text.
Result<FfiSignature> ffi_parse_signature(std::string_view symbol, std::string_view text);

}  // namespace qv
