// Loads a module with our engine and calls its export `run` once, as
// `wasm-interp --run-all-exports` does, printing the result the same way and
// the time of the call itself on standard error.
//   qv_wasm_compute <module.wasm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "extensions/wasm/wasm_engine.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv_wasm_compute <module.wasm>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto module = qv::wasm::Module::compile(qv::wasm::Engine::create(),
                                            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!module) {
        std::fprintf(stderr, "%s\n", module.error().c_str());
        return 1;
    }
    auto instance = qv::wasm::Instance::instantiate(module.value(), nullptr);
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().c_str());
        return 1;
    }
    auto run = (*instance)->function("run");
    if (!run) {
        std::fprintf(stderr, "%s\n", run.error().c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    auto result = (*instance)->call(*run, {});
    const auto took = std::chrono::steady_clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    std::printf("run() => i32:%u\n", (*result)[0].as_u32());
    std::fprintf(stderr, "call: %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    return 0;
}
