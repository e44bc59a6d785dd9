/*
 * Turns schema text into FfiSignature values and answers small questions about native types.
 * ffi_parse_signature removes the spaces, splits the text at its parentheses and commas, and sends
 * every type name through ffi_parse_type, which searches the same table that ffi_type_name reads.
 * Nothing here keeps state between calls, and refused text comes back as a message rather than an
 * exception.
 */
#include "libs/ffi/ffi_types.h"

#include <array>

namespace qv {
namespace {

// The position of a name is the numeric value of its FfiType, and lookups run in both directions,
// so the order must match the enum exactly. A new enumerator needs its name at the same place and
// a larger array size.
constexpr std::array<std::string_view, 16> kTypeNames = {
    "void", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "isize", "usize", "f32", "f64", "ptr", "cstr", "wstr",
};

std::string quoted(std::string_view symbol) { return "`" + std::string(symbol) + "`"; }

}  // namespace

std::string_view ffi_type_name(FfiType type) noexcept { return kTypeNames[static_cast<std::size_t>(type)]; }

// Relies on the enum keeping I8 to Usize together; Ptr lies after that range, so it does not count
// as an integer.
bool ffi_type_is_integer(FfiType type) noexcept { return type >= FfiType::I8 && type <= FfiType::Usize; }

Result<FfiType> ffi_parse_type(std::string_view text, std::string_view symbol, std::string_view role) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i)
        if (kTypeNames[i] == text) return static_cast<FfiType>(i);
    return fail("FFI symbol " + quoted(symbol) + " " + std::string(role) + " type `" + std::string(text) +
                "` is not supported");
}

std::optional<std::string> ffi_check_symbol_name(std::string_view name) {
    if (name.empty()) return "FFI exported symbol name cannot be empty";
    if (name.find('\0') != std::string_view::npos) return "FFI exported symbol name cannot contain NUL";
    if (name.size() > kFfiMaxSymbolBytes)
        return "FFI exported symbol name " + quoted(name) + " exceeds " + std::to_string(kFfiMaxSymbolBytes) +
               " UTF-8 bytes";
    return std::nullopt;
}

Result<FfiSignature> ffi_parse_signature(std::string_view symbol, std::string_view text) {
    // The limit applies to the raw text, before spaces are dropped.
    if (text.size() > kFfiMaxSignatureBytes)
        return fail("The signature for FFI symbol " + quoted(symbol) + " exceeds " +
                    std::to_string(kFfiMaxSignatureBytes) + " UTF-8 bytes");
    if (text.find_first_of("\t\n\f\r") != std::string_view::npos)
        return fail("The signature for FFI symbol " + quoted(symbol) + " is only allowed to use ASCII whitespace");
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (c != ' ') compact += c;
    const std::string_view s = compact;

    FfiSignature signature;
    const bool has_open = s.find('(') != std::string_view::npos;
    const bool has_close = s.find(')') != std::string_view::npos;
    // A bare type such as "i32" leaves params absent, which differs from the empty list that
    // "i32()" gives. Empty text also comes here and fails in ffi_parse_type, since no table entry
    // is empty.
    if (!has_open && !has_close) {
        auto ret = ffi_parse_type(s, symbol, "return");
        if (!ret) return fail(std::move(ret).error());
        signature.ret = *ret;
        return signature;
    }
    if (!has_open)
        return fail("FFI symbol " + quoted(symbol) + " currently only supports full signatures, such as i32(i32)");
    const std::size_t open = s.find('(');
    const std::string_view head = s.substr(0, open);
    const bool ends_closed = s.back() == ')';
    // For "i32(i32,ptr)" the size is 12 and open is 3, so inner is the 7 characters "i32,ptr". The
    // subtraction cannot wrap, because a closing last character lies after the opening one.
    const std::string_view inner = ends_closed ? s.substr(open + 1, s.size() - open - 2) : std::string_view();
    // A second pair is refused too: "i32(i32)(i32)" leaves "i32)(i32" as inner.
    if (!ends_closed || inner.find_first_of("()") != std::string_view::npos ||
        head.find(')') != std::string_view::npos)
        return fail("The full signature syntax of FFI symbol " + quoted(symbol) + " is invalid");

    auto ret = ffi_parse_type(head, symbol, "return");
    if (!ret) return fail(std::move(ret).error());
    signature.ret = *ret;
    std::vector<FfiType> params;
    if (!inner.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = inner.find(',', start);
            const std::string_view piece =
                inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            // Catches a leading, doubled or trailing comma. For "i32(i32,)" start ends up equal to
            // inner.size(), which substr accepts, giving an empty piece.
            if (piece.empty())
                return fail("The parameter type of FFI symbol " + quoted(symbol) + " cannot be empty");
            auto type = ffi_parse_type(piece, symbol, "parameter");
            if (!type) return fail(std::move(type).error());
            if (*type == FfiType::Void)
                return fail("The parameters of FFI symbol " + quoted(symbol) + " cannot be declared as void");
            params.push_back(*type);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    // Checked after the whole list is parsed, so an unsupported type is reported before an
    // excessive count; 16 parameters pass and 17 fail.
    if (params.size() > kFfiMaxParams)
        return fail("The number of parameters of FFI symbol " + quoted(symbol) + " exceeds the fixed upper limit " +
                    std::to_string(kFfiMaxParams));
    signature.params = std::move(params);
    return signature;
}

}  // namespace qv
