/*
 * Builds the engine for an extension and compiles its module on it, turning failures into messages
 * that name the extension. The engine comes first, since compiling takes a shared pointer to it;
 * the memory limit is fixed in the configuration before the engine exists.
 */
#include "extensions/wasm/engine_settings.h"

#include <new>
#include <string>

#include "runtime/env_settings.h"

namespace qv {

Result<std::shared_ptr<wasm::Engine>> create_extension_engine(std::string_view extension, bool shared) {
    wasm::EngineConfig config;
    config.epoch_interruption = shared;
    // The default limit already in the config is the fallback. The upper bound, 2^32 bytes, is
    // 65536 pages of 64 KiB, the full reach of a 32-bit address.
    auto memory_limit = env_int_in_range("QV_WASM_MEMORY_LIMIT", config.memory_limit, wasm::kWasmPageBytes,
                                         std::uint64_t{1} << 32);
    if (!memory_limit)
        return fail("Extension `" + std::string(extension) + "` failed to create the WASM engine: " +
                    memory_limit.error());
    config.memory_limit = memory_limit.value();
    // Only running out of memory becomes a failure result here; another exception would pass
    // through to the caller.
    try {
        return wasm::Engine::create(config);
    } catch (const std::bad_alloc&) {
        return fail("Extension `" + std::string(extension) + "` failed to create the WASM engine: out of memory");
    }
}

Result<std::shared_ptr<const wasm::Module>> compile_extension_module(std::shared_ptr<wasm::Engine> engine,
                                                                     std::string_view bytes,
                                                                     std::string_view extension,
                                                                     std::string_view entry) {
    auto module = wasm::Module::compile(std::move(engine), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        bytes.size());
    if (!module)
        return fail("Extension `" + std::string(extension) + "` failed to compile WASM entry point `" +
                    std::string(entry) + "`: " + module.error());
    return std::move(module.value());
}

}  // namespace qv
