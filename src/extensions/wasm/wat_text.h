// WebAssembly text (.wat) turned into a binary module by the engine's own
// parser: for modules written by hand, such as test fixtures.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv::wasm {

// The binary module, or the parser's or validator's messages.
Result<std::vector<std::uint8_t>> wat_to_wasm(std::string_view text);

}  // namespace qv::wasm
