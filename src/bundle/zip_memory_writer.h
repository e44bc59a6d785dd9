// A ZIP archive built in memory through libzip. Every entry carries the same
// settings, so that the same inputs give the same bytes: deflate at level 6,
// dated 1980-01-01 00:00:00, recorded as a regular file of mode 0644 made on
// a Unix host, no extra fields, in the order the entries were added.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

class ZipMemoryWriter {
public:
    static Result<std::unique_ptr<ZipMemoryWriter>> create();
    ~ZipMemoryWriter();  // an unfinished archive is discarded
    ZipMemoryWriter(const ZipMemoryWriter&) = delete;
    ZipMemoryWriter& operator=(const ZipMemoryWriter&) = delete;

    Result<void> add_bytes(std::string_view name, std::string bytes);
    // Adds the first `length` bytes of the file at `path`, read when the
    // archive is finished.
    Result<void> add_file(std::string_view name, const std::filesystem::path& path, std::uint64_t length);
    // Writes the central directory and gives the archive's bytes.
    Result<std::string> finish();

private:
    ZipMemoryWriter(void* archive, void* buffer) noexcept : archive_(archive), buffer_(buffer) {}
    Result<void> add_source(std::string_view name, void* source);
    void* archive_;
    void* buffer_;  // the destination, kept beyond the archive's end
    std::list<std::string> pending_;  // bytes of entries added from memory, until finished
};

}  // namespace qv
