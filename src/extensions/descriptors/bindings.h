// The bindings file of a `.qvs` package: the public functions, the object
// types and their methods, each with its call ID, typed parameters and
// return type. Read strictly and validated against the package's manifest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/descriptors/manifest.h"
#include "lang/value.h"

namespace qv {

// Parameter types in their order; return types use all but Any, or an
// object type's name.
enum class BindingValueType : std::uint8_t { Any, Empty, Null, Bool, Int, Float, String, Bytes, Array, Object };
std::string_view binding_type_name(BindingValueType type) noexcept;
// One of the nine concrete words "empty" to "object" (not "any", nor an object type).
bool is_concrete_binding_type(std::string_view type) noexcept;
// The value kinds a concrete type accepts, one bit per ValueKind: its own
// kind, and for "object" also Empty and class instances; none for "any" and
// object type names.
std::uint64_t binding_type_kinds(std::string_view type) noexcept;
inline bool binding_kinds_accept(std::uint64_t kinds, const Value& value) noexcept {
    return (kinds >> static_cast<unsigned>(value.kind())) & 1;
}
// Whether a value is of the concrete type a binding returns.
inline bool value_matches_binding_type(std::string_view type, const Value& value) noexcept {
    return binding_kinds_accept(binding_type_kinds(type), value);
}

enum class BindingParamRole : std::uint8_t { Value, PathRead, PathWrite, PathDir };
std::string_view binding_role_word(BindingParamRole role) noexcept;

enum class BindingLifecycle : std::uint8_t { Call, Dispose };

struct BindingParam {
    std::string name;
    BindingValueType type = BindingValueType::Any;
    BindingParamRole role = BindingParamRole::Value;
};

struct BindingFunction {
    std::string name;
    std::uint32_t id = 0;
    std::vector<BindingParam> params;
    std::string returns;
};

struct BindingMethod {
    std::string name;
    std::uint32_t id = 0;
    std::vector<BindingParam> params;
    std::string returns;
    BindingLifecycle lifecycle = BindingLifecycle::Call;
};

struct BindingObject {
    std::string name;
    std::uint32_t type_id = 0;
    std::vector<BindingMethod> methods;
};

struct ExtensionBindings {
    std::uint32_t api_version = 0;
    std::vector<BindingFunction> functions;
    std::vector<BindingObject> objects;
};

inline constexpr std::size_t kMaxBindingFunctions = 128;
inline constexpr std::size_t kMaxBindingObjects = 128;
inline constexpr std::size_t kMaxBindingMethods = 128;
inline constexpr std::size_t kMaxBindingParams = 32;

// The validated bindings, or the first failure ("Failed to parse
// bindings.json: ..." for what the reading refuses, whatever the file's name).
Result<ExtensionBindings> validate_extension_bindings(std::string_view text, const ExtensionManifest& manifest);

}  // namespace qv
