/*
 * Wraps libzip archives in ZipReader and ZipWriter, calling libzip through a table of function
 * pointers filled when the library is opened. ZipReader::open_fd and ZipWriter::create are the
 * ways in; both check that the library opened before they make an object, so the other methods
 * call through fn() without checking again. A reader lists and inflates entries until it is
 * destroyed. A writer takes add_file calls and then finish, and being destroyed without a
 * successful finish drops what was added.
 */
#include "extensions/package/zip_archive.h"

#include <zip.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "extensions/package/zip_entry_settings.h"
#include "platform/library_functions.h"

// One list serves both the pointer members of ZipFunctions and the table that fills them, so the
// two cannot drift apart. A libzip function has to be added here before fn() can offer it.
#define QV_ZIP_FUNCTIONS(X)                                                   \
    X(zip_fdopen, , , )                                                       \
    X(zip_discard, , , )                                                      \
    X(zip_get_num_entries, , , )                                              \
    X(zip_stat_index, , , )                                                   \
    X(zip_fopen_index, , , )                                                  \
    X(zip_fread, , , )                                                        \
    X(zip_fclose, , , )                                                       \
    X(zip_strerror, , , )                                                     \
    X(zip_file_strerror, , , )                                                \
    X(zip_error_init_with_code, , , )                                         \
    X(zip_error_strerror, , , )                                               \
    X(zip_error_fini, , , )                                                   \
    X(zip_open, , , )                                                         \
    X(zip_close, , , )                                                        \
    X(zip_file_add, , , )                                                     \
    X(zip_source_filep_create, , , )                                          \
    X(zip_source_free, , , )                                                  \
    X(zip_set_file_compression, , , )                                         \
    X(zip_file_set_dostime, , , )                                             \
    X(zip_file_set_external_attributes, , , )

namespace qv {
namespace {

struct ZipFunctions {
    QV_ZIP_FUNCTIONS(QV_LIBRARY_POINTER)
};

auto entries(ZipFunctions& functions) { return std::array{QV_ZIP_FUNCTIONS(QV_LIBRARY_ENTRY)}; }

// Opened once, on the first archive from any thread.
const OpenedLibrary<ZipFunctions>& library() {
    // A static local is initialised once even when threads race to it. A failed open is kept as
    // well, so later calls report the same failure and do not try again.
    static const OpenedLibrary<ZipFunctions> lib = open_library<ZipFunctions>("libzip.so.4", "libzip", entries);
    return lib;
}

// Does not look at `ok`, so it may be used only once open_fd or create has found the library open.
const ZipFunctions& fn() { return library().f; }

zip_t* as_zip(void* archive) { return static_cast<zip_t*>(archive); }

}  // namespace

Result<std::unique_ptr<ZipReader>> ZipReader::open_fd(int fd) {
    const auto& lib = library();
    if (!lib.ok) {
        ::close(fd);
        return fail(lib.failure);
    }
    // libzip takes `fd` over only when the open succeeds, which is why the failure branch still
    // has to close it.
    int code = 0;
    zip_t* archive = fn().zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!archive) {
        ::close(fd);
        zip_error_t error;
        fn().zip_error_init_with_code(&error, code);
        // The text belongs to the error object, so it is copied into a string before
        // zip_error_fini releases it.
        std::string text = fn().zip_error_strerror(&error);
        fn().zip_error_fini(&error);
        return fail(std::move(text));
    }
    const zip_int64_t count = fn().zip_get_num_entries(archive, 0);
    return std::unique_ptr<ZipReader>(new ZipReader(archive, count < 0 ? 0 : static_cast<std::uint64_t>(count)));
}

ZipReader::~ZipReader() { fn().zip_discard(as_zip(archive_)); }

Result<ZipReader::Entry> ZipReader::entry(std::uint64_t index) const {
    zip_stat_t st;
    if (fn().zip_stat_index(as_zip(archive_), index, 0, &st) != 0) return fail(std::string(fn().zip_strerror(as_zip(archive_))));
    // Fields libzip does not mark valid keep their defaults. A missing name stays empty, which the
    // package reader refuses; a missing size reads as 0, and the limit on the bytes really read
    // still applies.
    Entry e;
    if (st.valid & ZIP_STAT_NAME) e.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    return e;
}

Result<std::string> ZipReader::read(std::uint64_t index, std::uint64_t declared, std::uint64_t max_bytes,
                                    bool& open_failed) const {
    open_failed = false;
    zip_file_t* file = fn().zip_fopen_index(as_zip(archive_), index, 0);
    if (!file) {
        open_failed = true;
        return fail(std::string(fn().zip_strerror(as_zip(archive_))));
    }
    std::string out;
    // The declared size is only a first guess, capped so that a huge claim cannot cause a huge
    // allocation.
    out.resize(static_cast<std::size_t>(std::min(declared, max_bytes)));
    std::size_t filled = 0;
    for (;;) {
        // A full buffer does not mean the entry has ended, so it grows by up to 65,536 bytes until
        // a read returns 0 or `max_bytes` is reached. With 10 declared, a maximum of 101 and 200
        // real bytes, the buffer goes from 10 to 101, fills, and the loop stops at 101.
        if (filled == out.size()) {
            if (filled >= max_bytes) break;
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, filled + 65536)));
        }
        const zip_int64_t n = fn().zip_fread(file, out.data() + filled, out.size() - filled);
        if (n < 0) {
            // Copied before the close, because the text belongs to the open file.
            std::string text = fn().zip_file_strerror(file);
            fn().zip_fclose(file);
            return fail(std::move(text));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    fn().zip_fclose(file);
    // Cuts off the unfilled tail, which is there when the data ended before the buffer did.
    out.resize(filled);
    return out;
}

namespace {

std::string error_code_text(int code) {
    zip_error_t error;
    fn().zip_error_init_with_code(&error, code);
    std::string text = fn().zip_error_strerror(&error);
    fn().zip_error_fini(&error);
    return text;
}


}  // namespace

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const std::string& path) {
    const auto& lib = library();
    if (!lib.ok) return fail(lib.failure);
    int code = 0;
    zip_t* archive = fn().zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive) return fail(error_code_text(code));
    return std::unique_ptr<ZipWriter>(new ZipWriter(archive));
}

ZipWriter::~ZipWriter() {
    // Null only after a successful finish. When finish fails the archive is still open, and it is
    // released here.
    if (archive_) fn().zip_discard(as_zip(archive_));
}

// `source` is closed on each failure path: directly while no zip source exists, then through
// zip_source_free, and by the archive once the entry has been added.
Result<void> ZipWriter::add_file(std::string_view name, std::FILE* source) {
    zip_t* archive = as_zip(archive_);
    zip_error_t error;
    fn().zip_error_init_with_code(&error, ZIP_ER_OK);
    // Start 0 and length -1 take the file from its beginning to its end.
    zip_source_t* data = fn().zip_source_filep_create(source, 0, -1, &error);
    if (!data) {
        std::fclose(source);
        std::string text = fn().zip_error_strerror(&error);
        fn().zip_error_fini(&error);
        return fail(std::move(text));
    }
    fn().zip_error_fini(&error);
    const std::string entry_name(name);
    // Without the overwrite flag, libzip refuses a name the archive already holds, so a duplicate
    // ends in the failure below.
    const zip_int64_t index = fn().zip_file_add(archive, entry_name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        fn().zip_source_free(data);
        return fail(std::string(fn().zip_strerror(archive)));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // The archive owns the data by now, so a failure here must not free it; the entry also stays
    // in the archive. The Unix system tag is what makes readers take the high half of the
    // attributes as a file mode.
    if (fn().zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kZipDeflateLevel) != 0 ||
        fn().zip_file_set_dostime(archive, at, kZipDosMidnight, kZipDosDate1980, 0) != 0 ||
        fn().zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kZipRegularFile0644) != 0)
        return fail(std::string(fn().zip_strerror(archive)));
    return {};
}

Result<void> ZipWriter::finish() {
    zip_t* archive = as_zip(archive_);
    if (fn().zip_close(archive) != 0) return fail(std::string(fn().zip_strerror(archive)));
    // A successful zip_close has freed the archive, so the pointer is cleared to keep the
    // destructor off it. Neither add_file nor finish may be called after that.
    archive_ = nullptr;
    return {};
}

}  // namespace qv
