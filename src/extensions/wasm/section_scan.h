// A walk over the sections of a binary WebAssembly module or component, from
// its start to the end of the outermost one, descending into the modules and
// components nested in a component: for refusing a start section anywhere
// before a module is compiled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/result.h"

namespace qv::wasm {

struct SectionScan {
    bool has_start = false;  // a start section in the module or any nested one
};

// The scan, or a text naming what is malformed and at which byte offset.
Result<SectionScan> scan_sections(const std::uint8_t* bytes, std::size_t size);

}  // namespace qv::wasm
