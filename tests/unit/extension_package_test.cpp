// The `.qvs` reader: the file checks, the archive's entries, the sizes it
// holds to before and while inflating, and the descriptors' faults passed on.
#include "extensions/package/package_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "extension_test_support.h"

namespace qv {
namespace {

using test::ScratchDir;
using test::ZipFixtureEntry;

// The tests share these three parts. DeclaredSizesAreHeldBeforeInflating adds up their lengths at
// run time, so a change to one of them needs no new number there.
const std::string kManifest = test::qv_manifest("geo");
const std::string kBindings = test::functions_bindings({"area"});
const std::string kSource = "fn area() { return 1 }\n";

// Folds success and failure into one string, so that a table of cases can expect either a message
// or "(read)" with the same comparison.
std::string error_of(const std::string& path) {
    auto p = read_extension_package(path);
    return p ? "(read)" : p.error();
}

// A package of the descriptors and a library, with `more` entries after them.
std::string package(const ScratchDir& dir, const std::vector<ZipFixtureEntry>& more, const std::string& name = "p.qvs") {
    const std::string path = dir / name;
    // A fatal assertion inside write_package ends that function alone: the path is still returned
    // and the test goes on, with the failure recorded.
    test::write_package(path, kManifest, kBindings, kSource, more);
    return path;
}

TEST(ExtensionPackage, AGoodPackageGivesItsParts) {
    ScratchDir dir;
    // The upper-case suffix has to pass, so the suffix check must ignore case.
    const std::string path = package(dir, {{"src/", "", true}, {"src/extra.txt", "x"}}, "lib.QVS");
    auto p = read_extension_package(path);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->path, path);
    EXPECT_EQ(p->manifest.name, "geo");
    EXPECT_EQ(p->bindings.functions.at(0).name, "area");
    EXPECT_EQ(p->entry_source, kSource);
    // A package of kind qv fills entry_source and leaves module_bytes empty; for kind wasm it is
    // the reverse.
    EXPECT_FALSE(p->module_bytes);
    ASSERT_EQ(p->entries.size(), 4u);  // the folder entry is not recorded
    // The written order and the alphabetical order of the four names are the same here, so these
    // indices hold under either.
    EXPECT_EQ(p->entries[0].name, "bindings.json");
    EXPECT_EQ(p->entries[3].name, "src/extra.txt");
    EXPECT_EQ(p->entries[3].size, 1u);
}

TEST(ExtensionPackage, TheFileItself) {
    ScratchDir dir;
    // Neither this file nor the next one exists, yet the suffix is what gets reported: the name is
    // checked before the disk. A bare ".qvs" counts as a name without a suffix, as it does in
    // std::filesystem.
    EXPECT_EQ(error_of(dir / "lib.zip"), "Extension package `" + dir / "lib.zip" + "` must use the .qvs suffix");
    EXPECT_EQ(error_of(dir / ".qvs"), "Extension package `" + dir / ".qvs" + "` must use the .qvs suffix");
    EXPECT_EQ(error_of(dir / "none.qvs"), "Failed to read extension package metadata: No such file or directory");
    std::filesystem::create_directory(dir / "folder.qvs");
    EXPECT_EQ(error_of(dir / "folder.qvs"), "Extension package `" + dir / "folder.qvs" + "` is not a regular file");
    // Sizes: a sparse file of exactly the limit gets as far as the archive, one byte more does not.
    for (off_t size : {off_t{67'108'864}, off_t{67'108'865}}) {
        const std::string path = dir / ("big" + std::to_string(size) + ".qvs");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        // ftruncate sets the length without writing data, so the test gets files of 64 MiB without
        // filling them.
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        // The limit is 64 * 1024 * 1024 = 67108864 bytes, inclusive. At the limit the zeros are
        // opened and found to be no archive; at 67108865 the size check answers first.
        EXPECT_EQ(error_of(path), size == 67'108'864 ? "Failed to read .qvs zip: Not a zip archive"
                                                     : "Extension package `" + path + "` exceeds 67108864 bytes");
    }
}

TEST(ExtensionPackage, EntryNamesAndCounts) {
    ScratchDir dir;
    std::vector<ZipFixtureEntry> folders;
    // 253 folders and the three files of write_package make 256 entries, the most allowed. Folders
    // count here although they are not recorded in `entries`.
    for (int i = 0; i < 253; ++i) folders.push_back({"d" + std::to_string(i) + "/", "", true});
    EXPECT_EQ(error_of(package(dir, folders, "256.qvs")), "(read)");
    folders.push_back({"one_more/", "", true});
    EXPECT_EQ(error_of(package(dir, folders, "257.qvs")), "Package entry count exceeds 256");

    struct Case {
        ZipFixtureEntry entry;
        std::string error;
    };
    // Absolute paths, `.` and `..` components, backslashes and colons are refused, for folders as
    // well as files. A doubled slash at the end passes, and `Manifest.json` is neither a duplicate
    // of `manifest.json` nor a replacement for it.
    const std::vector<Case> cases = {
        {{"/abs.txt", "x"}, "Extension package entry `/abs.txt` is not a safe relative path"},
        {{"a/../b.txt", "x"}, "Extension package entry `a/../b.txt` is not a safe relative path"},
        {{"a\\b.txt", "x"}, "Extension package entry `a\\b.txt` is not a safe relative path"},
        {{"c:b.txt", "x"}, "Extension package entry `c:b.txt` is not a safe relative path"},
        {{"./a/", "", true}, "Extension package entry `./a/` is not a safe relative path"},
        {{"a//", "", true}, "(read)"},
        {{"Manifest.json", "x"}, "(read)"},
    };
    int n = 0;
    for (const Case& c : cases) EXPECT_EQ(error_of(package(dir, {c.entry}, std::to_string(n++) + ".qvs")), c.error);
    // Only the name "/" holds nothing but slashes.
    const std::string root_only = package(dir, {{"x/", "", true}}, "root.qvs");
    // The name is changed in the finished archive. Old and new have the same length, so the
    // offsets stay right, and a zip checksum covers an entry's data but not its name.
    ASSERT_EQ(test::replace_bytes(root_only, "x/", "//"), "");
    EXPECT_EQ(error_of(root_only), "Extension package contains an empty path entry");
    // Two entries of one name: written apart, then named alike.
    const std::string twice = package(dir, {{"dupA", "1"}, {"dupB", "2"}}, "twice.qvs");
    ASSERT_EQ(test::replace_bytes(twice, "dupB", "dupA"), "");
    EXPECT_EQ(error_of(twice), "Extension package contains a duplicate entry `dupA`");
}

TEST(ExtensionPackage, DeclaredSizesAreHeldBeforeInflating) {
    ScratchDir dir;
    const std::string big = package(dir, {{"big.bin", "x", false, true}}, "big.qvs");
    // The entry holds one byte and now declares 32 MiB, the most for one entry. It is neither a
    // descriptor nor the manifest's entry, so its false size goes unnoticed.
    ASSERT_EQ(test::patch_declared_size(big, "big.bin", 33'554'432), "");
    EXPECT_EQ(error_of(big), "(read)");  // declared, never inflated
    ASSERT_EQ(test::patch_declared_size(big, "big.bin", 33'554'433), "");
    EXPECT_EQ(error_of(big), "Package entry `big.bin` exceeds 33554432 bytes after decompression");

    std::vector<ZipFixtureEntry> parts;
    for (int i = 0; i < 5; ++i) parts.push_back({"part" + std::to_string(i), "x", false, true});
    const std::string total = package(dir, parts, "total.qvs");
    // The bytes that are not patched: the three parts of the package and the single byte of part4.
    const auto others = static_cast<std::uint32_t>(kBindings.size() + kSource.size() + kManifest.size() + 1);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(test::patch_declared_size(total, "part" + std::to_string(i), 33'554'432), "");
    // Three parts of 33554432, this one of 33554432 - others, and the others themselves add up to
    // 4 * 33554432 = 134217728, exactly the total limit. One byte more on part3 must fail although
    // no single entry is over its own limit.
    ASSERT_EQ(test::patch_declared_size(total, "part3", 33'554'432 - others), "");
    EXPECT_EQ(error_of(total), "(read)");  // 128 MiB in all
    ASSERT_EQ(test::patch_declared_size(total, "part3", 33'554'432 - others + 1), "");
    EXPECT_EQ(error_of(total), "Package total uncompressed size exceeds 134217728 bytes");

    // A manifest that holds more than it declares is inflated one byte past its limit, no further.
    const std::string lying = dir / "lying.qvs";
    // Trailing spaces keep the JSON valid, so size is the one thing to object to. The declared 100
    // bytes pass the early check, and the count made while reading has to catch the rest.
    ASSERT_EQ(test::write_zip(lying, {{"manifest.json", kManifest + std::string(1'048'576, ' ')}}), "");
    ASSERT_EQ(test::patch_declared_size(lying, "manifest.json", 100), "");
    EXPECT_EQ(error_of(lying), "`manifest.json` exceeds 1048576 bytes after reading");
}

TEST(ExtensionPackage, DescriptorsAndEntry) {
    ScratchDir dir;
    // Writes just the entries given, unlike package(), so that parts can be left out. EXPECT is
    // used because ASSERT cannot stand in a lambda that returns a value.
    const auto with = [&](const std::string& name, const std::vector<ZipFixtureEntry>& entries) {
        const std::string path = dir / name;
        EXPECT_EQ(test::write_zip(path, entries), "");
        return error_of(path);
    };
    EXPECT_EQ(with("nested.qvs", {{"meta/manifest.json", kManifest}, {"bindings.json", kBindings}}),
              "Extension package is missing manifest.json");
    // The archive has no bindings.json at all, so this message shows that the two manifest paths
    // are compared before their targets are looked up.
    EXPECT_EQ(with("same.qvs", {{"manifest.json", test::qv_manifest("geo", "", "bindings.json")}}),
              "manifest.entry cannot point to the same file as manifest.bindings");
    EXPECT_EQ(with("no_entry.qvs", {{"manifest.json", kManifest}, {"bindings.json", kBindings}}),
              "Extension package is missing manifest.entry target `lib.qv`");
    EXPECT_EQ(with("no_bindings.qvs", {{"manifest.json", kManifest}, {"lib.qv", kSource}}),
              "Extension package is missing manifest.bindings target `bindings.json`");
    EXPECT_EQ(with("bad_manifest.qvs", {{"manifest.json", "{}"}}),
              "Failed to parse manifest.json: missing field `format` at line 1 column 2");
    EXPECT_EQ(with("bad_bindings.qvs",
                   {{"manifest.json", kManifest}, {"bindings.json", "{\"api_version\":1}"}, {"lib.qv", kSource}}),
              "bindings.functions must declare at least one public entry");
    // The bytes are `{`, `"`, `a`, then 0xFF at index 3, counted from zero.
    EXPECT_EQ(with("manifest_bytes.qvs", {{"manifest.json", "{\"a\xFF\"}"}}),
              "`manifest.json` is not UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3");
    const std::string source_limit(4'194'304, ' ');
    // The function text is 22 bytes, and substr(22) leaves 4194304 - 22 spaces, so the source is
    // exactly 4 MiB and still accepted. The next case is one byte over.
    EXPECT_EQ(with("source_limit.qvs", {{"manifest.json", kManifest}, {"bindings.json", kBindings},
                                        {"lib.qv", "fn area() { return 1 }" + source_limit.substr(22)}}),
              "(read)");
    EXPECT_EQ(with("source_over.qvs",
                   {{"manifest.json", kManifest}, {"bindings.json", kBindings}, {"lib.qv", source_limit + " "}}),
              "`lib.qv` exceeds 4194304 bytes");
    EXPECT_EQ(with("source_bytes.qvs",
                   {{"manifest.json", kManifest}, {"bindings.json", kBindings}, {"lib.qv", "fn area() {}\xC0"}}),
              "`lib.qv` is not UTF-8 text: invalid utf-8 sequence of 1 bytes from index 12");
}

TEST(ExtensionPackage, ModuleBytesOfAWebAssemblyPackage) {
    ScratchDir dir;
    const std::string manifest =
        "{\"format\":\"qvs\",\"format_version\":1,\"name\":\"w\",\"version\":\"1.0.0\",\"kind\":\"wasm\","
        "\"abi\":\"qvs-wasi-1\",\"qv_min_version\":\"1.0.0\",\"api_version\":1,\"entry\":\"module.wasm\","
        "\"bindings\":\"bindings.json\"}";
    const std::string path = dir / "w.qvs";
    // The module is 32 MiB, the limit for one entry and well over the 4 MiB allowed for a source.
    // Zeros lack the WebAssembly header, so the reader evidently hands the bytes on without
    // looking into them.
    ASSERT_EQ(test::write_zip(path, {{"bindings.json", kBindings},
                                     {"manifest.json", manifest},
                                     {"module.wasm", std::string(33'554'432, '\0')}}),
              "");
    auto p = read_extension_package(path);
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->entry_source);
    ASSERT_TRUE(p->module_bytes);
    EXPECT_EQ(p->module_bytes->size(), 33'554'432u);
}

}  // namespace
}  // namespace qv
