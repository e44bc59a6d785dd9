// What the WASI functions share: the records they write into guest memory
// (built in a local buffer, then stored with one bounds check), the file type
// of a host mode, and the guest's scatter/gather lists turned into host ones.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "extensions/wasi/guest_memory.h"
#include "extensions/wasi/wasi_abi.h"

namespace qv::wasi {

template <std::size_t N>
struct Record {
    std::array<std::uint8_t, N> bytes{};
    template <class T>
    void put(std::size_t offset, T value) noexcept {
        static_assert(sizeof(T) <= N);
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
    }
    // Fault when the record does not fit at `ptr`.
    Errno store(GuestMemory m, std::uint64_t ptr) const noexcept {
        return m.write(ptr, bytes.data(), bytes.size()) ? errno_::success : errno_::fault;
    }
};

std::uint8_t filetype_of_mode(mode_t mode) noexcept;
Record<layout::filestat_size> filestat_record(const struct stat& st) noexcept;

// Stores `value` at `ptr`, or faults.
template <class T>
Errno store_value(GuestMemory m, std::uint64_t ptr, T value) noexcept {
    return m.store(ptr, value) ? errno_::success : errno_::fault;
}

// The guest's `count` iovec records at `iovs` (buffer pointer, length) as
// host iovecs over guest memory; every record and every buffer must lie
// inside the memory. At most IOV_MAX of them are taken, which reads or
// writes less, as a short transfer may.
Errno guest_iovecs(GuestMemory m, std::uint32_t iovs, std::uint32_t count, std::vector<iovec>& out) noexcept;

}  // namespace qv::wasi
