// The files `ext new` writes: a manifest, a bindings file and a small
// example (an entry function named after the extension that makes a
// chainable calculation object with add, value and close), as a QV library
// or as a WebAssembly project built with Cargo against the extension SDK.
#pragma once

#include <string>
#include <string_view>

#include "extensions/descriptors/manifest.h"

namespace qv {

// my_ext -> MyExt: split at "_", empty pieces dropped, each piece's first
// ASCII lowercase letter raised.
std::string camel_case_name(std::string_view name);

// "src/lib.qv" or "module.wasm".
std::string_view template_entry(ExtensionKind kind);

std::string manifest_template(std::string_view name, ExtensionKind kind);
std::string bindings_template(std::string_view name);
std::string qv_library_template(std::string_view name);
std::string cargo_toml_template(std::string_view name);
std::string rust_library_template(std::string_view name);
std::string wasm_readme_template(std::string_view name);

// The extension SDK's folder in the source tree this program was built from.
std::string_view extension_sdk_path();

}  // namespace qv
