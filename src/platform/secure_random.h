// Random bytes from the operating system's cryptographic source.
#pragma once

#include <cstddef>

namespace qv {

// Fills `size` bytes at `out`; 0 on success, else the system's error number.
int secure_random_bytes(void* out, std::size_t size) noexcept;

}  // namespace qv
