// The ZIP reader's two ways of reading entry names, and empty input, the
// same over a file and over bytes in memory.
#include "extensions/package/zip_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvr_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// The names of the archive `bytes`, or the open's failure, from a file and from memory.
std::vector<std::string> names_read(const std::string& bytes, ZipNames way, const fs::path& dir) {
    const fs::path path = dir / "archive.zip";
    std::ofstream(path, std::ios::binary) << bytes;
    std::vector<std::vector<std::string>> seen;
    for (bool from_file : {true, false}) {
        auto reader = from_file ? ZipReader::open_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC), way)
                                : ZipReader::open_memory(bytes, way);
        std::vector<std::string>& names = seen.emplace_back();
        if (!reader) {
            names.push_back("failed: " + reader.error());
            continue;
        }
        for (std::uint64_t i = 0; i < reader.value()->entry_count(); ++i) names.push_back(reader.value()->entry(i)->name);
    }
    EXPECT_EQ(seen[0], seen[1]) << "a file and the same bytes in memory read alike";
    return seen[0];
}

TEST(ZipReader, NamesReadAsAskedAndEmptyInputIsNoArchive) {
    const fs::path dir = make_temp_dir();
    ZipEntrySpec nul_name;
    nul_name.name_hex = "610062";  // a NUL b
    ZipEntrySpec cp437_name;
    cp437_name.name_hex = "636166822e747874";  // "caf" 0x82 ".txt", not flagged UTF-8
    const std::string archive = zip_bytes({{"plain.txt", "x"}, nul_name, cp437_name}, dir);
    const struct {
        std::string bytes;
        ZipNames way;
        std::vector<std::string> names;
    } cases[] = {
        {archive, ZipNames::Utf8, {"plain.txt", "a b", "caf\xc3\xa9.txt"}},
        {archive, ZipNames::Stored, {"plain.txt", std::string("a\0b", 3), "caf\x82.txt"}},
        {"", ZipNames::Utf8, {"failed: Not a zip archive"}},
        {"", ZipNames::Stored, {"failed: Not a zip archive"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_read(c.bytes, c.way, dir), c.names) << (c.way == ZipNames::Stored) << " " << c.bytes.size();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv::test
