#include "extensions/wasm/engine_settings.h"

#include <new>
#include <string>

namespace qv {

Result<std::shared_ptr<wasm::Engine>> create_extension_engine(std::string_view extension, bool shared) {
    wasm::EngineConfig config;
    config.epoch_interruption = shared;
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
