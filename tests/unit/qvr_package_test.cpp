// Opening packages: every entry judged at open with its own refusal, the
// descriptor checked against this engine, resources read within their caps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bundle/qvr_names.h"
#include "bundle/qvr_package.h"
#include "qvr_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Packages are built in a temporary folder, opened from memory or from disk, and refused ones are
// mostly compared by their full text, so a refusal for the wrong reason fails too. open_outcome
// turns an open into one string, which lets accepted and refused packages share a table, and
// with() adds the entries under test to the two required ones. Later tests open a good package and
// read resources under a size cap, also from several threads. The last test tries the name and
// version helpers without an archive.
class QvrPackageTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir_); }

    // The display text of the open's refusal, or "opened".
    std::string open_outcome(std::vector<ZipEntrySpec> entries, int cut = 0) {
        // The path is only a label here; no file of that name is written.
        auto opened = qvr_open_bytes(zip_bytes(entries, dir_, cut), dir_ / "test.qvr");
        return opened ? "opened" : opened.error().display_text();
    }

    std::vector<ZipEntrySpec> with(std::vector<ZipEntrySpec> extra) {
        // The required entries are there from the start, so a refusal cannot be about a missing
        // qvr.json or app.json.
        auto entries = minimal_package_entries();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    fs::path dir_;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::string nested(std::size_t depth) {
    std::string name;
    // nested(3) gives d/d/f.txt: the depth counts the file name as well as the folders.
    for (std::size_t i = 0; i < depth; ++i) name += i + 1 < depth ? "d/" : "f.txt";
    return name;
}

TEST_F(QvrPackageTest, EntriesAreJudgedWithTheirOwnText) {
    const std::string prefix = "Bundle error: ";
    ZipEntrySpec link{"link", "target"};
    // The type bits 0120000 mark a symbolic link, whose data is its target.
    link.unix_mode = 0120777;
    ZipEntrySpec encrypted{"secret.txt", "x"};
    // Bit 0 of a ZIP entry's flags says that it is encrypted. The data is not, so the flag alone
    // must bring the refusal.
    encrypted.flags_or = 1;
    ZipEntrySpec bzip2{"b.txt", "bbbb"};
    bzip2.method = "bzip2";
    ZipEntrySpec nul_name;
    // The NUL leads to the text for an empty path, though `a` stands before it.
    nul_name.name_hex = "610062";  // a NUL b
    ZipEntrySpec not_utf8;
    not_utf8.name_hex = "61ff2e747874";
    // Names are compared normalised and without regard to case, so ./a.txt clashes with a.txt. A
    // file may not also serve as a folder: `a` conflicts with `A/c` even though `a-b` sorts
    // between them, which a comparison of sorted neighbours alone would miss.
    const struct {
        // Limits are tried from both sides. A path of 513 bytes is refused, and one of 128 + 3 *
        // 127 + 3 slashes = 512 is accepted; a component may have 255 bytes but not 256, and a
        // depth of 64 passes where 65 does not.
        std::vector<ZipEntrySpec> extra;
        // Near misses fix which rule speaks: C:/x is absolute while C:x is merely unsafe. Device
        // names are refused in either case and with an extension too, but com0, lpt10 and console
        // are ordinary names.
        std::string outcome;
    } cases[] = {
        {{{"../x", "x"}}, "QVR does not allow unsafe resource paths: ../x"},
        {{{"a/../../x", "x"}}, "QVR does not allow unsafe resource paths: a/../../x"},
        {{{"/x", "x"}}, "QVR does not allow absolute resource paths: /x"},
        {{{"C:/x", "x"}}, "QVR does not allow absolute resource paths: C:/x"},
        {{{"C:x", "x"}}, "QVR does not allow unsafe resource paths: C:x"},
        {{{"a\\b.txt", "x"}}, "QVR resource path is too long or does not use `/`: a\\b.txt"},
        {{{repeat('n', 513), "x"}}, "QVR resource path is too long or does not use `/`: " + repeat('n', 513)},
        {{{repeat('n', 256), "x"}}, "QVR resource path contains non-portable component `" + repeat('n', 256) + "`: " + repeat('n', 256)},
        {{{nested(65), "x"}}, "QVR resource path depth exceeds 64: " + nested(65)},
        {{link}, "QVR does not allow symbolic-link resources: link"},
        {{encrypted}, "QVR does not support encrypted resources: secret.txt"},
        {{bzip2}, "QVR resource `b.txt` uses an unsupported compression method"},
        {{nul_name}, "QVR contains an empty resource path"},
        {{{" ", "x"}}, "QVR contains an empty resource path"},
        {{not_utf8}, "QVR resource path is not UTF-8: a\xff.txt"},
        {{{"a.txt", "1"}, {"a.txt", "2"}}, "QVR contains duplicate resources equivalent under Windows case rules: a.txt"},
        {{{"Index.html", "1"}, {"index.html", "2"}}, "QVR contains duplicate resources equivalent under Windows case rules: index.html"},
        {{{"./a.txt", "1"}, {"a.txt", "2"}}, "QVR contains duplicate resources equivalent under Windows case rules: a.txt"},
        {{{"docs", "1"}, {"docs/readme.txt", "2"}}, "QVR resource file and directory prefix conflict: docs and docs/readme.txt"},
        {{{"a", "1"}, {"a-b", "2"}, {"A/c", "3"}}, "QVR resource file and directory prefix conflict: a and a/c"},
        {{{"con.txt", "x"}}, "QVR resource path uses reserved Windows device name `con.txt`: con.txt"},
        {{{"x/NUL", "x"}}, "QVR resource path uses reserved Windows device name `NUL`: x/NUL"},
        {{{"lpt1.log", "x"}}, "QVR resource path uses reserved Windows device name `lpt1.log`: lpt1.log"},
        {{{"com9", "x"}}, "QVR resource path uses reserved Windows device name `com9`: com9"},
        {{{"a.", "x"}}, "QVR resource path contains non-portable component `a.`: a."},
        {{{"a /b", "x"}}, "QVR resource path contains non-portable component `a `: a /b"},
        {{{"what?.txt", "x"}}, "QVR resource path contains non-portable component `what?.txt`: what?.txt"},
        {{{"tab\there", "x"}}, "QVR resource path contains non-portable component `tab\there`: tab\there"},
        {{{"c1\xc2\x85", "x"}}, "QVR resource path contains non-portable component `c1\xc2\x85`: c1\xc2\x85"},
        // Accepted: plain names that only look close to a rule.
        {{{"com0.txt", "x"}, {"console.txt", "x"}, {"lpt10", "x"}, {"docs/", ""}, {"docs/readme.txt", "x"},
          {repeat('n', 255), "x"}, {nested(64), "x"}, {repeat('m', 128) + "/" + repeat('m', 127) + "/" + repeat('m', 127) + "/" + repeat('m', 127), "x"}},
         "opened"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.outcome == "opened" ? c.outcome : prefix + c.outcome;
        EXPECT_EQ(open_outcome(with(c.extra)), expected);
    }
}

TEST_F(QvrPackageTest, SizesAndCountsAreCapped) {
    ZipEntrySpec large{"big.bin", "x"};
    // One byte over 128 MiB. The real data is a single byte, so the declared size alone decides.
    large.declared_size = 134217729;
    std::vector<ZipEntrySpec> total;
    for (int i = 0; i < 5; ++i) {
        ZipEntrySpec part{"part" + std::to_string(i), "x"};
        // Each part stays under the limit for one resource, but five times 120 MiB is 600 MiB,
        // over the 512 MiB allowed in total.
        part.declared_size = 120u << 20;
        total.push_back(part);
    }
    std::vector<ZipEntrySpec> many;
    // With the two required entries this makes 4097, one too many; the list below, one shorter,
    // reaches exactly 4096.
    for (int i = 0; i < 4095; ++i) many.push_back({"f" + std::to_string(i), ""});
    std::vector<ZipEntrySpec> just_enough(many.begin(), many.end() - 1);
    EXPECT_EQ(open_outcome(with({large})), "Bundle error: Expanded size of QVR resource `big.bin` exceeds 134217728 bytes");
    EXPECT_EQ(open_outcome(with(total)), "Bundle error: QVR total expanded size exceeds 536870912 bytes");
    EXPECT_EQ(open_outcome(with(many)), "Bundle error: QVR file entry count exceeds 4096");
    EXPECT_EQ(open_outcome(with(just_enough)), "opened");
}

TEST_F(QvrPackageTest, TheDescriptorAndAppJsonAreRequiredAndChecked) {
    // Pairs the given descriptor text with a valid app.json, so only the descriptor can be at
    // fault.
    const auto manifest = [](std::string text) { return std::vector<ZipEntrySpec>{{"qvr.json", text}, {"app.json", "{}"}}; };
    ZipEntrySpec huge_manifest{"qvr.json", "x"};
    huge_manifest.declared_size = 1048577;
    const struct {
        // format_version has to be a JSON number, so "1" in quotes is refused, while an unknown
        // field is ignored. The byte ff can never begin UTF-8 and c3 lacks its second byte, hence
        // two different texts.
        std::vector<ZipEntrySpec> entries;
        std::string outcome;
    } cases[] = {
        {{{"app.json", "{}"}}, "QVR is missing the internal descriptor qvr.json"},
        {{{"qvr.json", qvr_manifest_json()}}, "QVR is missing app.json and cannot start the desktop application"},
        {manifest(qvr_manifest_json("zip")), "QVR format must be `qvr`; current value: zip"},
        {manifest(qvr_manifest_json("qvr", "2")), "Unsupported QVR format version: 2; only 1 is currently supported"},
        {manifest(qvr_manifest_json("qvr", "1", "  ")), "QVR qv_version cannot be empty"},
        {manifest(qvr_manifest_json("qvr", "1", "1.1.3", "1.1.4")), "QVR requires at least QV 1.1.4; current runtime is 1.1.3"},
        {manifest(qvr_manifest_json("qvr", "1", "1.1.3", "2")), "QVR requires at least QV 2; current runtime is 1.1.3"},
        {manifest(qvr_manifest_json("qvr", "1", "1.1.3", "")), "QVR contains an invalid QV version: "},
        {manifest(qvr_manifest_json("qvr", "1", "1.1.3", "1.x")), "QVR contains an invalid QV version: 1.x"},
        {manifest(qvr_manifest_json("qvr", "1", "1.1.3", "1.1")), "opened"},
        {manifest(qvr_manifest_json("qvr", "1", "1.1.3", "1.1.3.0")), "opened"},
        {manifest(qvr_manifest_json("qvr", "1", "1.1.3", "1.1.3-rc1")), "opened"},
        {manifest(R"({"format": "qvr", "format_version": 1, "qv_version": "1.1.3"})"),
         "Failed to parse qvr.json: missing field `qv_min_version`"},
        {manifest(R"({"format": "qvr", "format_version": "1", "qv_version": "1", "qv_min_version": "1"})"),
         "Failed to parse qvr.json: invalid type for `format_version`: expected an unsigned 32-bit integer"},
        {manifest(R"({"format": "qvr", "format_version": 1, "qv_version": "1", "qv_min_version": "1", "extra": [1]})"), "opened"},
        {manifest("\xff"), "QVR `qvr.json` is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {{huge_manifest, {"app.json", "{}"}}, "QVR `qvr.json` exceeds 1048576 bytes"},
        {{{"qvr.json", qvr_manifest_json()}, {"app.json", "\xc3"}}, "QVR `app.json` is not UTF-8: incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.outcome == "opened" ? c.outcome : "Bundle error: " + c.outcome;
        EXPECT_EQ(open_outcome(c.entries), expected);
    }
    // The brackets balance; 200 levels of them must still end in an ordinary parse error.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // What follows the prefix is the parser's own wording, so only the start is compared; rfind
    // with position 0 matches there and nowhere else.
    EXPECT_EQ(open_outcome(manifest(deep)).rfind("Bundle error: Failed to parse qvr.json: ", 0), 0u);
    EXPECT_EQ(open_outcome(manifest("{")).rfind("Bundle error: Failed to parse qvr.json: ", 0), 0u);
}

TEST_F(QvrPackageTest, BrokenArchivesAreRefusedByTheZipReader) {
    const std::string whole = zip_bytes(minimal_package_entries(), dir_);
    // A ZIP keeps its directory at the end, so the first half of the file has entries but no
    // directory. The last two inputs are a bare entry signature and nothing at all.
    for (const std::string& bytes : {zip_bytes(minimal_package_entries(), dir_, 10), whole.substr(0, whole.size() / 2),
                                     std::string("PK\x03\x04", 4), std::string()}) {
        auto opened = qvr_open_bytes(bytes, "x.qvr");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().display_text().rfind("Bundle error: Failed to read QVR ZIP: ", 0), 0u)
            << opened.error().display_text();
    }
    // A directory that claims more entries than a package may hold is refused
    // by its count before any entry is read.
    std::string claims = whole;
    // Finds the record that ends the directory; it is the last one in the file, hence the search
    // from the back.
    const std::size_t end = claims.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    // Offsets 8 and 10 hold the number of entries on this disk and in total, each in two bytes,
    // low byte first: 50 c3 is 0xc350. Both are changed so that they agree.
    claims[end + 8] = claims[end + 10] = '\x50';
    claims[end + 9] = claims[end + 11] = '\xc3';  // 50000
    auto counted = qvr_open_bytes(claims, "x.qvr");
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().display_text(), "Bundle error: QVR file entry count exceeds 4096");
    // One byte over 256 MiB. The content is no ZIP, so this text shows that the size is judged
    // before the ZIP reader sees the bytes.
    auto huge = qvr_open_bytes(std::string(268435457, 'P'), "x.qvr");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().display_text(), "Bundle error: QVR file size exceeds 268435456 bytes");
}

TEST_F(QvrPackageTest, FilesAreOpenedOnlyAsRegularQvrFiles) {
    write_zip(minimal_package_entries(), dir_ / "APP.QVR");
    fs::create_directory(dir_ / "folder.qvr");
    // The target is a valid package; the link itself is what gets refused.
    fs::create_symlink(dir_ / "APP.QVR", dir_ / "link.qvr");
    // The same bytes under another extension, so the name alone decides.
    fs::copy_file(dir_ / "APP.QVR", dir_ / "app.zip");
    ZipEntrySpec nul_name;
    nul_name.name_hex = "610062";  // a NUL b: judged as stored, as from memory
    write_zip(with({nul_name}), dir_ / "nul.qvr");
    {
        std::ofstream(dir_ / "huge.qvr");
        // Extends the empty file to one byte over the limit without writing any data.
        ASSERT_EQ(::truncate((dir_ / "huge.qvr").c_str(), 268435457), 0);
    }
    const std::string d = dir_.string() + "/";
    // Refusals about the file itself end with its path, as the size refusal does here but not when
    // opened from memory. Those about the contents read the same both ways.
    const struct {
        std::string name;
        std::string outcome;
    } cases[] = {
        {"APP.QVR", "opened"},
        {"app.zip", "Bundle error: Application packages must use the .qvr extension: " + d + "app.zip"},
        {"folder.qvr", "Bundle error: QVR path is not a regular file: " + d + "folder.qvr"},
        {"link.qvr", "Bundle error: QVR path is not a regular file: " + d + "link.qvr"},
        {"huge.qvr", "Bundle error: QVR file size exceeds 268435456 bytes: " + d + "huge.qvr"},
        {"missing.qvr", "I/O error: No such file or directory (os error 2)"},
        {"nul.qvr", "Bundle error: QVR contains an empty resource path"},
    };
    for (const auto& c : cases) {
        auto opened = qvr_open_file(dir_ / c.name);
        EXPECT_EQ(opened ? "opened" : opened.error().display_text(), c.outcome);
    }
    auto opened = qvr_open_file(dir_ / "APP.QVR");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.value()->package_bytes(), fs::file_size(dir_ / "APP.QVR"));
    EXPECT_EQ(opened.value()->manifest().qv_min_version, "1.1.3");
}

TEST_F(QvrPackageTest, ResourcesAreListedAndReadByTheirNormalisedPaths) {
    auto opened = qvr_open_bytes(zip_bytes(with({{"a/./b.txt", "bee"}, {"eleven.txt", "01234567890"},
                                                 {"docs/qvr.json", "{}"}, {"stored.txt", "kept"}}),
                                           dir_),
                                 "x.qvr");
    ASSERT_TRUE(opened) << opened.error().display_text();
    const QvrPackage& package = *opened.value();
    // The list is sorted and uses normalised paths. The descriptor is left out, but only at the
    // top: docs/qvr.json is an ordinary resource.
    EXPECT_EQ(qvr_list_resources(package),
              (std::vector<std::string>{"a/b.txt", "app.json", "docs/qvr.json", "eleven.txt", "stored.txt"}));
    // The key is the normalised path; the stored name is kept beside it, as that is what the
    // archive itself calls the entry.
    EXPECT_EQ(package.index().at("a/b.txt").stored_name, "a/./b.txt");
    // A lookup wants the exact normalised path: neither ./a/b.txt nor A/B.TXT is found, although
    // opening treats such names as equal. The descriptor can be read even though it is not listed.
    const struct {
        std::string path;
        // The cap is inclusive: 11 bytes pass with a cap of 11 and fail with 10.
        std::uint64_t cap;
        std::string outcome;
    } cases[] = {
        {"a/b.txt", 100, "bee"},
        {"eleven.txt", 11, "01234567890"},
        {"eleven.txt", 10, "Bundle error: Expanded size of QVR resource `eleven.txt` exceeds 10 bytes"},
        {"./a/b.txt", 100, "Bundle error: QVR resource does not exist: ./a/b.txt"},
        {"A/B.TXT", 100, "Bundle error: QVR resource does not exist: A/B.TXT"},
        {"../a", 100, "Bundle error: QVR does not allow unsafe resource paths: ../a"},
        {"", 100, "Bundle error: QVR resource path cannot be empty"},
        {"qvr.json", 1 << 20, qvr_manifest_json()},
    };
    for (const auto& c : cases) {
        auto read = qvr_read_resource(package, c.path, c.cap);
        EXPECT_EQ(read ? read.value() : read.error().display_text(), c.outcome) << c.path;
        // The row with cap 10 is the one resource that exists but cannot be read, and it must
        // still count as contained.
        EXPECT_EQ(qvr_contains_resource(package, c.path), read.ok() || c.cap == 10) << c.path;
    }
}

TEST_F(QvrPackageTest, DataThatLiesAboutItsSizeOrChecksumFailsTheRead) {
    ZipEntrySpec bomb{"bomb.bin", ""};
    bomb.zeros = 64u << 20;
    // The entry unpacks to 64 MiB but claims 10 bytes, so it gets past the size checks at open and
    // the read has to notice.
    bomb.declared_size = 10;
    ZipEntrySpec stored{"stored.txt", "checksummed"};
    // Stored without compression, so that its text can be found and changed in the archive's
    // bytes.
    stored.method = "stored";
    std::string bytes = zip_bytes(with({bomb, stored}), dir_);
    // Spoil one byte of the stored entry's data: its checksum no longer holds.
    const std::size_t at = bytes.find("checksummed");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'C';
    auto opened = qvr_open_bytes(std::move(bytes), "x.qvr");
    // Opening succeeds because the spoiled data comes to light only when it is read.
    ASSERT_TRUE(opened) << opened.error().display_text();
    // The cap of 1 MiB lies above the claimed size and below the real one.
    auto inflated = qvr_read_resource(*opened.value(), "bomb.bin", 1 << 20);
    ASSERT_FALSE(inflated);
    EXPECT_EQ(inflated.error().display_text().rfind("Bundle error: ", 0), 0u);
    EXPECT_NE(inflated.error().text().find("bomb.bin"), std::string::npos) << inflated.error().text();
    auto spoiled = qvr_read_resource(*opened.value(), "stored.txt", 1 << 20);
    ASSERT_FALSE(spoiled);
    EXPECT_EQ(spoiled.error().display_text().rfind("Bundle error: Failed to read QVR resource `stored.txt`: ", 0), 0u)
        << spoiled.error().display_text();
}

TEST_F(QvrPackageTest, ReadsFromManyThreadsShareTheOneArchive) {
    std::vector<ZipEntrySpec> extra;
    // Length and letter both differ, from 50000 times `a` in r0 to 50007 times `h` in r7, so data
    // mixed up between readers would show.
    for (int i = 0; i < 8; ++i) extra.push_back({"r" + std::to_string(i), std::string(50000 + i, static_cast<char>('a' + i))});
    auto opened = qvr_open_bytes(zip_bytes(with(extra), dir_), "x.qvr");
    ASSERT_TRUE(opened);
    const QvrPackageRef package = opened.value();
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it. The rest is shared by reference,
        // which holds because all the threads are joined before these locals go.
        readers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // The threads start one entry apart, so they mostly read different entries at the
                // same time; 20 rounds take each thread through all eight at least twice.
                const int i = (t + round) % 8;
                auto read = qvr_read_resource(*package, "r" + std::to_string(i), 1 << 20);
                // Failures are only counted here and judged once the threads have ended.
                if (!read || read.value() != std::string(50000 + i, static_cast<char>('a' + i))) ++wrong;
            }
        });
    }
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(QvrNames, VersionsSignatureAndExtension) {
    // One to four numbers are allowed, each up to the largest 64-bit value; one more than that is
    // refused, not wrapped. A leading plus is accepted but needs digits after it, and text after a
    // hyphen is dropped.
    const struct {
        const char* text;
        std::vector<std::uint64_t> parts;  // empty: refused
    } versions[] = {
        {"1.2.3-beta", {1, 2, 3}}, {"+1.0", {1, 0}}, {"18446744073709551615", {18446744073709551615u}},
        {"1.2.3.4", {1, 2, 3, 4}}, {"1..2", {}}, {"a1", {}}, {"1.2.3.4.5", {}}, {"18446744073709551616", {}},
        {"", {}}, {"-1", {}}, {"1.+", {}},
    };
    for (const auto& v : versions) {
        auto parsed = parse_qv_version(v.text);
        if (v.parts.empty()) {
            ASSERT_FALSE(parsed) << v.text;
            // The refusal repeats the text as given, so for empty text it ends after the colon and
            // space.
            EXPECT_EQ(parsed.error().text(), std::string("QVR contains an invalid QV version: ") + v.text);
        } else {
            ASSERT_TRUE(parsed) << v.text;
            EXPECT_EQ(parsed.value(), v.parts) << v.text;
        }
    }
    EXPECT_TRUE(is_zip_data(std::string("PK\x03\x04rest", 8)));
    // Three bytes are too short for the signature, which must be there in full.
    EXPECT_FALSE(is_zip_data(std::string("PK\x03", 3)));
    // This signature ends a ZIP directory and begins an archive without entries, which does not
    // count here.
    EXPECT_FALSE(is_zip_data("PK\x05\x06"));
    EXPECT_TRUE(check_qvr_extension("dist/App.QvR"));
    // Only the last extension counts, in any case, and a bare `qvr` without a dot has none.
    EXPECT_FALSE(check_qvr_extension("app.qvr.zip"));
    EXPECT_FALSE(check_qvr_extension("qvr"));
}

}  // namespace
}  // namespace qv::test
