// Packages made for the tests: any ZIP archive, well-formed or not, written
// by tests/helpers/make_zip.py from a list of entries.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "entry_child_process.h"

namespace qv::test {

// Tests describe an archive as a list of these entries and get back a file or its bytes. write_zip
// puts the list into a JSON file beside the output, runs the Python script on it and deletes the
// JSON again; zip_bytes goes through write_zip and returns the contents. The optional fields let
// an entry break the rules on purpose, and the small helpers build descriptor text and binary
// table rows.
struct ZipEntrySpec {
    // The two-string constructor takes away the implicit default one, which entries given only by
    // name_hex need.
    ZipEntrySpec() = default;
    ZipEntrySpec(std::string entry_name, std::string entry_data)
        : name(std::move(entry_name)), data(std::move(entry_data)) {}

    std::string name;  // ignored when name_hex is set
    std::string data;
    // The name's raw bytes in hex, for names that JSON text cannot carry, such as 61ff2e747874.
    std::optional<std::string> name_hex;
    // Keeps the JSON small: written as data_hex, the zeros would take two characters for each
    // byte.
    std::uint64_t zeros = 0;  // data of this many zero bytes instead
    std::string method = "deflate";
    std::optional<std::uint32_t> unix_mode;
    std::optional<std::uint32_t> flags_or;
    // May contradict the real data, as with an entry that claims 10 bytes and holds 64 MiB.
    std::optional<std::uint32_t> declared_size;
};

inline std::string qvr_manifest_json(const std::string& format = "qvr", const std::string& version = "1",
                                     const std::string& qv_version = "1.1.3",
                                     const std::string& min_version = "1.1.3") {
    // The version goes in without quotes and becomes a JSON number; the other values are quoted
    // but not escaped, so they must not contain quotes or backslashes.
    return "{\"format\": \"" + format + "\", \"format_version\": " + version + ", \"qv_version\": \"" +
           qv_version + "\", \"qv_min_version\": \"" + min_version + "\"}";
}

// The two entries every package needs.
inline std::vector<ZipEntrySpec> minimal_package_entries() {
    return {{"qvr.json", qvr_manifest_json()}, {"app.json", "{}"}};
}

inline std::string little_endian(std::uint64_t value, int bytes) {
    std::string out;
    // 0x0102 in 2 bytes gives 02 01. Higher bytes are dropped, and `bytes` must not exceed 8, the
    // width of the value.
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// One file of a bundle's file table.
inline std::string table_entry(const std::string& name, const std::string& data) {
    // Name `a` with data `xy` takes 2 + 1 + 8 + 2 = 13 bytes. The name's length has only 2 bytes,
    // so names must stay below 65536.
    return little_endian(name.size(), 2) + name + little_endian(data.size(), 8) + data;
}

inline std::string hex_text(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Without the cast a byte such as ff could be a negative char and index before the table.
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

inline void write_zip(const std::vector<ZipEntrySpec>& entries, const std::filesystem::path& out,
                      int cut_central_directory = 0) {
    boost::json::array list;
    for (const auto& e : entries) {
        boost::json::object o;
        if (e.name_hex) o["name_hex"] = *e.name_hex;
        else o["name"] = e.name;
        if (e.zeros) o["zeros"] = e.zeros;
        else o["data_hex"] = hex_text(e.data);
        o["method"] = e.method;
        if (e.unix_mode) o["unix_mode"] = *e.unix_mode;
        if (e.flags_or) o["flags_or"] = *e.flags_or;
        if (e.declared_size) o["declared_size"] = *e.declared_size;
        list.push_back(std::move(o));
    }
    boost::json::object spec{{"entries", std::move(list)}, {"cut_central_directory", cut_central_directory}};
    const std::filesystem::path spec_path = out.string() + ".spec.json";
    std::ofstream(spec_path, std::ios::binary) << boost::json::serialize(spec);
    const auto run = run_child("/usr/bin/python3", {QV_MAKE_ZIP, spec_path.string(), out.string()});
    // ASSERT needs a void function, so the result goes to `out`. On failure the JSON file stays
    // behind in the caller's folder.
    ASSERT_EQ(run.status, 0) << run.err;
    std::filesystem::remove(spec_path);
}

inline std::string file_bytes(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string zip_bytes(const std::vector<ZipEntrySpec>& entries, const std::filesystem::path& dir,
                             int cut_central_directory = 0) {
    // The name is fixed, so two calls must not use the same folder at the same time.
    const std::filesystem::path out = dir / "made.zip";
    write_zip(entries, out, cut_central_directory);
    std::string bytes = file_bytes(out);
    std::filesystem::remove(out);
    return bytes;
}

}  // namespace qv::test
