// Data received by a network service or connection, as the callback sees it.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/vm.h"

namespace qv {

// Binary: a Bytes value (under the byte-length limit, whose error is raised
// at the current position); otherwise a String of the bytes read as UTF-8,
// each ill-formed sequence replaced by U+FFFD.
CallResult event_payload_value(const Vm& vm, std::vector<std::uint8_t> bytes, bool binary);

}  // namespace qv
