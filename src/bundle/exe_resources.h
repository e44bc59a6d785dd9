// The resources of a built application's executable: icons, its version
// information and whether it is windowed, as a table of records in the
// ELF section ".qv.resources". Each record's bytes are the resource exactly
// (an icon image as its .ico file holds it, an icon group directory, the
// version information tree), so a dump of the section shows them as they are.
//
// Section layout, integers little-endian:
//   0   16  "QV_RESOURCES_V1" and a zero byte
//   16  4   record count n
//   20  4   0
//   24 + 16i, per record: u16 type, u16 id, u16 language, u16 0,
//            u32 offset of its bytes from the section's start, u32 their size
//   then the records' bytes in record order, each starting at a multiple of 4
//   after zero bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::string_view kExeResourceSection = ".qv.resources";
inline constexpr std::string_view kExeResourceMagic{"QV_RESOURCES_V1\0", 16};
inline constexpr std::size_t kExeResourceHeaderBytes = 24;
inline constexpr std::size_t kExeResourceEntryBytes = 16;
// Every icon image and group fits many times over.
inline constexpr std::uint64_t kExeResourceMaxRecords = 1u << 18;
inline constexpr std::uint64_t kExeResourceMaxBytes = 1u << 30;

// Record types: the resource kinds' usual numbers, and one of ours.
inline constexpr std::uint16_t kResourceIcon = 3;
inline constexpr std::uint16_t kResourceGroupIcon = 14;
inline constexpr std::uint16_t kResourceVersion = 16;
// The subsystem the application starts in: its bytes are a u16.
inline constexpr std::uint16_t kResourceSubsystem = 0x8001;
inline constexpr std::uint16_t kSubsystemWindowed = 2;

inline constexpr std::uint16_t kLanguageNeutral = 0;
inline constexpr std::uint16_t kLanguageEnglishUs = 1033;

struct ExeResource {
    std::uint16_t type = 0;
    std::uint16_t id = 0;
    std::uint16_t language = 0;
    std::string bytes;
    bool operator==(const ExeResource&) const = default;
};

class ExeResourceTable {
public:
    // In the order they were first put.
    const std::vector<ExeResource>& records() const { return records_; }
    // Adds the record, or replaces the bytes of the one with its type, id and language.
    void put(ExeResource record);
    const ExeResource* find(std::uint16_t type, std::uint16_t id, std::uint16_t language) const;
    // The record of that type and id in the lowest language.
    const ExeResource* find_any_language(std::uint16_t type, std::uint16_t id) const;

private:
    static std::uint64_t key(std::uint16_t type, std::uint16_t id, std::uint16_t language) {
        return std::uint64_t{type} << 32 | std::uint64_t{id} << 16 | language;
    }
    std::vector<ExeResource> records_;
    std::map<std::uint64_t, std::size_t> positions_;  // key -> place in records_
};

// The section's bytes; none when the table is too large for its offsets.
Result<std::string> exe_resource_table_bytes(const ExeResourceTable& table);
// A Bundle error naming what is wrong with the section.
Result<ExeResourceTable, DesktopError> parse_exe_resource_table(std::string_view section);

// The table of an executable; an empty one when it has no section of ours.
Result<ExeResourceTable, DesktopError> exe_resources_read(const std::filesystem::path& exe);
// Whether the executable was built to start windowed (dev.console false):
// it then gives no closed standard stream the terminal, at start or later,
// and keeps the streams it inherited. False when its table cannot be read.
bool exe_resources_windowed(const ExeResourceTable& table);
bool exe_is_windowed(const std::filesystem::path& exe);

// One editing of an executable's resources, as a build does it: begin reads
// the resources it has, put changes them in memory, end writes them back.
class ExeResourceUpdate {
public:
    // The error text of a failure reads "{action}: {reason}".
    static Result<ExeResourceUpdate, DesktopError> begin(const std::filesystem::path& exe, std::string_view action);
    Result<void, DesktopError> put(ExeResource record, std::string_view action);
    Result<void, DesktopError> end(std::string_view action);
    const ExeResourceTable& table() const { return table_; }

private:
    std::filesystem::path exe_;
    ExeResourceTable table_;
};

}  // namespace qv
