// Loading and closing native libraries, and reading a load's schema.
#include "libs/ffi/ffi_counters.h"
#include "libs/ffi/ffi_internal.h"
#include "platform/dynamic_library.h"

namespace qv {
namespace {

// Texts that name a file rather than a library for the system to search for.
bool looks_like_path(std::string_view text) {
    // A separator anywhere, or a leading dot or `@`, makes it a path: `./m.so` and `lib/m.so`
    // match, while `m.so` does not.
    return text.starts_with('/') || text.find_first_of("/\\") != std::string_view::npos || text.starts_with('.') ||
           text.starts_with('@');
}

std::string type_of(const Value& v) { return std::string(value_type_name(v)); }

// All or nothing: the first bad name, non-string signature or parse error rejects the whole
// schema, so a load never runs with part of its declarations.
Result<FfiSchema> parse_schema(const Value& value) {
    if (!value.is_object()) return fail("ffi.load() schema must be Object, currently it is " + type_of(value));
    const ObjectMap& map = value.as_object().map;
    if (map.size() > kFfiMaxSchemaEntries)
        return fail("ffi.load() schema exceeds the limit of " + std::to_string(kFfiMaxSchemaEntries) + " entries");
    FfiSchema schema;
    for (const auto& entry : map) {
        const std::string_view name = entry.key->view();
        if (auto error = ffi_check_symbol_name(name)) return fail(std::move(*error));
        if (!entry.value.is_string())
            return fail("The signature of `" + std::string(name) + "` in FFI schema must be String, currently it is " +
                        type_of(entry.value));
        auto signature = ffi_parse_signature(name, entry.value.text());
        if (!signature) return fail(std::move(signature).error());
        schema.insert_or_assign(std::string(name), std::move(*signature));
    }
    return schema;
}

}  // namespace

// A null module means there is nothing to unload, because ffi_library_close clears it; the slot is
// therefore given back once. A destructor has no caller to tell, so the error text is dropped.
FfiLibraryHandle::~FfiLibraryHandle() {
    std::string ignored;
    if (module) ffi_library_close(*this, ignored);
}

bool ffi_library_close(FfiLibraryHandle& library, std::string& error) {
    // Marked closed before the unload, so pointers owned by this library turn invalid even if the
    // system then refuses.
    library.closed = true;
    library.functions.clear();
    // Empties the schema but leaves the optional engaged, so the library stays strict with nothing
    // declared.
    if (library.schema) library.schema->clear();
    void* module = library.module;
    library.module = nullptr;
    if (!module) return true;
    const bool closed = dynamic_library_close(module, error);
    // The slot is released whatever the unload returned; otherwise failed unloads would use up the
    // limit for good.
    ffi_counter_release(ffi_counters().open_libraries, 1);
    return closed;
}

Result<Value> ffi_load(Vm& vm, std::vector<Value>& args, std::uint64_t pc) {
    if (vm.web_request) return fail("ffi.load() cannot load native dynamic libraries in the web request context");
    // Only path-like text is resolved against the script; a bare name stays as written for the
    // system's search. The result replaces args[0], which the checks below then read.
    if (!args.empty() && args[0].is_string() && looks_like_path(args[0].text()))
        args[0] = Value::string(vm.resolve_script_relative(args[0].text()));
    if (auto allowed = vm.require_capability(Capability::Ffi, pc); !allowed) return fail(std::move(allowed).error().message);
    if (args.empty() || args.size() > 2) return fail("ffi.load() requires path, optional schema");
    const Value& path_value = args[0];
    if (!path_value.is_string()) return fail("ffi.load() path must be String, currently " + type_of(path_value));
    const std::string path(path_value.text());
    if (path.empty()) return fail("ffi.load() dynamic library path cannot be empty");
    if (path.find('\0') != std::string::npos) return fail("ffi.load() dynamic library path cannot contain NUL");

    std::optional<FfiSchema> schema;
    // An empty schema object still engages the optional, which makes a strict library with no
    // callable export; leaving the argument out allows undeclared ones.
    if (args.size() == 2) {
        auto parsed = parse_schema(args[1]);
        if (!parsed) return fail(std::move(parsed).error());
        schema = std::move(*parsed);
    }

    FfiCounters& counters = ffi_counters();
    // The slot is taken before opening, so two threads cannot both open a library on the last one.
    // Argument checks come earlier, so their failures have no slot to return.
    if (!ffi_counter_reserve(counters.open_libraries, 1, kFfiMaxOpenLibraries))
        return fail("FFI can open at most " + std::to_string(kFfiMaxOpenLibraries) + " dynamic libraries at once");
    std::string error;
    void* module = dynamic_library_open(path, error);
    if (!module) {
        // No handle exists yet whose destructor would return the slot, so it is released here.
        ffi_counter_release(counters.open_libraries, 1);
        return fail("Failed to load dynamic library `" + path + "` (" + std::string(dynamic_library_system()) + "/" +
                    std::string(dynamic_library_machine()) + "): " +
                    (error.empty() ? std::string("dlopen failed, but system did not report the error")
                                   : "dlopen failed: " + error));
    }
    auto library = make_ref<FfiLibraryHandle>();
    // From here the handle owns both the module and its slot, and closing or destroying it gives
    // them back.
    library->module = module;
    library->schema = std::move(schema);
    return Value::ffi(FfiKind::Library, std::move(library));
}

Result<Value> ffi_close(const std::vector<Value>& args) {
    if (args.size() != 1) return fail("ffi.close() requires a FfiLibrary or FfiBuffer argument");
    const Value& handle = args[0];
    // The value kind is tested first, so the sub-kind is only read from Ffi values.
    const bool closable = handle.is(ValueKind::Ffi) &&
                          (handle.ffi_kind() == FfiKind::Library || handle.ffi_kind() == FfiKind::Buffer);
    if (!closable) return fail("ffi.close() only supports FfiLibrary or FfiBuffer, currently " + type_of(handle));
    if (handle.ffi_kind() == FfiKind::Buffer) return Value::boolean(handle.payload<FfiBufferHandle>().close());
    auto& library = handle.payload<FfiLibraryHandle>();
    // Closing twice is harmless and answers false. This also holds after a failed unload, which
    // already marked the library closed: the first call reports the error and later ones do not
    // retry.
    if (library.closed) return Value::boolean(false);
    std::string error;
    if (!ffi_library_close(library, error))
        return fail("Failed to close dynamic library: " +
                    (error.empty() ? std::string("dlclose failed, but system did not report the error")
                                   : "dlclose failed: " + error));
    return Value::boolean(true);
}

}  // namespace qv
