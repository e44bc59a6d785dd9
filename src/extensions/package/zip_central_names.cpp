/*
 * Finds a ZIP archive's central directory from the end of the file and walks its headers to
 * collect the stored names. find_directory looks for the end record in the file's tail and turns
 * to zip64_directory when the classic fields are too small; both public functions start from its
 * result. Bytes come only through the caller's ZipByteReader, and a short read or a wrong
 * signature gives nullopt, not a partial list.
 */
#include "extensions/package/zip_central_names.h"

#include <algorithm>

#include "lang/little_endian.h"

namespace qv {

namespace {

std::uint64_t little_endian(const std::string& bytes, std::size_t at, std::size_t width) {
    return read_little_endian(std::string_view(bytes).substr(at), width);
}

constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kMaxCommentBytes = 65535;
constexpr std::size_t kEntryHeaderBytes = 46;
const std::string kEndSignature("PK\x05\x06", 4);
const std::string kEntrySignature("PK\x01\x02", 4);

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
};

// The directory named by the 64-bit end record, found through its locator
// just before the classic end record at `end`.
std::optional<Directory> zip64_directory(const ZipByteReader& read, std::uint64_t end) {
    std::string locator;
    // The locator is 20 bytes long; testing `end` first keeps the subtraction from wrapping below
    // zero.
    if (end < 20 || !read(end - 20, 20, locator) || locator.compare(0, 4, "PK\x06\x07", 4) != 0) return std::nullopt;
    std::string record;
    if (!read(little_endian(locator, 8, 8), 56, record) || record.compare(0, 4, "PK\x06\x06", 4) != 0) return std::nullopt;
    return Directory{little_endian(record, 48, 8), little_endian(record, 32, 8)};
}

// The directory the end record names.
std::optional<Directory> find_directory(const ZipByteReader& read, std::uint64_t size) {
    if (size < kEndRecordBytes) return std::nullopt;
    // The end record may be followed by a comment of up to 65,535 bytes, so it starts within the
    // last 65,557. For a file of 100,000 bytes the tail begins at 34,443.
    const std::uint64_t tail_length = std::min<std::uint64_t>(size, kEndRecordBytes + kMaxCommentBytes);
    std::string tail;
    if (!read(size - tail_length, static_cast<std::size_t>(tail_length), tail)) return std::nullopt;
    // The search runs backwards from the last place a whole record fits, so the 22 bytes read from
    // a match lie inside the tail.
    const std::size_t at = tail.rfind(kEndSignature, tail.size() - kEndRecordBytes);
    if (at == std::string::npos) return std::nullopt;
    Directory directory{little_endian(tail, at + 16, 4), little_endian(tail, at + 10, 2)};
    // All ones in either field says the real value is in the 64-bit record, and both values are
    // then taken from there.
    if (directory.offset == 0xffffffffu || directory.count == 0xffffu) {
        auto wide = zip64_directory(read, size - tail_length + at);
        if (!wide) return std::nullopt;
        directory = *wide;
    }
    return directory;
}

}  // namespace

std::optional<std::uint64_t> zip_declared_entry_count(const ZipByteReader& read, std::uint64_t size) {
    const auto directory = find_directory(read, size);
    if (!directory) return std::nullopt;
    return directory->count;
}

std::optional<std::vector<std::string>> zip_central_names(const ZipByteReader& read, std::uint64_t size,
                                                          std::uint64_t limit) {
    const auto found = find_directory(read, size);
    // The declared count is held to the limit before any header is read.
    if (!found || found->count > limit) return std::nullopt;
    const Directory directory = *found;
    std::vector<std::string> names;
    std::uint64_t position = directory.offset;
    for (std::uint64_t i = 0; i < directory.count; ++i) {
        std::string header;
        if (!read(position, kEntryHeaderBytes, header) || header.compare(0, 4, kEntrySignature) != 0) return std::nullopt;
        const std::uint64_t name_length = little_endian(header, 28, 2);
        std::string name;
        if (!read(position + kEntryHeaderBytes, static_cast<std::size_t>(name_length), name)) return std::nullopt;
        names.push_back(std::move(name));
        // Name, extra field and comment follow the fixed 46 bytes, and all three must be skipped
        // to land on the next header. A 13-byte name with neither of the others moves 59 bytes on.
        position += kEntryHeaderBytes + name_length + little_endian(header, 30, 2) + little_endian(header, 32, 2);
    }
    return names;
}

}  // namespace qv
