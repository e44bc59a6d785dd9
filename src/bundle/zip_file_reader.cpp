/*
 * Reads ZIP archives through libzip, from a file descriptor or from bytes in memory. Both open
 * functions refuse empty input, open the archive read-only and record its entry count; entry then
 * describes one entry by index and read unpacks one. The declared_entries functions work without
 * opening an archive, handing a small byte reader to the central directory scan. Failures come
 * back as libzip's own error text. An archive opened from memory keeps using the caller's bytes,
 * so they must outlive the reader.
 */
#include "bundle/zip_file_reader.h"

#include <zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bundle/zip_central_names.h"

namespace qv {

namespace {

zip_t* as_zip(void* archive) { return static_cast<zip_t*>(archive); }

// Copies the text before ending the error, because the text may belong to the error object. The
// error must not be used afterwards.
std::string error_text(zip_error_t& error) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// libzip reads nothing at all as an archive without entries; nothing at all
// is no archive.
std::string empty_input_text() {
    zip_error_t error;
    zip_error_init_with_code(&error, ZIP_ER_NOZIP);
    return error_text(error);
}

// pread takes an explicit offset and leaves the descriptor's own position alone, so these reads
// don't disturb others on the same descriptor.
ZipByteReader file_reader(int fd) {
    return [fd](std::uint64_t offset, std::size_t length, std::string& into) {
        into.resize(length);
        std::size_t done = 0;
        // pread may return less than asked, so it is repeated until the length is full. The end of
        // the file before that counts as failure, and an interrupted call is tried again.
        while (done < length) {
            const ssize_t n = ::pread(fd, into.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
}

// Holds a reference to the bytes, not a copy, so the reader must not outlive them.
ZipByteReader memory_reader(const std::string& bytes) {
    return [&bytes](std::uint64_t offset, std::size_t length, std::string& into) {
        // Comparing with what is left after the offset avoids adding two numbers that could
        // overflow. With 100 bytes, offset 90 and length 20 fail because only 10 remain.
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        into.assign(bytes, static_cast<std::size_t>(offset), length);
        return true;
    };
}

}  // namespace

// The descriptor stays open and stays the caller's, unlike in open_fd.
std::optional<std::uint64_t> ZipFileReader::declared_entries(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return zip_declared_entry_count(file_reader(fd), static_cast<std::uint64_t>(info.st_size));
}

std::optional<std::uint64_t> ZipFileReader::declared_entries(const std::string& bytes) {
    return zip_declared_entry_count(memory_reader(bytes), bytes.size());
}

// Takes over the descriptor whatever the outcome: the failure paths close it here, and a
// successful zip_fdopen hands it to libzip. The caller must not close it again.
Result<std::unique_ptr<ZipFileReader>> ZipFileReader::open_fd(int fd) {
    struct stat before {};
    if (::fstat(fd, &before) == 0 && before.st_size == 0) {
        ::close(fd);
        return fail(empty_input_text());
    }
    int code = 0;
    zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!archive) {
        ::close(fd);
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        return fail(error_text(error));
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::unique_ptr<ZipFileReader> reader(new ZipFileReader(archive, count < 0 ? 0 : static_cast<std::uint64_t>(count)));
    struct stat info {};
    if (reader->count_ <= kNameScanLimit && ::fstat(fd, &info) == 0) {
        if (auto names = zip_central_names(file_reader(fd), static_cast<std::uint64_t>(info.st_size), reader->count_))
            reader->stored_names_ = std::move(*names);
    }
    return reader;
}

// The zero passed as the buffer's free flag leaves ownership with the caller, and libzip reads
// straight from these bytes for as long as the archive is open.
Result<std::unique_ptr<ZipFileReader>> ZipFileReader::open_memory(const std::string& bytes) {
    if (bytes.empty()) return fail(empty_input_text());
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) return fail(error_text(error));
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // A failed open does not take the source, so it is released here; after a successful one
        // the archive owns it.
        zip_source_free(source);
        return fail(error_text(error));
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::unique_ptr<ZipFileReader> reader(new ZipFileReader(archive, count < 0 ? 0 : static_cast<std::uint64_t>(count)));
    // Above the scan limit no names are kept, and entry falls back to the name libzip reports.
    if (reader->count_ <= kNameScanLimit) {
        if (auto names = zip_central_names(memory_reader(bytes), bytes.size(), reader->count_)) reader->stored_names_ = std::move(*names);
    }
    return reader;
}

// Discarding closes the archive without trying to write anything.
ZipFileReader::~ZipFileReader() { zip_discard(as_zip(archive_)); }

Result<ZipEntryInfo> ZipFileReader::entry(std::uint64_t index) const {
    zip_t* archive = as_zip(archive_);
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag asks for the name's bytes as stored, without conversion to UTF-8.
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0) return fail(std::string(zip_strerror(archive)));
    ZipEntryInfo info;
    if (index < stored_names_.size()) info.name = stored_names_[index];
    else if (st.valid & ZIP_STAT_NAME) info.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
    if (st.valid & ZIP_STAT_COMP_METHOD) info.method = st.comp_method;
    if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) info.encrypted = st.encryption_method != ZIP_EM_NONE;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
        return fail(std::string(zip_strerror(archive)));
    // The meaning of the external attributes depends on the host that made the entry, so the two
    // are reported together.
    info.unix_host = opsys == ZIP_OPSYS_UNIX;
    info.attributes = attributes;
    return info;
}

// Sets open_failed to tell an entry that could not be opened from one that failed while being
// unpacked. At most `limit` bytes are returned, and reaching the limit is no error: a result of
// exactly that length may be only the entry's beginning.
Result<std::string> ZipFileReader::read(std::uint64_t index, std::uint64_t reserve, std::uint64_t limit,
                                        bool& open_failed) const {
    open_failed = false;
    zip_t* archive = as_zip(archive_);
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file) {
        open_failed = true;
        return fail(std::string(zip_strerror(archive)));
    }
    std::string out;
    // The declared size is only a hint: a hostile entry may declare far more
    // (or less) than it holds, so the buffer grows in steps up to the limit.
    out.resize(static_cast<std::size_t>(std::min({reserve, limit, std::uint64_t{1} << 20})));
    std::size_t filled = 0;
    for (;;) {
        // The buffer doubles, by at least 65536 bytes, and is capped at the limit. With reserve
        // 3000000 and limit 10000000 it is 1048576, 2097152, 4194304, 8388608 and then 10000000
        // bytes long.
        if (filled == out.size()) {
            if (filled >= limit) break;
            const std::uint64_t grow = std::max<std::uint64_t>(65536, filled);
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, filled + grow)));
        }
        const zip_int64_t n = zip_fread(file, out.data() + filled, out.size() - filled);
        if (n < 0) {
            std::string text = zip_file_strerror(file);
            zip_fclose(file);
            return fail(std::move(text));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    zip_fclose(file);
    out.resize(filled);
    return out;
}

}  // namespace qv
