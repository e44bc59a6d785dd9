// A new ZIP archive written through libzip (opened on demand, see
// zip_library.h). Error texts are libzip's own.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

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
