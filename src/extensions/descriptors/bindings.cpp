/*
 * Turns the JSON text of a bindings description into checked structs, and maps type words to value
 * kinds. The `read_*` functions first build the whole tree through one StrictJsonReader passed
 * down by reference; `validate_bindings` then applies the rules that span fields, entries and the
 * manifest. The first failure ends the work and no partial result is handed out. Word and field
 * tables are tied by position to enums and `switch` cases, so both sides have to change together.
 */
#include "extensions/descriptors/bindings.h"

#include <array>
#include <unordered_set>

#include "extensions/descriptors/names.h"
#include "extensions/descriptors/record_reader.h"

namespace qv {
namespace {

// The order follows BindingValueType, since a word's index is cast to the enum on reading and back
// in `binding_type_name`: "int" is at 4, and so is Int. "any" has to stay first, because
// `is_concrete_binding_type` skips index 0.
constexpr std::array<std::string_view, 10> kTypeWords = {"any",   "empty",  "null",  "bool",  "int",
                                                        "float", "string", "bytes", "array", "object"};
constexpr std::array<std::string_view, 4> kRoleWords = {"value", "path_read", "path_write", "path_dir"};
constexpr std::array<std::string_view, 2> kLifecycleWords = {"call", "dispose"};

using F = FieldNeed;
// A field's position in its table is the number its reader switches on: in kMethodFields "returns"
// is 3 and "lifecycle", at 4, falls to `default`. Before a field is appended, the present
// `default` has to become a numbered case, or both would be stored in the same member.
constexpr RecordField kBindingsFields[] = {{"api_version", F::Required}, {"functions"}, {"objects"}};
constexpr RecordField kFunctionFields[] = {{"name", F::Required}, {"id", F::Required}, {"params"},
                                           {"returns", F::Required}};
constexpr RecordField kObjectFields[] = {{"name", F::Required}, {"type_id", F::Required}, {"methods"}};
constexpr RecordField kMethodFields[] = {{"name", F::Required}, {"id", F::Required}, {"params"},
                                         {"returns", F::Required}, {"lifecycle"}};
constexpr RecordField kParamFields[] = {{"name", F::Required}, {"type", F::Required}, {"role"}};
constexpr RecordShape kBindingsShape{"ExtensionBindings", kBindingsFields};
constexpr RecordShape kFunctionShape{"BindingFunction", kFunctionFields};
constexpr RecordShape kObjectShape{"BindingObject", kObjectFields};
constexpr RecordShape kMethodShape{"BindingMethod", kMethodFields};
constexpr RecordShape kParamShape{"BindingParam", kParamFields};

// The cast lets one helper serve strings, numbers and enums: index 2 in kRoleWords becomes
// PathWrite. A failed read leaves the field as it was and passes on the error.
template <class T, class U>
Result<void> store(Result<U> read, T& field) {
    if (!read) return fail(std::move(read).error());
    field = static_cast<T>(std::move(read.value()));
    return {};
}

// Reads a list of records, each with `read_one` into a new element.
template <class T, class ReadOne>
Result<void> read_records(StrictJsonReader& r, std::vector<T>& out, ReadOne read_one) {
    return read_list(r, [&](std::size_t, std::size_t) -> Result<void> {
        // The element is added before it is read, so a failure leaves a half-filled one, which
        // `read_bindings` drops with the whole tree. The reference stays valid because nested
        // readers grow only vectors inside the element, not `out`.
        out.emplace_back();
        return read_one(out.back());
    });
}

Result<void> read_param(StrictJsonReader& r, BindingParam& p) {
    return read_record(r, kParamShape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return store(read_text(r), p.name);
            case 1: return store(read_variant(r, kTypeWords), p.type);
            default: return store(read_variant(r, kRoleWords), p.role);
        }
    });
}

Result<void> read_params(StrictJsonReader& r, std::vector<BindingParam>& params) {
    return read_records(r, params, [&](BindingParam& p) { return read_param(r, p); });
}

Result<void> read_function(StrictJsonReader& r, BindingFunction& f) {
    return read_record(r, kFunctionShape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return store(read_text(r), f.name);
            case 1: return store(read_u32(r), f.id);
            case 2: return read_params(r, f.params);
            default: return store(read_text(r), f.returns);
        }
    });
}

Result<void> read_method(StrictJsonReader& r, BindingMethod& m) {
    return read_record(r, kMethodShape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return store(read_text(r), m.name);
            case 1: return store(read_u32(r), m.id);
            case 2: return read_params(r, m.params);
            case 3: return store(read_text(r), m.returns);
            default: return store(read_variant(r, kLifecycleWords), m.lifecycle);
        }
    });
}

Result<void> read_object(StrictJsonReader& r, BindingObject& o) {
    return read_record(r, kObjectShape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return store(read_text(r), o.name);
            case 1: return store(read_u32(r), o.type_id);
            default: return read_records(r, o.methods, [&](BindingMethod& m) { return read_method(r, m); });
        }
    });
}

Result<ExtensionBindings> read_bindings(std::string_view text) {
    StrictJsonReader r(text);
    ExtensionBindings b;
    auto read = read_record(r, kBindingsShape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return store(read_u32(r), b.api_version);
            case 1: return read_records(r, b.functions, [&](BindingFunction& f) { return read_function(r, f); });
            default: return read_records(r, b.objects, [&](BindingObject& o) { return read_object(r, o); });
        }
    });
    // Text after the closing brace is refused too. The condition keeps an earlier error from being
    // overwritten.
    if (read) read = r.expect_end();
    if (!read) return fail("Failed to parse bindings.json: " + std::move(read).error());
    return b;
}

// Accepts ASCII only: "File_2" passes, while "file", "_File" and an empty name do not. The
// uppercase start also keeps object names apart from the lowercase words of kTypeWords, so a
// return type cannot mean both.
bool is_type_name(std::string_view name) noexcept {
    if (name.empty() || name.front() < 'A' || name.front() > 'Z') return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Context shared by the checks of functions and methods. `object_names` must be complete before
// the first check, while `call_ids` grows with each entry.
struct EntryCheck {
    const ExtensionManifest& manifest;
    const std::unordered_set<std::string>& object_names;
    std::unordered_set<std::uint32_t>& call_ids;
};

// A plain value passes at once, whatever its type. The path roles need a string and a matching
// permission declared in the manifest.
Result<void> check_param(const std::string& where, const BindingParam& p, const ExtensionPermissions& permissions) {
    if (p.role == BindingParamRole::Value) return {};
    const std::string subject = where + " parameter `" + p.name + "`";
    const std::string role(binding_role_word(p.role));
    if (p.type != BindingValueType::String)
        return fail(subject + " using " + role + " role must have type string, got " +
                    std::string(binding_type_name(p.type)));
    const bool read = permissions.has(ExtensionPermission::FsRead);
    const bool write = permissions.has(ExtensionPermission::FsWrite);
    if (p.role == BindingParamRole::PathRead && !read)
        return fail(subject + " uses path_read role, but manifest.permissions.fs_read is not declared");
    if (p.role == BindingParamRole::PathWrite && !write)
        return fail(subject + " uses path_write role, but manifest.permissions.fs_write is not declared");
    // Either permission is enough for a directory: with fs_write alone, path_dir passes while
    // path_read is refused above.
    if (p.role == BindingParamRole::PathDir && !read && !write)
        return fail(subject +
                    " uses path_dir role, but neither manifest.permissions.fs_read nor manifest.permissions.fs_write "
                    "is declared");
    return {};
}

// Holds the rules that functions and methods share. Call it once per entry, because a second call
// would find the entry's own ID in `call_ids` and report a duplicate.
Result<void> check_binding_entry(const EntryCheck& c, const std::string& label, const std::string& name,
                                 std::uint32_t id, const std::vector<BindingParam>& params,
                                 const std::string& returns) {
    if (!is_snake_case_name(name))
        return fail(label + " `" + name + "` must use snake_case and must not start or end with an underscore");
    const std::string where = label + "." + name;
    if (id == 0) return fail(where + " id cannot be 0");
    // One set covers the functions and the methods of every object, so a function and a method
    // that both use ID 7 collide even under different names.
    if (!c.call_ids.insert(id).second) return fail("bindings contains a duplicate call ID `" + std::to_string(id) + "`");
    if (params.size() > kMaxBindingParams)
        return fail(where + " parameter count cannot exceed " + std::to_string(kMaxBindingParams));
    std::unordered_set<std::string_view> seen;
    for (const BindingParam& p : params) {
        if (!is_snake_case_name(p.name)) return fail(where + " parameter `" + p.name + "` must use snake_case");
        if (!seen.insert(p.name).second) return fail(where + " contains a duplicate parameter `" + p.name + "`");
        if (auto ok = check_param(where, p, c.manifest.permissions); !ok) return ok;
    }
    // "any" fails both tests: it is not concrete, and no object name can start with a lowercase
    // letter.
    if (!is_concrete_binding_type(returns) && !c.object_names.contains(returns))
        return fail(where + " return type `" + returns +
                    "` is neither a supported primitive type nor an object declared in bindings.objects");
    return {};
}

// Narrows what `check_binding_entry` has already accepted: a return type that names a declared
// object passes there but is refused here.
Result<void> check_dispose(const BindingObject& o, const BindingMethod& m) {
    const std::string subject = "bindings.objects." + o.name + " method `" + m.name + "` marked lifecycle=dispose";
    if (m.name != "close" && m.name != "dispose") return fail(subject + " must be named close or dispose");
    if (!m.params.empty()) return fail(subject + " cannot declare parameters");
    if (!is_concrete_binding_type(m.returns))
        return fail(subject + " must return a primitive type, got `" + m.returns + "`");
    return {};
}

// Objects are walked twice. The first pass collects their names, so a function or method may
// return an object declared further down; the second checks their methods. The object list may be
// empty, the function list may not.
Result<void> validate_bindings(const ExtensionBindings& b, const ExtensionManifest& manifest) {
    if (b.api_version != 1 || manifest.api_version != 1)
        return fail("bindings.api_version must be 1, and it must match manifest.api_version");
    if (b.functions.empty()) return fail("bindings.functions must declare at least one public entry");
    if (b.functions.size() > kMaxBindingFunctions)
        return fail("bindings.functions count cannot exceed " + std::to_string(kMaxBindingFunctions));
    if (b.objects.size() > kMaxBindingObjects)
        return fail("bindings.objects count cannot exceed " + std::to_string(kMaxBindingObjects));
    std::unordered_set<std::string> object_names;
    // Type IDs and call IDs are separate number spaces: an object with type_id 5 and a function
    // with id 5 do not clash.
    std::unordered_set<std::uint32_t> type_ids;
    for (const BindingObject& o : b.objects) {
        if (!is_type_name(o.name))
            return fail("bindings.objects.name `" + o.name + "` must be a type name that starts with an uppercase letter");
        if (o.type_id == 0) return fail("bindings.objects." + o.name + " type_id cannot be 0");
        if (!object_names.insert(o.name).second) return fail("bindings.objects contains a duplicate object `" + o.name + "`");
        if (!type_ids.insert(o.type_id).second)
            return fail("bindings.objects contains a duplicate type_id `" + std::to_string(o.type_id) + "`");
    }
    std::unordered_set<std::uint32_t> call_ids;
    const EntryCheck check{manifest, object_names, call_ids};
    std::unordered_set<std::string_view> function_names;
    for (const BindingFunction& f : b.functions) {
        if (auto ok = check_binding_entry(check, "bindings.functions", f.name, f.id, f.params, f.returns); !ok)
            return ok;
        if (!function_names.insert(f.name).second)
            return fail("bindings.functions contains a duplicate entry `" + f.name + "`");
    }
    for (const BindingObject& o : b.objects) {
        if (o.methods.size() > kMaxBindingMethods)
            return fail("bindings.objects." + o.name + " method count cannot exceed " + std::to_string(kMaxBindingMethods));
        if (o.methods.empty()) return fail("bindings.objects." + o.name + " must declare at least one method");
        const std::string label = "bindings.objects." + o.name + ".methods";
        // Made anew for each object, so two objects may both have a `close` method, but one object
        // may not have it twice.
        std::unordered_set<std::string_view> method_names;
        for (const BindingMethod& m : o.methods) {
            if (auto ok = check_binding_entry(check, label, m.name, m.id, m.params, m.returns); !ok) return ok;
            if (m.lifecycle == BindingLifecycle::Dispose)
                if (auto ok = check_dispose(o, m); !ok) return ok;
            if (!method_names.insert(m.name).second)
                return fail("bindings.objects." + o.name + " contains a duplicate method `" + m.name + "`");
        }
    }
    return {};
}

}  // namespace

std::string_view binding_type_name(BindingValueType type) noexcept { return kTypeWords[static_cast<std::size_t>(type)]; }

bool is_concrete_binding_type(std::string_view type) noexcept {
    for (std::size_t i = 1; i < kTypeWords.size(); ++i)
        if (kTypeWords[i] == type) return true;
    return false;
}

// Each kind takes the bit of its enum number, so a kind numbered 3 would give the mask 8. A mask
// of 0 accepts no value, so `value_matches_binding_type` is false for an object type's name, even
// for an instance of that type.
std::uint64_t binding_type_kinds(std::string_view type) noexcept {
    static_assert(static_cast<unsigned>(ValueKind::BoundMethod) < 64, "a kind is a bit of the mask");
    // The one being shifted has to be 64 bits wide, as shifting a 32-bit int by 32 or more is
    // undefined.
    const auto bit = [](ValueKind k) { return std::uint64_t{1} << static_cast<unsigned>(k); };
    if (type == "empty") return bit(ValueKind::Empty);
    if (type == "null") return bit(ValueKind::Null);
    if (type == "bool") return bit(ValueKind::Bool);
    if (type == "int") return bit(ValueKind::Int);
    if (type == "float") return bit(ValueKind::Float);
    if (type == "string") return bit(ValueKind::String);
    if (type == "bytes") return bit(ValueKind::Bytes);
    if (type == "array") return bit(ValueKind::Array);
    if (type == "object") return bit(ValueKind::Object) | bit(ValueKind::Instance) | bit(ValueKind::Empty);
    return 0;
}

std::string_view binding_role_word(BindingParamRole role) noexcept { return kRoleWords[static_cast<std::size_t>(role)]; }

// The manifest must be parsed beforehand, as its api_version and permissions decide what passes. A
// reading failure already has this result type and is returned as it is; a validation failure is a
// Result<void>, so its text is wrapped again.
Result<ExtensionBindings> validate_extension_bindings(std::string_view text, const ExtensionManifest& manifest) {
    auto bindings = read_bindings(text);
    if (!bindings) return bindings;
    if (auto ok = validate_bindings(bindings.value(), manifest); !ok) return fail(std::move(ok).error());
    return bindings;
}

}  // namespace qv
