// Packages for the extension tests: a scratch folder and `.qvs` files made
// from a manifest, a bindings file and a library source.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lang/chunk.h"
#include "lang/value.h"
#include "lang/value_text.h"
#include "vm/vm.h"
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

// A manifest of kind wasm named `name` with `entry` and "bindings.json".
inline std::string wasm_manifest(const std::string& name, const std::string& extra = "",
                                 const std::string& entry = "m.wasm") {
    return "{\"format\":\"qvs\",\"format_version\":1,\"name\":\"" + name +
           "\",\"version\":\"1.0.0\",\"kind\":\"wasm\",\"abi\":\"qvs-wasi-1\",\"qv_min_version\":\"1.0.0\","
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

// A manager loaded into a machine, and calls through it.
class Loaded {
public:
    explicit Loaded(const std::string& root) : vm_(Vm::with_root_str(root)) {
        auto loaded = vm_.load_extensions();
        EXPECT_TRUE(loaded) << loaded.error();
    }
    Vm& vm() { return vm_; }
    // The result's display text, or "error: " and the message.
    std::string call(const std::string& name, std::vector<Value> args = {}) {
        auto callee = vm_.globals.find(name);
        if (callee == vm_.globals.end()) return "error: no global " + name;
        return shown(vm_.call_value(*empty_, callee->second, std::move(args), 0));
    }
    std::string call_method(const Value& receiver, const std::string& name, std::vector<Value> args = {}) {
        auto method = vm_.get_member(receiver, Value::string(name), false);
        if (!method) return "error: " + method.error();
        if (!method->is_bound_method()) return "error: no method " + name;
        return shown(vm_.call_value(*empty_, method.value(), std::move(args), 0));
    }
    Value value_of(const std::string& name, std::vector<Value> args = {}) {
        auto r = vm_.call_value(*empty_, vm_.globals.at(name), std::move(args), 0);
        EXPECT_TRUE(r) << r.error().message;
        return r ? r.value() : Value::null();
    }

private:
    static std::string shown(const CallResult& r) {
        return r ? value_to_string(r.value()) : "error: " + r.error().message;
    }
    Vm vm_;
    Ref<Chunk> empty_ = chunk_new();
};

}  // namespace qv::test
