// The resource table of a built executable in its ELF section: written by
// our code into a copy of a real program, which still runs; read back by our
// reader, and seen the same by readelf and objcopy.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bundle/elf_section.h"
#include "bundle/exe_resources.h"
#include "entry_child_process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Binary mode brings the bytes back unchanged, NULs included. A file that can't be opened gives an
// empty string, not an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs the command through the shell and collects its standard output. The exit status is dropped,
// so a failing command shows up here as missing text.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

class ExeResources : public ::testing::Test {
protected:
    // Each test changes its own copy of a program that exits with 0, so a later status of 0 shows
    // that the copy still runs.
    void SetUp() override {
        dir_ = test::make_temp_dir();
        exe_ = dir_ / "program";
        fs::copy_file("/usr/bin/true", exe_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static ExeResourceTable sample() {
        ExeResourceTable table;
        table.put({kResourceIcon, 200, kLanguageNeutral, "image bytes"});
        // The length 6 is needed because the text starts with a NUL: without it the string would
        // be built empty.
        table.put({kResourceGroupIcon, 1, kLanguageNeutral, std::string("\0\0\1\0\1\0", 6) + "group"});
        table.put({kResourceVersion, 1, kLanguageEnglishUs, std::string(7, '\x7f')});
        table.put({kResourceSubsystem, 1, kLanguageNeutral, std::string("\2\0", 2)});
        return table;
    }

    fs::path dir_, exe_;
};

TEST_F(ExeResources, WrittenTableIsReadBackAndTheProgramStillRuns) {
    // The second argument is the context put in front of an error's text, as in "start: No such
    // file or directory" further down.
    auto update = ExeResourceUpdate::begin(exe_, "start");
    ASSERT_TRUE(update.ok()) << update.error().text();
    EXPECT_TRUE(update->table().records().empty());
    const ExeResourceTable written = sample();
    for (const ExeResource& r : written.records()) ASSERT_TRUE(update->put(r, "put").ok());
    ASSERT_TRUE(update->end("save").ok());

    auto read = exe_resources_read(exe_);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->records(), written.records());
    EXPECT_TRUE(exe_resources_windowed(read.value()));
    EXPECT_EQ(test::run_child(exe_, {}).status, 0);

    // objcopy dumps exactly the bytes of our table.
    const fs::path dump = dir_ / "dump";
    // The scratch file takes objcopy's output. With no output named, objcopy would rewrite exe_
    // itself, and the checks below need the file as our code left it.
    ASSERT_EQ(std::system(("objcopy --dump-section .qv.resources=" + dump.string() + " " + exe_.string() + " " +
                           (dir_ / "scratch").string())
                              .c_str()),
              0);
    EXPECT_EQ(read_all(dump), exe_resource_table_bytes(sample()).value());
    // readelf lists it as a section of data that no segment loads.
    const std::string sections = command_output("readelf -S -W " + exe_.string());
    // Cutting from the name on drops the bracketed section number, whose padding, as in "[ 5]",
    // would shift the fields by one. -W keeps each section on one line.
    const auto line_at = sections.find(".qv.resources");
    ASSERT_NE(line_at, std::string::npos) << sections;
    const std::string line = sections.substr(line_at, sections.find('\n', line_at) - line_at);
    std::istringstream fields(line);
    std::string name, type, address, offset, size, entsize, flags_or_link;
    // A section without flags leaves that column blank, and the stream then reads the link number
    // in its place. Neither may hold an A, the flag of a section that takes memory at run time.
    fields >> name >> type >> address >> offset >> size >> entsize >> flags_or_link;
    EXPECT_EQ(type, "PROGBITS");
    EXPECT_EQ(std::stoull(address, nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(size, nullptr, 16), exe_resource_table_bytes(sample())->size());
    EXPECT_EQ(flags_or_link.find('A'), std::string::npos) << line;
    EXPECT_EQ(read_all(exe_).substr(std::stoull(offset, nullptr, 16), 16), kExeResourceMagic);
    // The program header listing also maps sections to segments, so a name missing there belongs
    // to no segment.
    EXPECT_EQ(command_output("readelf -l -W " + exe_.string()).find(".qv.resources"), std::string::npos);
}

TEST_F(ExeResources, ASecondUpdateReplacesRecordsAndTheSectionInPlace) {
    for (int round = 0; round < 3; ++round) {
        auto update = ExeResourceUpdate::begin(exe_, "start");
        ASSERT_TRUE(update.ok());
        const ExeResourceTable written = sample();
        for (const ExeResource& r : written.records()) ASSERT_TRUE(update->put(r, "put").ok());
        // Kind, id and language match the version record of sample(), so this put replaces it: the
        // table stays at four records, and the last round leaves "round 2".
        ASSERT_TRUE(update->put({kResourceVersion, 1, kLanguageEnglishUs, "round " + std::to_string(round)}, "put").ok());
        ASSERT_TRUE(update->end("save").ok());
    }
    const auto size = fs::file_size(exe_);
    // An update ended without a put writes back the table it read, so the file must keep its size
    // to the byte.
    auto update = ExeResourceUpdate::begin(exe_, "start");
    ASSERT_TRUE(update.ok());
    ASSERT_TRUE(update->end("save").ok());
    EXPECT_EQ(fs::file_size(exe_), size);  // nothing piles up behind the table
    auto read = exe_resources_read(exe_);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->records().size(), 4u);
    EXPECT_EQ(read->find(kResourceVersion, 1, kLanguageEnglishUs)->bytes, "round 2");
    EXPECT_EQ(read_all(exe_).find(".qv.resources"), read_all(exe_).rfind(".qv.resources"));  // one name
    EXPECT_EQ(test::run_child(exe_, {}).status, 0);
    EXPECT_EQ(std::system(("readelf -S -W " + exe_.string() + " >/dev/null 2>&1").c_str()), 0);
}

TEST_F(ExeResources, FilesThatAreNotExecutablesOrCarryABundleAreRefused) {
    const fs::path text = dir_ / "text";
    // The text is longer than the 64 bytes of an ELF header, so the refusal comes from its content
    // and not from its length.
    std::ofstream(text) << "not a program at all, but long enough to hold an ELF header's bytes........";
    auto update = ExeResourceUpdate::begin(text, "failed to start updating exe icon resources");
    ASSERT_FALSE(update.ok());
    EXPECT_EQ(update.error().display_text(), "Bundle error: failed to start updating exe icon resources: the file is not an ELF file");
    EXPECT_EQ(ExeResourceUpdate::begin(dir_ / "missing", "start").error().text(),
              "start: No such file or directory (os error 2)");
    // The marker becomes the last sixteen bytes of exe_, which is enough for begin to refuse it.
    // From here on exe_ is no longer a plain program, so the check below reads the system's file.
    std::ofstream(exe_, std::ios::binary | std::ios::app) << std::string(8, '\0') << "QV_APP_BUNDLE_V1";
    EXPECT_EQ(ExeResourceUpdate::begin(exe_, "start").error().text(), "start: the executable already carries a bundle");
    // A program without our section has no resources.
    auto none = exe_resources_read("/usr/bin/true");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->records().empty());
}

TEST(ExeResourceTable, DamagedTablesAreRefused) {
    ExeResourceTable table;
    table.put({kResourceIcon, 200, 0, "abc"});
    table.put({kResourceIcon, 201, 0, "de"});
    const std::string good = exe_resource_table_bytes(table).value();
    auto parsed = parse_exe_resource_table(good);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->records(), table.records());
    // Each copy is damaged in one place. The marker fills bytes 0 to 15, the count follows, and
    // records of 16 bytes start at 24. Byte 18 inflates the count, byte 36 lies in record 0 and
    // claims more than the five data bytes, and byte 42 turns id 201 of record 1 into 200, the id
    // of record 0. The cut at 30 bytes ends inside record 0.
    std::string bad_magic = good, huge_count = good, past_end = good, twice = good;
    bad_magic[0] = 'X';
    huge_count[18] = 0x7f;
    past_end[24 + 12] = 100;
    twice[24 + 16 + 2] = static_cast<char>(200);
    const struct {
        std::string bytes;
        const char* why;
    } cases[] = {
        {"", "it does not start with its marker"},
        {bad_magic, "it does not start with its marker"},
        {huge_count, "it holds too many records"},
        {good.substr(0, 30), "its record list passes its end"},
        {past_end, "record 0 passes its end"},
        {twice, "record 1 is listed twice"},
    };
    for (const auto& c : cases) {
        auto refused = parse_exe_resource_table(c.bytes);
        ASSERT_FALSE(refused.ok()) << c.why;
        EXPECT_EQ(refused.error().display_text(), std::string("Bundle error: The executable's resource table is damaged: ") + c.why);
    }
}

TEST(ElfSection, HeadersThatPointOutsideTheFileAreRefused) {
    const std::string program = read_all("/usr/bin/true");
    ASSERT_TRUE(elf_section_in(program, ".shstrtab", 1 << 20).ok());
    // A section that isn't there is no error: the result is good and holds an empty optional.
    EXPECT_FALSE(elf_section_in(program, ".qv.resources", 1 << 20).value().has_value());
    EXPECT_EQ(elf_section_in(program, ".shstrtab", 4).error(), "the ELF section .shstrtab is larger than 4 bytes");
    // The 64-byte header fits into 100 bytes, but the 36 left are less than one 56-byte program
    // header. With 63 bytes, even the header is cut.
    EXPECT_EQ(elf_section_in(program.substr(0, 100), ".text", 1 << 20).error(),
              "the ELF program header table passes the end of the file");
    EXPECT_EQ(elf_section_in(program.substr(0, 63), ".text", 1 << 20).error(), "the file is too short to be an ELF file");
    std::string not64 = program;
    // Byte 4 of an ELF file gives its class, and 1 means 32-bit.
    not64[4] = 1;
    EXPECT_EQ(elf_section_in(not64, ".text", 1 << 20).error(), "the file is not a 64-bit little-endian ELF file");
}

}  // namespace
}  // namespace qv
