// Member lookup of the four Ffi sub-kinds: the module's three names, a
// library's symbols (any valid name its schema allows), a buffer's methods.
#include <array>

#include "libs/ffi/ffi_handles.h"
#include "libs/ffi/ffi_module.h"
#include "vm/registry.h"

namespace qv {
namespace {

constexpr std::array<MethodEntry, 3> kModuleMethods = {{
    {"load", method_not_built},
    {"close", method_not_built},
    {"buffer", method_not_built},
}};
constexpr std::array<std::string_view, 6> kBufferMethods = {"len", "ptr", "write", "to_bytes", "to_string",
                                                            "to_wstring"};

constexpr std::size_t kMaxSymbolBytes = 255;

std::optional<std::string> ffi_check_symbol_name(std::string_view name) {
    if (name.empty()) return "FFI exported symbol name cannot be empty";
    if (name.find('\0') != std::string_view::npos) return "FFI exported symbol name cannot contain NUL";
    if (name.size() > kMaxSymbolBytes)
        return "FFI exported symbol name `" + std::string(name) + "` exceeds " + std::to_string(kMaxSymbolBytes) +
               " UTF-8 bytes";
    return std::nullopt;
}

bool is_buffer_method(std::string_view name) {
    for (std::string_view n : kBufferMethods)
        if (n == name) return true;
    return false;
}

std::optional<Result<Value>> read_ffi_member(const Vm& vm, const Value& receiver, std::string_view name,
                                             bool through_this) {
    switch (receiver.ffi_kind()) {
        case FfiKind::Module: return std::nullopt;  // the method table
        case FfiKind::Pointer: return Value::empty();
        case FfiKind::Library: {
            if (vm.web_request) return fail("FFI resource property cannot be accessed in the context of a web request");
            if (auto error = ffi_check_symbol_name(name)) return fail(std::move(*error));
            const auto& library = receiver.payload<FfiLibraryHandle>();
            if (library.closed) return fail("FFI dynamic library has been closed");
            if (library.schema && !library.schema->contains(std::string(name)))
                return fail("Strict schema does not declare the export symbol `" + std::string(name) +
                            "`, the current mode will not fall back to declaration-free calling");
            return method_reference(receiver, name, through_this);
        }
        case FfiKind::Buffer: {
            if (vm.web_request) return fail("FFI resource property cannot be accessed in the context of a web request");
            if (receiver.payload<FfiBufferHandle>().closed) return fail("FFI Buffer has been closed");
            return is_buffer_method(name) ? method_reference(receiver, name, through_this) : Value::empty();
        }
    }
    return Value::empty();
}

}  // namespace

void register_ffi(Registry& r) {
    KindEntry& ffi = r.add_kind(ValueKind::Ffi, "ffi");
    ffi.read_member = read_ffi_member;
    ffi.capability = Capability::Ffi;
    r.add_methods(ValueKind::Ffi, kModuleMethods);
    // Symbols of a library and the methods of a buffer.
    ffi.fallback = method_not_built;
}

}  // namespace qv
