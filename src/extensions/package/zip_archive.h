// ZIP archives read and written through libzip, which is opened the first time an
// archive is (the interpreter does not load it, nor the libraries it
// brings, for scripts that use no extension). Error texts are libzip's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

class ZipReader {
public:
    struct Entry {
        std::string name;   // as UTF-8
        std::uint64_t size = 0;  // declared uncompressed size
    };

    // Reads the archive directory of the open file `fd`, which the reader
    // then owns (on failure too).
    static Result<std::unique_ptr<ZipReader>> open_fd(int fd);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    std::uint64_t entry_count() const noexcept { return count_; }
    Result<Entry> entry(std::uint64_t index) const;

    // Inflates entry `index` into a buffer sized from `declared` bytes,
    // stopping once `max_bytes` are read. `open_failed` tells the two
    // failures apart: the entry could not be opened, or its data not read.
    Result<std::string> read(std::uint64_t index, std::uint64_t declared, std::uint64_t max_bytes,
                             bool& open_failed) const;

private:
    ZipReader(void* archive, std::uint64_t count) noexcept : archive_(archive), count_(count) {}
    void* archive_;
    std::uint64_t count_;
};

// A new archive whose file entries all carry the same settings: deflate at
// level 6, dated 1980-01-01 00:00:00, recorded as regular files of mode
// 0644, in the order they are added. libzip writes the file when the archive
// is finished (through a temporary file beside it); until then nothing at
// `path` changes.
class ZipWriter {
public:
    static Result<std::unique_ptr<ZipWriter>> create(const std::string& path);
    ~ZipWriter();  // an archive not finished is discarded
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds an entry whose content is read from `source` (owned from here on,
    // read when the archive is finished).
    Result<void> add_file(std::string_view name, std::FILE* source);
    // Writes the archive out.
    Result<void> finish();

private:
    explicit ZipWriter(void* archive) noexcept : archive_(archive) {}
    void* archive_;
};

}  // namespace qv
