// What the engine tests share: modules compiled from text, and instances
// with a WASI context that keeps their output.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "extensions/wasi/wasi_context.h"
#include "extensions/wasm/wasm_engine.h"
#include "extensions/wasm/wat_text.h"

namespace qv::wasm_test {

// Turns WAT text into a compiled module, instantiates it with a WASI context that captures stdout
// and stderr, and polls a flag with a deadline. The usual path is compile_wat, then instantiate;
// instantiate_error takes the same module where the refusal text is what the test wants. Failures
// are reported through EXPECT and come back as null, so callers test the pointer before using it.
inline std::shared_ptr<const wasm::Module> compile_wat(std::string_view text,
                                                       std::shared_ptr<wasm::Engine> engine = wasm::Engine::create()) {
    auto bytes = wasm::wat_to_wasm(text);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error());
    if (!bytes.ok()) return nullptr;
    auto module = wasm::Module::compile(std::move(engine), bytes->data(), bytes->size());
    // EXPECT rather than ASSERT, because a gtest ASSERT returns void and cannot stand in a
    // function that returns a value.
    EXPECT_TRUE(module.ok()) << (module.ok() ? "" : module.error());
    return module.ok() ? module.value() : nullptr;
}

inline std::shared_ptr<wasi::Context> capturing_context() {
    wasi::Config config;
    config.stdout_mode = wasi::OutputMode::Capture;
    config.stderr_mode = wasi::OutputMode::Capture;
    return std::shared_ptr<wasi::Context>(std::move(wasi::Context::create(std::move(config)).value()));
}

inline std::unique_ptr<wasm::Instance> instantiate(std::shared_ptr<const wasm::Module> module,
                                                   std::shared_ptr<wasi::Context> ctx = capturing_context()) {
    auto instance = wasm::Instance::instantiate(std::move(module), std::move(ctx));
    EXPECT_TRUE(instance.ok()) << (instance.ok() ? "" : instance.error());
    return instance.ok() ? std::move(instance.value()) : nullptr;
}

// A module that does instantiate yields the text "instantiated", so a comparison with the expected
// error fails with a readable message.
inline std::string instantiate_error(std::shared_ptr<const wasm::Module> module) {
    auto instance = wasm::Instance::instantiate(std::move(module), capturing_context());
    return instance.ok() ? "instantiated" : instance.error();
}

// Waits until `cell` holds, at most `limit`; whether it does.
inline bool wait_for(const std::atomic<bool>& cell, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cell && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reads the cell once more, so a flag set during the last sleep still counts although the
    // deadline has passed.
    return cell;
}

}  // namespace qv::wasm_test
