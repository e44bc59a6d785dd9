// A ZIP archive opened for reading through libzip (opened on demand, see
// zip_library.h), over a file or over bytes in memory. It reports each
// entry's stored attributes as they are written, so that the package rules
// above it can judge them; error texts are libzip's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lang/result.h"

namespace qv {

// How entry names are read: as libzip gives them, converted to UTF-8 (a NUL
// byte read as a space), or byte for byte as the directory stores them.
enum class ZipNames { Utf8, Stored };

struct ZipEntry {
    std::string name;                 // as the reader's ZipNames asks
    std::uint64_t size = 0;           // declared uncompressed size
    std::uint16_t method = 0;         // 0 stored, 8 deflate, ...
    bool encrypted = false;
    bool unix_host = false;           // made on a Unix host: `attributes` hold a mode
    std::uint32_t attributes = 0;     // external attributes
};

class ZipReader {
public:
    // Takes the open file `fd` (closed on failure too). Empty input is no
    // archive, from a file or from memory alike.
    static Result<std::unique_ptr<ZipReader>> open_fd(int fd, ZipNames names = ZipNames::Utf8);
    // Reads `bytes`, which must outlive the reader.
    static Result<std::unique_ptr<ZipReader>> open_memory(const std::string& bytes, ZipNames names = ZipNames::Utf8);
    // Archives of more entries than this keep libzip's names: their stored
    // names are not read a second time.
    static constexpr std::uint64_t kNameScanLimit = 4096;
    // The entry count an archive declares, read before libzip reads its
    // directory; none when no end record is found.
    static std::optional<std::uint64_t> declared_entries(int fd);
    static std::optional<std::uint64_t> declared_entries(const std::string& bytes);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    std::uint64_t entry_count() const noexcept { return count_; }
    Result<ZipEntry> entry(std::uint64_t index) const;

    // Inflates entry `index`, reserving at most `reserve` bytes up front and
    // reading no more than `limit` bytes (the integrity check of the data runs
    // when its end is reached). `open_failed` tells an entry that could not be
    // opened from data that could not be read.
    Result<std::string> read(std::uint64_t index, std::uint64_t reserve, std::uint64_t limit,
                             bool& open_failed) const;

private:
    ZipReader(void* archive, ZipNames names) noexcept;
    void keep_stored_names(std::optional<std::vector<std::string>> names);
    void* archive_;
    std::uint64_t count_;
    ZipNames names_;
    std::vector<std::string> stored_names_;  // the names with every byte kept, when they could be read
};

}  // namespace qv
