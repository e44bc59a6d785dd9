// Member lookup and method dispatch of the four Ffi sub-kinds: the module's
// three names, a library's symbols (any valid name its schema allows), a
// buffer's methods; a pointer answers no method.
#include <array>

#include "libs/ffi/ffi_counters.h"
#include "libs/ffi/ffi_internal.h"
#include "libs/ffi/ffi_module.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"
#include "vm/runtime_stats.h"

namespace qv {
namespace {

// Consulted for member reads only; calls go straight to ffi_buffer_method. A method added there
// but not here could be called, yet would read as empty.
constexpr std::array<std::string_view, 6> kBufferMethods = {"len", "ptr", "write", "to_bytes", "to_string",
                                                            "to_wstring"};

bool is_buffer_method(std::string_view name) {
    for (std::string_view n : kBufferMethods)
        if (n == name) return true;
    return false;
}

// Reads a member without calling it: library symbols and buffer methods become references bound to
// the receiver. An empty optional defers to the method table, whereas an empty Value is itself the
// answer.
std::optional<Result<Value>> read_ffi_member(const Vm& vm, const Value& receiver, std::string_view name,
                                             bool through_this) {
    switch (receiver.ffi_kind()) {
        case FfiKind::Module: return std::nullopt;  // the method table
        case FfiKind::Pointer: return Value::empty();
        case FfiKind::Library: {
            if (vm.web_request) return fail("FFI resource property cannot be accessed in the context of a web request");
            if (auto error = ffi_check_symbol_name(name)) return fail(std::move(*error));
            const auto& library = receiver.payload<FfiLibraryHandle>();
            // Must come before the schema test: closing clears the schema, so in the other order a
            // closed strict library would report its symbols as undeclared.
            if (library.closed) return fail("FFI dynamic library has been closed");
            if (library.schema && !library.schema->contains(name))
                return fail("Strict schema does not declare the export symbol `" + std::string(name) +
                            "`, the current mode will not fall back to declaration-free calling");
            // Without a schema, any well-formed name gets this far; whether the library really
            // exports it is not looked up here.
            return method_reference(receiver, name, through_this);
        }
        case FfiKind::Buffer: {
            if (vm.web_request) return fail("FFI resource property cannot be accessed in the context of a web request");
            // Once closed, every read fails, even of a known method such as `len`; while open, an
            // unknown name just reads as empty.
            if (receiver.payload<FfiBufferHandle>().closed) return fail("FFI Buffer has been closed");
            return is_buffer_method(name) ? method_reference(receiver, name, through_this) : Value::empty();
        }
    }
    return Value::empty();
}

// The arguments are mutable because ffi_load rewrites the path in place. An unknown name gives an
// empty value instead of an error.
Result<Value> module_method(Vm& vm, std::string_view name, std::vector<Value>& args, std::uint64_t pc) {
    if (name == "load") return ffi_load(vm, args, pc);
    if (name == "buffer") return ffi_buffer_new(vm, args, pc);
    if (name == "close") return ffi_close(args);
    return Value::empty();
}

// Libraries and buffers refuse web requests, then need the capability;
// closing needs neither.
Result<Value> handle_method(Vm& vm, const Value& receiver, std::string_view name, std::vector<Value>& args,
                            std::uint64_t pc) {
    if (vm.web_request)
        return fail("FFI dynamic library function `" + std::string(name) +
                    "` cannot be called in the web request context");
    if (auto allowed = vm.require_capability(Capability::Ffi, pc); !allowed)
        return fail(std::move(allowed).error().message);
    if (receiver.ffi_kind() == FfiKind::Library)
        return ffi_call_symbol(receiver.payload<FfiLibraryHandle>(), receiver, name, args);
    // Whatever is not a library is taken as a buffer, which holds because ffi_module_call sends
    // only those two sub-kinds here. Another sub-kind routed this way would be read as the wrong
    // payload.
    return ffi_buffer_method(receiver.payload<FfiBufferHandle>(), receiver, name, args);
}

// Three separate loads, not one snapshot: a buffer opened or closed meanwhile may show in one
// figure and not yet in another.
FfiStatsFigures ffi_figures() {
    const FfiCounters& c = ffi_counters();
    return FfiStatsFigures{c.open_libraries.load(), c.buffers.load(), c.buffer_bytes.load()};
}

}  // namespace

// Single entry for every Ffi call, reached from the method table or as the fallback. It picks by
// the receiver's sub-kind before the name, so an export called `load` or `close` still runs as
// that library's export.
CallResult ffi_module_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                           std::vector<Value>& args, std::uint64_t pc) {
    switch (receiver.ffi_kind()) {
        case FfiKind::Module: return method_text_result(vm, module_method(vm, name, args, pc), pc);
        case FfiKind::Library:
        case FfiKind::Buffer: return method_text_result(vm, handle_method(vm, receiver, name, args, pc), pc);
        // Leaves the switch for the error below: calling a method on a pointer fails, although
        // reading a member of one gives empty.
        case FfiKind::Pointer: break;
    }
    return fail(vm.runtime_error("FfiPointer does not support calling `" + std::string(name) + "`", pc));
}

void register_ffi(Registry& r) {
    KindEntry& ffi = r.add_kind(ValueKind::Ffi, "ffi");
    ffi.read_member = read_ffi_member;
    // The capability is checked per operation: closing and the module's
    // unknown names need none.
    r.add_methods(ValueKind::Ffi, {{"load", ffi_module_call}, {"close", ffi_module_call}, {"buffer", ffi_module_call}});
    // Symbols of a library and the methods of a buffer.
    ffi.fallback = ffi_module_call;
    // Hands the statistics a function instead of numbers, so the counters are read when it is
    // called, not at registration.
    stats_providers().ffi = ffi_figures;
}

}  // namespace qv
