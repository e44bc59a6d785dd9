/*
 * Builds a ZIP archive in a libzip memory buffer and returns it as a string. create opens an empty
 * archive over the buffer, add_bytes and add_file each wrap their input in a source that
 * add_source registers, and finish closes the archive and reads the buffer back. Compression
 * happens at that close, so added bytes and files must stay available until then. Once finish has
 * closed the archive, nothing more can be added.
 */
#include "bundle/zip_memory_writer.h"

#include <zip.h>

#include "extensions/package/zip_entry_settings.h"

namespace qv {

namespace {

zip_t* as_zip(void* archive) { return static_cast<zip_t*>(archive); }
zip_source_t* as_source(void* source) { return static_cast<zip_source_t*>(source); }

std::string error_text(zip_error_t& error) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}


}  // namespace

Result<std::unique_ptr<ZipMemoryWriter>> ZipMemoryWriter::create() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) return fail(error_text(error));
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        // A failed open leaves the buffer with the caller, so it is released here.
        zip_source_free(buffer);
        return fail(error_text(error));
    }
    zip_error_fini(&error);
    // The archive releases its source when it ends; the image is read from
    // the source after that.
    zip_source_keep(buffer);
    return std::unique_ptr<ZipMemoryWriter>(new ZipMemoryWriter(archive, buffer));
}

// archive_ is null once finish has closed it. In either case the extra reference taken in create
// is still held and is given up here.
ZipMemoryWriter::~ZipMemoryWriter() {
    if (archive_) zip_discard(as_zip(archive_));
    zip_source_free(as_source(buffer_));
}

// Takes over the source: a successful zip_file_add gives it to the archive, and a failed one
// leaves it to be freed here. Callers must not free it in either case.
Result<void> ZipMemoryWriter::add_source(std::string_view name, void* source_ptr) {
    zip_t* archive = as_zip(archive_);
    zip_source_t* source = as_source(source_ptr);
    const std::string entry_name(name);
    const zip_int64_t index = zip_file_add(archive, entry_name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return fail(std::string(zip_strerror(archive)));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // Fixed time, host and mode keep the image independent of when it is built and of the input
    // file's own metadata.
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kZipDeflateLevel) != 0 ||
        zip_file_set_dostime(archive, at, kZipDosMidnight, kZipDosDate1980, 0) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kZipRegularFile0644) != 0)
        return fail(std::string(zip_strerror(archive)));
    return {};
}

Result<void> ZipMemoryWriter::add_bytes(std::string_view name, std::string bytes) {
    // libzip keeps only a pointer to these bytes. A list never moves its elements as it grows, so
    // the pointer stays good until finish clears them.
    const std::string& kept = pending_.emplace_back(std::move(bytes));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(kept.data(), kept.size(), 0, &error);
    if (!source) return fail(error_text(error));
    zip_error_fini(&error);
    return add_source(name, source);
}

Result<void> ZipMemoryWriter::add_file(std::string_view name, const std::filesystem::path& path,
                                       std::uint64_t length) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_file_create(path.c_str(), 0, static_cast<zip_int64_t>(length), &error);
    if (!source) return fail(error_text(error));
    zip_error_fini(&error);
    return add_source(name, source);
}

Result<std::string> ZipMemoryWriter::finish() {
    zip_t* archive = as_zip(archive_);
    // On failure archive_ stays set, which leaves the discarding to the destructor.
    if (zip_close(archive) != 0) return fail(std::string(zip_strerror(archive)));
    archive_ = nullptr;
    // The entries have been written by now, so their source bytes can go.
    pending_.clear();
    zip_source_t* buffer = as_source(buffer_);
    std::string image;
    if (zip_source_open(buffer) != 0) return fail(std::string(zip_error_strerror(zip_source_error(buffer))));
    // Seeking to the end and asking for the position gives the image's size; the second seek goes
    // back to read it from the start.
    if (zip_source_seek(buffer, 0, SEEK_END) == 0) {
        const zip_int64_t size = zip_source_tell(buffer);
        if (size > 0 && zip_source_seek(buffer, 0, SEEK_SET) == 0) {
            image.resize(static_cast<std::size_t>(size));
            if (zip_source_read(buffer, image.data(), image.size()) != size) image.clear();
        }
    }
    zip_source_close(buffer);
    // One check covers a failed seek, a size that is not positive and a short read, since each
    // leaves the image empty.
    if (image.empty()) return fail(std::string("the archive's bytes could not be read back"));
    return image;
}

}  // namespace qv
