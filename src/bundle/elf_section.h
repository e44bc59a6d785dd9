// A section of our own in an ELF executable, outside every loaded segment:
// the kernel and the dynamic loader never see it, `readelf` and `objcopy`
// list and dump it. Only 64-bit little-endian files are read or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

// The section's bytes, none when the file has no section of that name; at
// most `cap` bytes are read. Error texts name what is wrong with the file or
// the system's text.
Result<std::optional<std::string>> elf_read_section(const std::filesystem::path& file, std::string_view name,
                                                    std::uint64_t cap);
// The same over the bytes of a whole file.
Result<std::optional<std::string>> elf_section_in(std::string_view file, std::string_view name, std::uint64_t cap);

// Puts `data` into the non-loaded section `name` of the file, replacing a
// section of that name: the data, the section names and the section table
// are written after the last bytes any segment or other section uses, and
// anything beyond them is cut off (so the file must carry nothing appended).
Result<void> elf_write_section(const std::filesystem::path& file, std::string_view name, std::string_view data);

}  // namespace qv
