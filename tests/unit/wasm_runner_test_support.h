// What the WebAssembly runner tests share: extension modules written as
// text with the parts a test changes, packages made from them in memory,
// and runners built from those.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "extension_test_support.h"
#include "extensions/package/package_reader.h"
#include "extensions/wasm/wasm_runner.h"
#include "extensions/wasm/wat_text.h"

namespace qv::wasm_test {

// An extension module: a bump allocator from 4096 (`$next`), a `qvs_free`
// that counts its calls (`$frees`), and `qvs_call` with the body given. The
// helper `$int` writes an envelope holding an Int at 64 and returns its
// packed place; `$packed` packs a pointer and a length.
struct ModuleParts {
    std::string call = "(call $int (i64.extend_i32_u (global.get $frees)))";
    std::string alloc =
        "(local $p i32) (local.set $p (global.get $next))"
        " (global.set $next (i32.add (global.get $next) (local.get $len))) (local.get $p)";
    std::string free = "(global.set $frees (i32.add (global.get $frees) (i32.const 1)))";
    std::string imports;  // before the memory
    std::string extra;    // more exports and functions

    ModuleParts& with_call(std::string body) { return call = std::move(body), *this; }
    ModuleParts& with_alloc(std::string body) { return alloc = std::move(body), *this; }
    ModuleParts& with_free(std::string body) { return free = std::move(body), *this; }
    ModuleParts& with_extra(std::string text) { return extra = std::move(text), *this; }
};

inline std::string module_text(const ModuleParts& m) {
    return "(module " + m.imports +
           " (memory (export \"memory\") 1)"
           " (global $next (mut i32) (i32.const 4096))"
           " (global $frees (mut i32) (i32.const 0))"
           " (func $packed (param $ptr i32) (param $len i32) (result i64)"
           "   (i64.or (i64.shl (i64.extend_i32_u (local.get $ptr)) (i64.const 32)) (i64.extend_i32_u (local.get $len))))"
           " (func $int (param $v i64) (result i64)"
           "   (i32.store8 (i32.const 64) (i32.const 0)) (i32.store8 (i32.const 65) (i32.const 3))"
           "   (i64.store (i32.const 66) (local.get $v)) (call $packed (i32.const 64) (i32.const 10)))"
           " (func (export \"qvs_alloc\") (param $len i32) (result i32) " + m.alloc + ")"
           " (func (export \"qvs_free\") (param $ptr i32) (param $len i32) " + m.free + ")"
           " (func (export \"qvs_call\") (param $id i32) (param $ptr i32) (param $len i32) (result i64) " + m.call + ")" +
           m.extra + ")";
}

// A module whose g (id 2) answers a handle of the Thing with object id 1 of
// module 0, and any other call the Int 1.
inline ModuleParts things_module() {
    ModuleParts parts;
    parts.call =
        "(if (i32.eq (local.get $id) (i32.const 2)) (then (return (call $packed (i32.const 400) (i32.const 31)))))"
        "(call $int (i64.const 1))";
    parts.extra = "(data (i32.const 400) \"\\00\\09\\00\\00\\00\\00\\00\\00\\00\\00\\07\\00\\00\\00"
                  "\\01\\00\\00\\00\\00\\00\\00\\00\\05\\00\\00\\00Thing\")";
    return parts;
}

inline std::string wasm_bytes(const std::string& text) {
    auto bytes = wasm::wat_to_wasm(text);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error());
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Functions f (id 1, no parameters, int) and g (id 2, returning a Thing),
// and the object type Thing (type id 7) with poke (id 20, int).
inline const std::string kBindings =
    "{\"api_version\":1,\"functions\":[{\"name\":\"f\",\"id\":1,\"returns\":\"int\"},"
    "{\"name\":\"g\",\"id\":2,\"returns\":\"Thing\"}],"
    "\"objects\":[{\"name\":\"Thing\",\"type_id\":7,\"methods\":[{\"name\":\"poke\",\"id\":20,\"returns\":\"int\"},"
    "{\"name\":\"dispose\",\"id\":21,\"returns\":\"null\",\"lifecycle\":\"dispose\"}]}]}";

// A package of extension `t` holding `module` (bytes) as m.wasm; `extra`
// goes into the manifest.
inline ExtensionPackage wasm_package(const std::string& module, const std::string& extra = "",
                                     const std::string& bindings = kBindings) {
    ExtensionPackage p;
    p.path = "/packages/t.qvs";
    auto manifest = parse_extension_manifest(test::wasm_manifest("t", extra));
    EXPECT_TRUE(manifest.ok()) << (manifest.ok() ? "" : manifest.error());
    if (manifest.ok()) p.manifest = manifest.value();
    auto b = validate_extension_bindings(bindings, p.manifest);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error());
    if (b.ok()) p.bindings = b.value();
    p.module_bytes = module;
    return p;
}

// The runner of the package, or null with the failure reported.
inline std::shared_ptr<const WasmRunner> runner_of(const ExtensionPackage& package, std::uint64_t index = 0,
                                                   const std::string& root = "/", bool shared = false) {
    auto runner = wasm_runner_new(index, root, package, shared);
    EXPECT_TRUE(runner.ok()) << (runner.ok() ? "" : runner.error());
    return runner.ok() ? runner.value() : nullptr;
}

inline std::string construction_error(const ExtensionPackage& package, const std::string& root = "/") {
    auto runner = wasm_runner_new(0, root, package, false);
    return runner.ok() ? "(built)" : runner.error();
}

}  // namespace qv::wasm_test
