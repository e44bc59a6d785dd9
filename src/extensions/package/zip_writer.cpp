/*
 * Builds an archive by queueing files in libzip and writing them in one go at the end. Create
 * opens the archive, add_file is called once per entry, and finish does the actual reading and
 * compressing. Until finish succeeds the object owns the libzip handle, and its destructor
 * discards it.
 */
#include "extensions/package/zip_writer.h"

#include "extensions/package/zip_entry_settings.h"
#include "extensions/package/zip_library.h"

namespace qv {
namespace {

zip_t* as_zip(void* archive) { return static_cast<zip_t*>(archive); }

}  // namespace

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const std::string& path) {
    const auto& lib = zip_library();
    if (!lib.ok) return fail(lib.failure);
    int code = 0;
    zip_t* archive = zip_fn().zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) return fail(zip_error_code_text(code));
    return std::unique_ptr<ZipWriter>(new ZipWriter(archive));
}

ZipWriter::~ZipWriter() {
    if (archive_) zip_fn().zip_discard(as_zip(archive_));
}

Result<void> ZipWriter::add_file(std::string_view name, std::FILE* source) {
    const ZipFunctions& fn = zip_fn();
    zip_t* archive = as_zip(archive_);
    zip_error_t error;
    fn.zip_error_init_with_code(&error, ZIP_ER_OK);
    zip_source_t* data = fn.zip_source_filep_create(source, 0, -1, &error);
    if (!data) {
        // No source was made to own the stream, so it is closed here; later, freeing the source
        // closes it.
        std::fclose(source);
        return fail(zip_error_text(error));
    }
    fn.zip_error_fini(&error);
    const std::string entry_name(name);
    // Without an overwrite flag, a name already in the archive is refused. On success the archive
    // owns the source, so the failures further down must not free it.
    const zip_int64_t index = fn.zip_file_add(archive, entry_name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        fn.zip_source_free(data);
        return fail(std::string(fn.zip_strerror(archive)));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (fn.zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kZipDeflateLevel) != 0 ||
        fn.zip_file_set_dostime(archive, at, kZipDosMidnight, kZipDosDate1980, 0) != 0 ||
        fn.zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kZipRegularFile0644) != 0)
        return fail(std::string(fn.zip_strerror(archive)));
    return {};
}

Result<void> ZipWriter::finish() {
    zip_t* archive = as_zip(archive_);
    if (zip_fn().zip_close(archive) != 0) return fail(std::string(zip_fn().zip_strerror(archive)));
    // A successful zip_close has freed the handle; clearing it keeps the destructor from
    // discarding it again. After a failure it stays set and is discarded there.
    archive_ = nullptr;
    return {};
}

}  // namespace qv
