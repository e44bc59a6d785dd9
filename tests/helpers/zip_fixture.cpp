/*
 * Writes zip archives through libzip from entries held in memory, and alters finished archives in
 * place. The altering functions read the whole file, overwrite bytes without changing its length,
 * and write it back, so the offsets stored in the archive still hold. Functions that return a
 * string give an empty one on success and the error's text otherwise.
 */
#include "zip_fixture.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qv::test {
namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_all(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Zip fields are little-endian, so the highest byte is taken first: 50 4b 01 02 reads as
// 0x02014b50. The caller makes sure that four bytes are there.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::uint16_t u16_at(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

std::string write_zip(const std::string& path, const std::vector<ZipFixtureEntry>& entries) {
    int code = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip) return "cannot create " + path;
    for (const ZipFixtureEntry& e : entries) {
        zip_int64_t index;
        if (e.folder) {
            index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
            // the entries must stay alive and unchanged until then.
            zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
            index = source ? zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
            // The archive takes over the source only when the add succeeds; after a failure it
            // must be freed here.
            if (index < 0 && source) zip_source_free(source);
            // Stored data appears in the file as it is, where replace_bytes can find it.
            if (index >= 0) zip_set_file_compression(zip, index, e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        }
        if (index < 0) {
            // The text is copied first because zip_discard frees the archive that owns it.
            std::string error = "cannot add " + e.name + ": " + zip_strerror(zip);
            zip_discard(zip);
            return error;
        }
        zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), 315532800, 0);  // 1980-01-01
    }
    // A failed close leaves the archive open, so it still has to be discarded.
    if (zip_close(zip) != 0) {
        std::string error = std::string("cannot write ") + path + ": " + zip_strerror(zip);
        zip_discard(zip);
        return error;
    }
    return {};
}

// Changes only the uncompressed size in the headers; the data and its compressed size stay, so the
// entry can declare a size its content does not have.
std::string patch_declared_size(const std::string& path, const std::string& name, std::uint32_t size) {
    std::string bytes = read_all(path);
    bool found = false;
    // Central directory headers: signature, then the name's length at 28 and the name at 46.
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        if (u32_at(bytes, at) != 0x02014b50) continue;
        const std::uint16_t length = u16_at(bytes, at + 28);
        if (bytes.compare(at + 46, length, name) != 0 || length != name.size()) continue;
        put_u32(bytes, at + 24, size);
        // The central header keeps the local header's offset at 42. The local copy of the size, at
        // 22, is changed too, so that both headers agree.
        const std::uint32_t local = u32_at(bytes, at + 42);
        if (local + 30 <= bytes.size() && u32_at(bytes, local) == 0x04034b50) put_u32(bytes, local + 22, size);
        found = true;
    }
    if (!found) return "no entry " + name + " in " + path;
    return write_all(path, bytes) ? std::string() : "cannot write " + path;
}

std::string replace_bytes(const std::string& path, const std::string& from, const std::string& to) {
    if (from.size() != to.size()) return "replacement of another length";
    std::string bytes = read_all(path);
    bool found = false;
    // The search resumes behind the replacement, so replaced bytes are not matched again.
    // Checksums are not recomputed.
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
        bytes.replace(at, from.size(), to);
        found = true;
    }
    if (!found) return "no " + from + " in " + path;
    return write_all(path, bytes) ? std::string() : "cannot write " + path;
}

std::vector<ZipFixtureEntry> folder_entries(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<ZipFixtureEntry> entries;
    for (const auto& file : fs::recursive_directory_iterator(folder)) {
        // Folders get no entry of their own, so an empty one leaves no trace.
        if (!file.is_regular_file()) continue;
        entries.push_back({file.path().lexically_relative(folder).generic_string(), read_all(file.path().string())});
    }
    // Directory iteration has no fixed order; sorting by name gives the same list on each run.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

}  // namespace qv::test
