// Packages for the extension tests: a scratch folder and `.qvs` files made
// from a manifest, a bindings file and a library source.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zip_fixture.h"

namespace qv::test {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-ext-unit-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A manifest of kind qv named `name` with `entry` and "bindings.json"; `extra`
// is added as further members (",\"permissions\":[...]").
inline std::string qv_manifest(const std::string& name, const std::string& extra = "",
                               const std::string& entry = "lib.qv") {
    return "{\"format\":\"qvs\",\"format_version\":1,\"name\":\"" + name +
           "\",\"version\":\"1.0.0\",\"kind\":\"qv\",\"abi\":\"qvs-qv-1\",\"qv_min_version\":\"1.0.0\","
           "\"api_version\":1,\"entry\":\"" + entry + "\",\"bindings\":\"bindings.json\"" + extra + "}";
}

// Bindings of functions with no parameters returning `returns`.
inline std::string functions_bindings(const std::vector<std::string>& names, const std::string& returns = "int",
                                      std::uint32_t first_id = 1) {
    std::string out = "{\"api_version\":1,\"functions\":[";
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i ? "," : "") + ("{\"name\":\"" + names[i] + "\",\"id\":" + std::to_string(first_id + i) +
                                 ",\"returns\":\"" + returns + "\"}");
    return out + "]}";
}

// Writes a package of the three files (and any `more`) at `path`.
inline void write_package(const std::string& path, const std::string& manifest, const std::string& bindings,
                          const std::string& source, std::vector<ZipFixtureEntry> more = {}) {
    std::vector<ZipFixtureEntry> entries = {{"bindings.json", bindings}, {"lib.qv", source}, {"manifest.json", manifest}};
    entries.insert(entries.end(), more.begin(), more.end());
    const std::string failed = write_zip(path, entries);
    ASSERT_TRUE(failed.empty()) << failed;
}

}  // namespace qv::test
