// ZIP archives for the extension tests, written with libzip: packages with
// any entry names and contents, and the byte patches that make archives no
// writer would (repeated names, declared sizes that differ from the data).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

struct ZipFixtureEntry {
    std::string name;
    std::string data;
    bool folder = false;  // a folder entry (its name should end with "/")
    bool stored = false;  // written without compression
};

// Writes the entries, in order, into a new archive at `path`; empty on
// success, else what failed.
std::string write_zip(const std::string& path, const std::vector<ZipFixtureEntry>& entries);

// Sets the declared uncompressed size of entry `name` in both its headers.
std::string patch_declared_size(const std::string& path, const std::string& name, std::uint32_t size);

// Replaces every occurrence of `from` in the file with `to` (as long).
std::string replace_bytes(const std::string& path, const std::string& from, const std::string& to);

// The files under `folder` (relative names with "/", in byte order) as entries.
std::vector<ZipFixtureEntry> folder_entries(const std::string& folder);

}  // namespace qv::test
