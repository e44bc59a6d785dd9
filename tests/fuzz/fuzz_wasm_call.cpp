// libFuzzer target: the host's side of a WebAssembly extension call against
// a module that answers whatever the input says. The input's first 24 bytes
// are what the module returns (the pointer from qvs_alloc, the packed result
// of qvs_call, and whether qvs_free and qvs_call trap); the rest is written
// into the module's memory from byte 64, so a result may point into it. No
// answer of the module may crash the host, make it read or write outside the
// module's memory, or leave the instance unusable. An input beginning with
// the bytes of a module header is taken as a whole module instead, which the
// runner's construction checks (section scan, compilation, exports) refuse
// or accept without harm.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "extensions/descriptors/bindings.h"
#include "extensions/descriptors/manifest.h"
#include "extensions/wasm/wasm_call.h"
#include "extensions/wasm/wasm_instance.h"
#include "extensions/wasm/wasm_runner.h"
#include "extensions/wasm/wat_text.h"

namespace {

constexpr const char* kModule = R"wat((module
  (memory (export "memory") 1)
  (func (export "qvs_alloc") (param i32) (result i32) (i32.load (i32.const 0)))
  (func (export "qvs_free") (param i32 i32) (if (i32.load8_u (i32.const 16)) (then unreachable)))
  (func (export "qvs_call") (param i32 i32 i32) (result i64)
    (if (i32.load8_u (i32.const 17)) (then unreachable))
    (i64.load (i32.const 8)))))wat";

qv::ExtensionPackage package_of(std::string module) {
    qv::ExtensionPackage p;
    p.path = "/fuzz/t.qvs";
    p.manifest = qv::parse_extension_manifest(
                     R"({"format":"qvs","format_version":1,"name":"t","version":"1.0.0","kind":"wasm","abi":"qvs-wasi-1",)"
                     R"("qv_min_version":"1.0.0","api_version":1,"entry":"m.wasm","bindings":"bindings.json",)"
                     R"("limits":{"max_result_bytes":4096}})")
                     .value();
    p.bindings = qv::validate_extension_bindings(
                     R"({"api_version":1,"functions":[{"name":"f","id":1,"returns":"array"}],)"
                     R"("objects":[{"name":"T","type_id":1,"methods":[{"name":"m","id":2,"returns":"T"}]}]})",
                     p.manifest)
                     .value();
    p.module_bytes = std::move(module);
    return p;
}

struct Harness {
    std::shared_ptr<const qv::WasmRunner> runner;
    std::unique_ptr<qv::WasmInstance> instance;

    Harness() {
        auto bytes = qv::wasm::wat_to_wasm(kModule);
        if (!bytes) {
            std::fprintf(stderr, "%s\n", bytes.error().c_str());
            std::abort();
        }
        auto made = qv::wasm_runner_new(0, "/", package_of(std::string(bytes->begin(), bytes->end())), false);
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            std::abort();
        }
        runner = made.value();
        auto instance_made = qv::wasm_runner_instantiate(*runner);
        if (!instance_made) std::abort();
        instance = std::move(instance_made.value());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 4 && std::memcmp(data, "\0asm", 4) == 0) {
        (void)qv::wasm_runner_new(0, "/", package_of(std::string(reinterpret_cast<const char*>(data), size)), false);
        return 0;
    }
    static Harness h;
    std::uint8_t answers[24] = {};
    std::memcpy(answers, data, size < sizeof answers ? size : sizeof answers);
    const std::size_t rest = size > sizeof answers ? size - sizeof answers : 0;
    if (!h.instance->instance->write_memory(0, answers, sizeof answers)) std::abort();
    if (rest > 0 && !h.instance->instance->write_memory(64, data + sizeof answers, rest < 65536 - 64 ? rest : 65536 - 64))
        std::abort();
    const qv::ValueBinary args = {0x07, 0x00, 0x00, 0x00, 0x00};
    auto result = qv::wasm_invoke_call(*h.instance, *h.runner, 1, "f", args);
    if (result) {
        (void)qv::wasm_decode_call_result(*h.runner, "f", "array", result.value());
        (void)qv::wasm_decode_call_result(*h.runner, "f", "T", result.value());
    }
    return 0;
}
