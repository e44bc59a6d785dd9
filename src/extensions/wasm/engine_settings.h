// The engine of one WebAssembly extension and its compiled module. Each
// loaded extension gets an engine of its own, made when its runner is built
// and held by the runner and every instance made from it. Only the shared
// mode asks for epoch interruption: its calls have a time limit, which the
// shared service enforces by advancing the epoch; a thread-local call has
// none. Calls run synchronously on the calling thread, without fuel. Each
// memory of an instance holds at most QV_WASM_MEMORY_LIMIT bytes (1 GiB by
// default, 64 KiB to 4 GiB).
//
// The on-disk cache of compiled code is a silent no-op here: the engine
// interprets the validated module and has no compiled code to keep, so
// there is nothing to store, find again or fail to set up.
#pragma once

#include <memory>
#include <string_view>

#include "extensions/wasm/wasm_engine.h"
#include "lang/result.h"

namespace qv {

// "Extension `{}` failed to create the WASM engine: {}" on failure.
Result<std::shared_ptr<wasm::Engine>> create_extension_engine(std::string_view extension, bool shared);

// "Extension `{}` failed to compile WASM entry point `{}`: {}" on failure.
Result<std::shared_ptr<const wasm::Module>> compile_extension_module(std::shared_ptr<wasm::Engine> engine,
                                                                     std::string_view bytes,
                                                                     std::string_view extension,
                                                                     std::string_view entry);

}  // namespace qv
