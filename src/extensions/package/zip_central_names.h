// The entry names of a ZIP archive's central directory exactly as stored.
// libzip hands names out as C strings with any NUL byte turned into a space;
// the package rules need to see such a byte, so the names are read again
// from the directory itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Reads `length` bytes at `offset` of the archive; false when they are not all there.
using ZipByteReader = std::function<bool(std::uint64_t offset, std::size_t length, std::string& into)>;

// The entry count the end record declares, before any entry is read.
std::optional<std::uint64_t> zip_declared_entry_count(const ZipByteReader& read, std::uint64_t size);

// The stored names in directory order; none when the directory does not
// read as the format describes it or declares more than `limit` entries.
std::optional<std::vector<std::string>> zip_central_names(const ZipByteReader& read, std::uint64_t size,
                                                          std::uint64_t limit);

}  // namespace qv
