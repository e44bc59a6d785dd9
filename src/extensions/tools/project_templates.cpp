/*
 * Builds the text of the starter files for a new extension project and returns it as strings;
 * nothing here touches the disk. The texts depend on each other: the manifest names the entry file
 * and bindings.json, and the bindings declare the names and call ids that the library source has
 * to answer. Fixed texts go through one placeholder filler, while the manifest and Cargo.toml are
 * joined from pieces because they also take other values. A name, id or path changed in one
 * template has to change in the others too.
 */
#include "extensions/tools/project_templates.h"

#include "extensions/descriptors/names.h"
#include "vm/builtins.h"

namespace qv {
namespace {

std::string s(std::string_view v) { return std::string(v); }

// `text` with every "{name}" and "{Type}" replaced.
std::string filled(std::string_view text, std::string_view name) {
    const std::string type = camel_case_name(name);
    std::string out;
    // A single pass, so inserted text is never scanned again, and braces that form neither
    // placeholder are copied unchanged, as the JSON, QV and Rust texts need. With the name
    // "my_ext", "{Type}::new(value)" becomes "MyExt::new(value)".
    for (std::size_t i = 0; i < text.size();) {
        // Both placeholders are six characters long, hence the 6 in the comparisons and the steps.
        // Near the end substr gives a shorter piece, which cannot match.
        if (text.substr(i, 6) == "{name}") {
            out += name;
            i += 6;
        } else if (text.substr(i, 6) == "{Type}") {
            out += type;
            i += 6;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Goes into the manifest beside the entry from template_entry; both are chosen by the same kind
// and must stay in step.
std::string abi_of(ExtensionKind kind) { return kind == ExtensionKind::Wasm ? "qvs-wasi-1" : "qvs-qv-1"; }

}  // namespace

std::string camel_case_name(std::string_view name) {
    std::string out;
    std::size_t start = 0;
    // For "my_ext" the first turn takes "my" and adds "My", the second finds no further "_" and
    // adds "Ext". A trailing "_" leaves start at the end of the name, where substr still gives an
    // empty piece.
    for (;;) {
        const std::size_t end = name.find('_', start);
        std::string piece = s(name.substr(start, end == std::string_view::npos ? end : end - start));
        // The empty check must come before piece[0], since "a__b" has an empty middle piece. A
        // piece that starts with a digit or a capital is kept as it is.
        if (!piece.empty() && piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
        out += piece;
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// The manifest's "entry" uses this path, and for Wasm the README's copy step has to end at the
// same file name.
std::string_view template_entry(ExtensionKind kind) {
    return kind == ExtensionKind::Wasm ? "module.wasm" : "src/lib.qv";
}

// Fixed when the program is compiled, so the path in a generated Cargo.toml stays valid only while
// that folder remains in place.
std::string_view extension_sdk_path() { return QV_EXTENSION_SDK_PATH; }

// The name is inserted without JSON escaping, so it must already be fit for a JSON string. The
// minimum version is that of the engine writing the file.
std::string manifest_template(std::string_view name, ExtensionKind kind) {
    return "{\n"
           "    \"format\": \"qvs\",\n"
           "    \"format_version\": 1,\n"
           "    \"name\": \"" + s(name) + "\",\n"
           "    \"version\": \"1.0.0\",\n"
           "    \"description\": \"" + s(name) + " extension\",\n"
           "    \"author\": \"\",\n"
           "    \"kind\": \"" + s(extension_kind_word(kind)) + "\",\n"
           "    \"abi\": \"" + abi_of(kind) + "\",\n"
           "    \"qv_min_version\": \"" + s(kEngineVersionText) + "\",\n"
           "    \"api_version\": 1,\n"
           "    \"entry\": \"" + s(template_entry(kind)) + "\",\n"
           "    \"bindings\": \"bindings.json\",\n"
           "    \"permissions\": [],\n"
           "    \"limits\": {\n"
           "        \"max_args_bytes\": 16777216,\n"
           "        \"max_result_bytes\": 16777216\n"
           "    }\n"
           "}\n";
}

// Ids 1 to 4 and type_id 1 are repeated in the Rust template and must match there. The params
// leave out the receiver: "add" lists one parameter here, while the Rust entry for id 2 expects
// two arguments, the object first.
std::string bindings_template(std::string_view name) {
    return filled(R"({
    "api_version": 1,
    "functions": [
        {
            "name": "{name}",
            "id": 1,
            "params": [
                { "name": "value", "type": "int" }
            ],
            "returns": "{Type}"
        }
    ],
    "objects": [
        {
            "name": "{Type}",
            "type_id": 1,
            "methods": [
                {
                    "name": "add",
                    "id": 2,
                    "params": [
                        { "name": "value", "type": "int" }
                    ],
                    "returns": "{Type}"
                },
                {
                    "name": "value",
                    "id": 3,
                    "params": [],
                    "returns": "int"
                },
                {
                    "name": "close",
                    "id": 4,
                    "params": [],
                    "returns": "bool",
                    "lifecycle": "dispose"
                }
            ]
        }
    ]
}
)",
                  name);
}

// Carries no ids, so its link to the bindings is by name: the function, the class and the methods
// add, value and close. The add method ends in `this` to match its "{Type}" return type, which
// lets calls be chained.
std::string qv_library_template(std::string_view name) {
    return filled(R"(class {Type} {
    value_num: 0

    new(value) {
        this.value_num = value
        this
    }

    pub add(value) {
        this.value_num += value
        this
    }

    pub value() {
        this.value_num
    }

    pub close() {
        true
    }
}

fn {name}(value) {
    {Type}::new(value)
}
)",
                  name);
}

std::string cargo_toml_template(std::string_view name) {
    std::string sdk;
    for (char c : path_display_string(extension_sdk_path())) {
        // A bare quote in the path would end the TOML string early.
        if (c == '"') sdk += '\\';
        sdk += c;
    }
    // The empty [workspace] table makes the project its own workspace root, so Cargo does not
    // attach it to one in a parent folder. The cdylib crate type makes the library build produce a
    // .wasm module, and the release profile favours small size.
    return "[package]\n"
           "name = \"" + s(name) + "\"\n"
           "version = \"1.0.0\"\n"
           "edition = \"2021\"\n"
           "publish = false\n"
           "\n"
           "[workspace]\n"
           "\n"
           "[lib]\n"
           "crate-type = [\"cdylib\"]\n"
           "\n"
           "[profile.release]\n"
           "opt-level = \"z\"\n"
           "lto = true\n"
           "codegen-units = 1\n"
           "panic = \"abort\"\n"
           "strip = true\n"
           "\n"
           "[dependencies]\n"
           "qv-extension-sdk = { path = \"" + sdk + "\" }\n";
}

// The numbers in qv_extension! are the function and method ids from bindings_template. The objects
// stay in a store inside the module and the caller holds only a handle with type and id; add
// returns a clone of that handle, not a new object. Only entry_close removes an object from the
// store, so unclosed ones count towards MAX_OBJECTS.
std::string rust_library_template(std::string_view name) {
    return filled(R"(use qv_extension_sdk::{
    expect_arg_count, expect_ext_object_type, expect_int, qv_extension, ExtObject, ObjectStore, QvResult, QvValue,
};

/// Object type_id declared in bindings.json.
const TYPE_ID: u32 = 1;
const TYPE_NAME: &str = "{Type}";
/// Maximum number of objects retained by this extension.
const MAX_OBJECTS: usize = 4096;

thread_local! {
    static OBJECTS: std::cell::RefCell<ObjectStore<i64>> =
        std::cell::RefCell::new(ObjectStore::with_capacity(MAX_OBJECTS));
}

qv_extension! {
    1 => entry_create,
    2 => entry_add,
    3 => entry_value,
    4 => entry_close,
}

fn entry_create(args: &[QvValue]) -> QvResult<QvValue> {
    expect_arg_count(args, 1, "{name}")?;
    let value = expect_int(&args[0], "value")?;
    let id = OBJECTS.with(|objects| objects.borrow_mut().insert(value))?;
    Ok(QvValue::ExtObject(ExtObject::new(TYPE_ID, id, TYPE_NAME)))
}

fn entry_add(args: &[QvValue]) -> QvResult<QvValue> {
    expect_arg_count(args, 2, "{Type}.add")?;
    let id = expect_ext_object_type(&args[0], "self", TYPE_ID, TYPE_NAME)?;
    let value = expect_int(&args[1], "value")?;
    OBJECTS.with(|objects| objects.borrow_mut().update(id, |stored| *stored += value))?;
    Ok(args[0].clone())
}

fn entry_value(args: &[QvValue]) -> QvResult<QvValue> {
    expect_arg_count(args, 1, "{Type}.value")?;
    let id = expect_ext_object_type(&args[0], "self", TYPE_ID, TYPE_NAME)?;
    let value = OBJECTS.with(|objects| objects.borrow().get(id).copied())?;
    Ok(QvValue::Int(value))
}

fn entry_close(args: &[QvValue]) -> QvResult<QvValue> {
    expect_arg_count(args, 1, "{Type}.close")?;
    let id = expect_ext_object_type(&args[0], "self", TYPE_ID, TYPE_NAME)?;
    OBJECTS.with(|objects| objects.borrow_mut().remove(id))?;
    Ok(QvValue::Bool(true))
}
)",
                  name);
}

// The built file is called {name}.wasm because the Cargo package carries the extension name and
// its [lib] section sets no other. It is copied to module.wasm because that is the entry in the
// manifest.
std::string wasm_readme_template(std::string_view name) {
    return filled(R"(# {name}

This is a QV WASM extension project. Its source explicitly registers call IDs with `qv-extension-sdk`.

## Build

```text
rustup target add wasm32-wasip1
cargo build --target wasm32-wasip1 --release
```

After building, copy the generated wasm file to the extension project root:

```text
copy target\wasm32-wasip1\release\{name}.wasm module.wasm
```

Then package it:

```text
qv ext build .
```
)",
                  name);
}

}  // namespace qv
