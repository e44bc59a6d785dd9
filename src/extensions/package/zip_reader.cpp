/*
 * Opens a ZIP archive from a descriptor or from a string in memory, and hands out entry attributes
 * and inflated contents by index. Both static open functions check that libzip is loaded before
 * they call it, then wrap the archive in a reader that discards it on destruction. When stored
 * names are asked for, a separate scan of the central directory runs over a small byte reader, and
 * its result is kept beside libzip's handle. Later calls to entry and read work on that handle and
 * return libzip's text on failure.
 */
#include "extensions/package/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "extensions/package/zip_central_names.h"
#include "extensions/package/zip_library.h"

namespace qv {

namespace {

zip_t* as_zip(void* archive) { return static_cast<zip_t*>(archive); }

// Captures the descriptor by number, so it must stay open while the returned reader is in use.
// pread leaves the file position alone, which matters because libzip takes over the same
// descriptor afterwards.
ZipByteReader file_reader(int fd) {
    return [fd](std::uint64_t offset, std::size_t length, std::string& into) {
        into.resize(length);
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(fd, into.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before `length` bytes were read, so it counts as a failure
            // and not as a shorter result.
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
}

ZipByteReader memory_reader(const std::string& bytes) {
    return [&bytes](std::uint64_t offset, std::size_t length, std::string& into) {
        // The offset is tested first so that the subtraction cannot wrap. With 100 bytes, offset
        // 90 and length 20, 20 is more than the 10 left and the read is refused.
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        into.assign(bytes, static_cast<std::size_t>(offset), length);
        return true;
    };
}

}  // namespace

ZipReader::ZipReader(void* archive, ZipNames names) noexcept : archive_(archive), names_(names) {
    // libzip must be open by now. A negative count, its answer for a missing archive, becomes zero
    // entries.
    const zip_int64_t count = zip_fn().zip_get_num_entries(as_zip(archive), 0);
    count_ = count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// The descriptor is only borrowed here: it is not closed, whatever the result.
std::optional<std::uint64_t> ZipReader::declared_entries(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return zip_declared_entry_count(file_reader(fd), static_cast<std::uint64_t>(info.st_size));
}

std::optional<std::uint64_t> ZipReader::declared_entries(const std::string& bytes) {
    return zip_declared_entry_count(memory_reader(bytes), bytes.size());
}

Result<std::unique_ptr<ZipReader>> ZipReader::open_fd(int fd, ZipNames names) {
    const auto& lib = zip_library();
    if (!lib.ok) {
        ::close(fd);
        return fail(lib.failure);
    }
    struct stat info {};
    // If fstat fails the size is unknown; the empty check and the name scan are then skipped and
    // libzip alone judges the file.
    const bool sized = ::fstat(fd, &info) == 0;
    if (sized && info.st_size == 0) {
        ::close(fd);
        return fail(zip_error_code_text(ZIP_ER_NOZIP));
    }
    // Read while the file is still ours: libzip takes the descriptor.
    std::optional<std::vector<std::string>> stored;
    if (names == ZipNames::Stored && sized)
        stored = zip_central_names(file_reader(fd), static_cast<std::uint64_t>(info.st_size), kNameScanLimit);
    int code = 0;
    // On success the descriptor belongs to libzip and must not be closed here; on failure it is
    // still ours, hence the close below.
    zip_t* archive = zip_fn().zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!archive) {
        ::close(fd);
        return fail(zip_error_code_text(code));
    }
    std::unique_ptr<ZipReader> reader(new ZipReader(archive, names));
    reader->keep_stored_names(std::move(stored));
    return reader;
}

Result<std::unique_ptr<ZipReader>> ZipReader::open_memory(const std::string& bytes, ZipNames names) {
    const auto& lib = zip_library();
    if (!lib.ok) return fail(lib.failure);
    // libzip reads no bytes at all as an archive without entries.
    if (bytes.empty()) return fail(zip_error_code_text(ZIP_ER_NOZIP));
    const ZipFunctions& fn = zip_fn();
    zip_error_t error;
    fn.zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which stays the caller's.
    zip_source_t* source = fn.zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) return fail(zip_error_text(error));
    zip_t* archive = fn.zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // A failed open does not take the source over, so it is freed here; after a successful one
        // the archive owns it.
        fn.zip_source_free(source);
        return fail(zip_error_text(error));
    }
    fn.zip_error_fini(&error);
    std::unique_ptr<ZipReader> reader(new ZipReader(archive, names));
    if (names == ZipNames::Stored)
        reader->keep_stored_names(zip_central_names(memory_reader(bytes), bytes.size(), kNameScanLimit));
    return reader;
}

void ZipReader::keep_stored_names(std::optional<std::vector<std::string>> names) {
    // Names of another count than libzip read belong to no directory it reads.
    if (names && names->size() == count_) stored_names_ = std::move(*names);
}

ZipReader::~ZipReader() { zip_fn().zip_discard(as_zip(archive_)); }

Result<ZipEntry> ZipReader::entry(std::uint64_t index) const {
    const ZipFunctions& fn = zip_fn();
    zip_t* archive = as_zip(archive_);
    zip_stat_t st;
    fn.zip_stat_init(&st);
    // ZIP_FL_ENC_RAW asks for the name without conversion. An index past the last entry fails
    // here.
    if (fn.zip_stat_index(archive, index, names_ == ZipNames::Stored ? ZIP_FL_ENC_RAW : 0, &st) != 0)
        return fail(std::string(fn.zip_strerror(archive)));
    ZipEntry info;
    // The scanned name comes first because st.name is a C string and its copy would stop at a NUL
    // byte. Without a kept scan the vector is empty and libzip's name is used.
    if (index < stored_names_.size()) info.name = stored_names_[index];
    else if (st.valid & ZIP_STAT_NAME) info.name = st.name;
    // libzip flags the fields it could fill; an unflagged one keeps the default from ZipEntry.
    if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
    if (st.valid & ZIP_STAT_COMP_METHOD) info.method = st.comp_method;
    if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) info.encrypted = st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (fn.zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
        return fail(std::string(fn.zip_strerror(archive)));
    info.unix_host = opsys == ZIP_OPSYS_UNIX;
    info.attributes = attributes;
    return info;
}

Result<std::string> ZipReader::read(std::uint64_t index, std::uint64_t reserve, std::uint64_t limit,
                                    bool& open_failed) const {
    const ZipFunctions& fn = zip_fn();
    open_failed = false;
    zip_t* archive = as_zip(archive_);
    zip_file_t* file = fn.zip_fopen_index(archive, index, 0);
    if (!file) {
        open_failed = true;
        return fail(std::string(fn.zip_strerror(archive)));
    }
    std::string out;
    // The declared size is only a hint: a hostile entry may declare far more
    // (or less) than it holds, so the buffer grows in steps up to the limit.
    out.resize(static_cast<std::size_t>(std::min({reserve, limit, std::uint64_t{1} << 20})));
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) {
            // Reaching the limit ends the loop without an error, so a result of exactly `limit`
            // bytes may be just the start of a longer entry.
            if (filled >= limit) break;
            // The buffer doubles, by at least 64 KiB: from a full 1 MiB it goes to 2 MiB, and from
            // a reserve of 0 to 65536 bytes, cut to the limit in both cases.
            const std::uint64_t grow = std::max<std::uint64_t>(65536, filled);
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, filled + grow)));
        }
        const zip_int64_t n = fn.zip_fread(file, out.data() + filled, out.size() - filled);
        if (n < 0) {
            // The error text belongs to the open entry, so it is copied before zip_fclose frees
            // it.
            std::string text = fn.zip_file_strerror(file);
            fn.zip_fclose(file);
            return fail(std::move(text));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    fn.zip_fclose(file);
    out.resize(filled);
    return out;
}

}  // namespace qv
