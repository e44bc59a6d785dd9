// The extension tools on temporary projects: `new` for each kind, `build`
// (its archive, rebuilt byte for byte), `check`, `info` and `install`, with
// every refusal, and the helpers they share.
#include "extensions/tools/ext_command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "entry_child_process.h"
#include "ext_tools_support.h"
#include "extensions/package/zip_reader.h"
#include "extensions/tools/ext_info.h"
#include "extensions/tools/project_templates.h"
#include "extensions/tools/tool_paths.h"
#include "extensions/wasm/wat_text.h"

namespace qv {
namespace {

using test::CapturedStdout;
using test::kNameRule;
using test::ToolRun;
using test::InFolder;
using test::read_text;
using test::ScratchDir;
using test::tree_of;
using test::write_text;
namespace fs = std::filesystem;

// Runs `ext` with the words; the output and the error ("" on success).
ToolRun ext(const std::vector<std::string>& words) {
    // The command runs inside the test process, so relative words resolve against whatever folder
    // is current at that moment. The lambda borrows `words`, which is enough because `run_tool`
    // calls it before returning.
    return test::run_tool([&] { return ext_command(words); });
}

// Compared for equality, so the spacing and the blank line at the end count: a change to the help
// text has to be repeated here.
const std::string kUsage =
    "QV Extension Toolchain\n\nUsage:\n  qv ext new <dir> [--kind qv|wasm]\n  qv ext build [dir] [-o <file.qvs>]\n"
    "  qv ext install <file.qvs> [project_dir]\n  qv ext info <file.qvs>\n  qv ext check [dir|file.qvs]\n\n";

// A scratch folder as the current folder, with `new` projects made in it.
class ExtTools : public ::testing::Test {
protected:
    // `here_` is built from `dir_`, so `dir_` has to exist first. Members are initialized in the
    // order they are declared, not in the order written here.
    ExtTools() : here_(dir_.path()) {}
    // Stays the scratch folder when a test moves the current folder, so expected paths are built
    // from it rather than from the current path.
    fs::path root() const { return dir_.path(); }
    // A new script project `name` (its path).
    fs::path project(const std::string& name) {
        // The name is passed as a relative word while the returned path starts at `root()`. The
        // two agree only while the current folder is still the scratch folder, so call this before
        // moving elsewhere.
        const ToolRun made = ext({"new", name});
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After
        // a failure the test goes on with a path that may not exist.
        EXPECT_EQ(made.error, "");
        return root() / name;
    }
    // Keep this above `here_`: destruction runs in reverse, so the former current folder is
    // restored before the scratch folder's guard is destroyed.
    ScratchDir dir_;
    InFolder here_;
};

// Help counts as success and goes to standard output, while an unknown command leaves standard
// output empty and is reported through the returned error.
TEST_F(ExtTools, DispatchAndUsage) {
    EXPECT_EQ(ext({}).out, kUsage);
    // A help word anywhere wins, whatever else is there.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--help"}, {"build", "--help"}, {"pack", "-h"}, {"new", "x", "--kind", "nope", "-h"}}) {
        // `pack` is no command and `nope` is no kind, yet both runs must succeed. The search for a
        // help word therefore has to come before the command is chosen and before its options are
        // judged.
        const ToolRun run = ext(words);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.error, "");
    }
    // The same word as above without `-h`, now refused.
    const ToolRun unknown = ext({"pack"});
    EXPECT_EQ(unknown.error, "Unknown extension command `pack`");
    EXPECT_EQ(unknown.out, "");
    // Command names are matched with their letter case.
    EXPECT_EQ(ext({"Build"}).error, "Unknown extension command `Build`");
}

TEST_F(ExtTools, NewWritesEveryFileOfAScriptProject) {
    // The leading `./` and the trailing slash test the cleaning of the path: the message shows
    // `my_ext`, and the name is still found although the text after the last slash is empty.
    const ToolRun run = ext({"new", "./my_ext/"});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.out, "Created extension project: my_ext\n");
    // `tree_of` returns a map, so the names come out in byte order however the file system lists
    // them, and the folder `src` appears as an entry of its own.
    const auto files = tree_of(root() / "my_ext");
    std::vector<std::string> names;
    for (const auto& [name, content] : files) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"bindings.json", "manifest.json", "src", "src/lib.qv"}));
    // Compared whole, so the order of the fields and the indentation are fixed too. 16777216 is 16
    // MiB (16 * 1024 * 1024).
    EXPECT_EQ(files.at("manifest.json"),
              "{\n"
              "    \"format\": \"qvs\",\n"
              "    \"format_version\": 1,\n"
              "    \"name\": \"my_ext\",\n"
              "    \"version\": \"1.0.0\",\n"
              "    \"description\": \"my_ext extension\",\n"
              "    \"author\": \"\",\n"
              "    \"kind\": \"qv\",\n"
              "    \"abi\": \"qvs-qv-1\",\n"
              "    \"qv_min_version\": \"1.1.3\",\n"
              "    \"api_version\": 1,\n"
              "    \"entry\": \"src/lib.qv\",\n"
              "    \"bindings\": \"bindings.json\",\n"
              "    \"permissions\": [],\n"
              "    \"limits\": {\n"
              "        \"max_args_bytes\": 16777216,\n"
              "        \"max_result_bytes\": 16777216\n"
              "    }\n"
              "}\n");
    // A reference into `files`, valid as long as that map lives. It is also printed when a search
    // fails, since a failed `find` alone would show nothing useful.
    const std::string& bindings = files.at("bindings.json");
    // The search text includes line breaks and indentation, so it ties the id, the parameter and
    // the return type to this one function. Separate searches could match pieces of different
    // entries.
    EXPECT_NE(bindings.find("\"functions\": [\n        {\n            \"name\": \"my_ext\",\n            \"id\": 1,\n"
                            "            \"params\": [\n                { \"name\": \"value\", \"type\": \"int\" }\n"
                            "            ],\n            \"returns\": \"MyExt\"\n        }\n    ],"),
              std::string::npos)
        << bindings;
    // The `dispose` lifecycle is what `info` later shows as `[dispose]` beside `close`.
    EXPECT_NE(bindings.find("\"name\": \"close\",\n                    \"id\": 4,\n                    \"params\": [],\n"
                            "                    \"returns\": \"bool\",\n                    \"lifecycle\": \"dispose\"\n"),
              std::string::npos)
        << bindings;
    const std::string& library = files.at("src/lib.qv");
    // The start and the end are checked apart, leaving the methods between them to the run below.
    // The class name `MyExt` is the camel case form of `my_ext` and has to match the `returns`
    // value in the bindings.
    EXPECT_TRUE(library.starts_with("class MyExt {\n    value_num: 0\n\n    new(value) {\n")) << library;
    EXPECT_TRUE(library.ends_with("}\n\nfn my_ext(value) {\n    MyExt::new(value)\n}\n")) << library;

    // The example works as made: checked, built, installed and called.
    fs::current_path(root() / "my_ext");
    // With no folder word `check` takes the current folder, which is why the test moved into the
    // project first.
    EXPECT_EQ(ext({"check"}).out, "Extension project check passed: my_ext 1.0.0 (qv)\n");
    // Without `-o` the package takes the extension's name and lands in the current folder. The
    // message gives its full path although no path was typed.
    EXPECT_EQ(ext({"build"}).out, "Built extension package: " + (root() / "my_ext/my_ext.qvs").string() + "\n");
    // `install` refuses a project folder that does not exist, so `app` is made beforehand.
    fs::create_directories(root() / "app");
    EXPECT_EQ(ext({"install", "my_ext.qvs", "../app"}).error, "");
    // 5 + 3 + 2 gives the 10 expected below. Chaining works because `add` returns an object again,
    // and `close` returns true, printed on the second line.
    write_text(root() / "app/main.qv", "c = my_ext(5)\nprintln(c.add(3).add(2).value())\nprintln(c.close())\n");
    test::ChildOptions options;
    options.cwd = root() / "app";
    // A separate process of the real program, started in `app`. The script has no import line, so
    // the call to `my_ext` succeeds only if the installed package is found from the project
    // folder.
    const auto run_app = test::run_child(test::qv_binary(), {"main.qv"}, options);
    EXPECT_EQ(run_app.out, "10\ntrue\n");
    EXPECT_EQ(run_app.status, 0);
}

TEST_F(ExtTools, NewWritesAWasmProjectThatWaitsForItsModule) {
    // Both spellings of the option in one command: the later one decides, so `wasm` replaces `qv`.
    const ToolRun run = ext({"new", "counter", "--kind=qv", "--kind", "wasm"});
    EXPECT_EQ(run.error, "");
    const auto files = tree_of(root() / "counter");
    std::vector<std::string> names;
    for (const auto& [name, content] : files) names.push_back(name);
    // Capitals sort before small letters in byte order. There is no `module.wasm` in the list
    // although the manifest names it as the entry, which is why the checks further down fail at
    // first.
    EXPECT_EQ(names, (std::vector<std::string>{"Cargo.toml", "README.md", "bindings.json", "manifest.json", "src",
                                               "src/lib.rs"}));
    EXPECT_NE(files.at("manifest.json").find("\"kind\": \"wasm\",\n    \"abi\": \"qvs-wasi-1\",\n"), std::string::npos);
    EXPECT_NE(files.at("manifest.json").find("\"entry\": \"module.wasm\",\n"), std::string::npos);
    // The dependency path comes from `extension_sdk_path()` and differs between machines, so it is
    // put into the expected text rather than written out.
    EXPECT_EQ(files.at("Cargo.toml"),
              "[package]\nname = \"counter\"\nversion = \"1.0.0\"\nedition = \"2021\"\npublish = false\n\n"
              "[workspace]\n\n[lib]\ncrate-type = [\"cdylib\"]\n\n[profile.release]\nopt-level = \"z\"\nlto = true\n"
              "codegen-units = 1\npanic = \"abort\"\nstrip = true\n\n[dependencies]\nqv-extension-sdk = { path = \"" +
                  std::string(extension_sdk_path()) + "\" }\n");
    EXPECT_TRUE(std::string(extension_sdk_path()).ends_with("/crates/qv-extension-sdk"));
    const std::string& rust = files.at("src/lib.rs");
    // Spot checks of the places filled in from the name: `counter` for the function, `Counter` for
    // the type. Each piece is printed on failure, so the missing one can be told apart.
    for (const char* piece : {"const TYPE_ID: u32 = 1;", "const TYPE_NAME: &str = \"Counter\";",
                              "const MAX_OBJECTS: usize = 4096;", "1 => entry_create,", "4 => entry_close,",
                              "expect_arg_count(args, 1, \"counter\")", "expect_arg_count(args, 2, \"Counter.add\")"})
        EXPECT_NE(rust.find(piece), std::string::npos) << piece;
    EXPECT_EQ(files.at("README.md"),
              "# counter\n\nThis is a QV WASM extension project. Its source explicitly registers call IDs with "
              "`qv-extension-sdk`.\n\n## Build\n\n```text\nrustup target add wasm32-wasip1\ncargo build --target "
              "wasm32-wasip1 --release\n```\n\nAfter building, copy the generated wasm file to the extension project "
              "root:\n\n```text\ncopy target\\wasm32-wasip1\\release\\counter.wasm module.wasm\n```\n\nThen package "
              "it:\n\n```text\nqv ext build .\n```\n");
    // Not checkable nor buildable before the module is built.
    EXPECT_EQ(ext({"check", "counter"}).error,
              "Failed to read metadata for `module.wasm`: No such file or directory (os error 2)");
    // The same words as from `check`: the missing entry is reported before packing, and by the
    // path in the manifest rather than the full path.
    EXPECT_EQ(ext({"build", "counter"}).error,
              "Failed to read metadata for `module.wasm`: No such file or directory (os error 2)");
    // With a module the project is complete, and whether it loads is for
    // the WebAssembly runner to say, as a load would: a module without the
    // extension exports never does.
    write_text(root() / "counter/module.wasm", std::string("\0asm\x01\0\0\0", 8));
    // The length given with the bytes above is needed because they begin with a zero byte: taken
    // as a plain C string they would be empty, and the test would exercise an empty file instead
    // of a module.
    const ToolRun check = ext({"check", "counter"});
    EXPECT_NE(check.error.find("Extension `counter` is missing memory export `memory`"), std::string::npos)
        << check.error;
    // `build` has to pass through the same loading test as `check`. Comparing with the earlier
    // error keeps the two in step without repeating the text.
    EXPECT_EQ(ext({"build", "counter", "-o", "counter.qvs"}).error, check.error);
    // Code that does not validate: the engine's lines of errors make one.
    write_text(root() / "counter/module.wasm", std::string("\0asm\1\0\0\0\x01\x04\x01\x60\0\0\x03\x03\x02\0\0"
                                                           "\x0a\x0b\x02\x04\0\x41\0\x0b\x04\0\x41\0\x0b",
                                                           32));
    const std::string invalid = ext({"check", "counter"}).error;
    // Only the prefix is fixed. What follows comes from the WebAssembly engine, whose wording is
    // not this project's to promise.
    EXPECT_TRUE(invalid.starts_with("Extension `counter` failed to compile WASM entry point `module.wasm`: ")) << invalid;
    // The engine can report several lines, while a tool's error is a single line. No line break
    // may be left, and the `; ` looked for next shows that the parts were joined rather than cut
    // off after the first.
    EXPECT_EQ(invalid.find('\n'), std::string::npos) << invalid;
    EXPECT_NE(invalid.find("; "), std::string::npos) << invalid;
    // A module with the exports every extension module has passes both.
    auto module = wasm::wat_to_wasm(R"wat((module (memory (export "memory") 1)
      (func (export "qvs_alloc") (param i32) (result i32) (i32.const 0))
      (func (export "qvs_free") (param i32 i32))
      (func (export "qvs_call") (param i32 i32 i32) (result i64) (i64.const 0))))wat");
    // ASSERT, because the next line dereferences the module.
    ASSERT_TRUE(module.ok());
    write_text(root() / "counter/module.wasm", std::string(module->begin(), module->end()));
    // The functions in this module do nothing useful. Passing shows that the check looks at the
    // exports and at whether the module loads, not at what a call gives back.
    EXPECT_EQ(ext({"check", "counter"}).out, "Extension project check passed: counter 1.0.0 (wasm)\n");
    EXPECT_EQ(ext({"build", "counter", "-o", "counter.qvs"}).error, "");
}

TEST_F(ExtTools, NewRefusals) {
    // The one file in `taken` is hidden, so the refusal below also shows that hidden files make a
    // folder count as not empty.
    write_text(root() / "taken/.hidden", "");
    write_text(root() / "plain_file", "");
    fs::create_directories(root() / "empty_one");
    // The words of one command and its exact error. `WASM` in capitals is refused, so kinds are
    // matched with their case. The name is derived from the path: `x/..` has a last component, but
    // it names no folder to take a name from.
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"new"}, "Missing extension project directory: qv ext new <dir>"},
        {{"new", "x", "--kind"}, "Missing value for --kind: qv or wasm"},
        {{"new", "x", "--kind", "WASM"}, "Unsupported extension kind `WASM`; expected qv or wasm"},
        {{"new", "x", "--kind=js"}, "Unsupported extension kind `js`; expected qv or wasm"},
        {{"new", "x", "-k"}, "Unknown new argument `-k`"},
        {{"new", "x", "y"}, "Unexpected extra new argument `y`"},
        {{"new", "my-ext"}, "Extension name `my-ext`" + kNameRule},
        {{"new", "a__b"}, "Extension name `a__b`" + kNameRule},
        {{"new", "a_"}, "Extension name `a_`" + kNameRule},
        {{"new", "Upper"}, "Extension name `Upper`" + kNameRule},
        {{"new", "."}, "Could not derive extension name from `.`"},
        {{"new", "x/.."}, "Could not derive extension name from `x/..`"},
        {{"new", "taken"}, "Extension project directory `taken` already exists and is not empty"},
        {{"new", "plain_file"}, "`plain_file` already exists but is not a directory"},
    };
    for (const Case& c : cases) {
        const ToolRun run = ext(c.words);
        // The last word labels a failure, so a case needs at least one word: `back()` on an empty
        // vector is undefined.
        EXPECT_EQ(run.error, c.error) << c.words.back();
        // A refusal prints nothing on standard output, so no `Created` line can appear beside an
        // error.
        EXPECT_EQ(run.out, "");
    }
    // The counterpart of `taken`: existing is no obstacle by itself, having content is.
    EXPECT_EQ(ext({"new", "empty_one"}).error, "");  // an empty folder takes the project
    // The derived name is the path's last component.
    EXPECT_EQ(ext({"new", "deep/er/made_here"}).out, "Created extension project: deep/er/made_here\n");
    // The parents `deep/er` did not exist, so `new` has to create the whole path.
    EXPECT_TRUE(fs::exists(root() / "deep/er/made_here/src/lib.qv"));
}

// Entry names, in archive order, and whether each carries the fixed date.
std::vector<std::string> archive_names(const fs::path& package) {
    std::vector<std::string> names;
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    auto reader = ZipReader::open_fd(fd);
    // An archive that cannot be read becomes a list with its error as the sole name. The
    // comparison in the test then fails and shows the reason, with no need for a fatal assertion
    // here.
    if (!reader) return {"(unreadable: " + reader.error() + ")"};
    // The names are not sorted here: comparing this list tests the order of the entries as well as
    // which ones are present.
    for (std::uint64_t i = 0; i < reader.value()->entry_count(); ++i) names.push_back(reader.value()->entry(i)->name);
    return names;
}

// The MS-DOS time and date of every local header of the archive.
std::vector<std::string> local_header_dates(const std::string& bytes) {
    std::vector<std::string> dates;
    // This looks for the signature in the raw bytes instead of following the archive's directory,
    // so it relies on the packed data not holding the same four bytes. The tests use small text
    // files. The search resumes 4 bytes on, past the signature just found.
    for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
        // The four bytes read are at offsets 10 to 13 of the header, so 14 bytes have to be there.
        if (at + 14 > bytes.size()) break;
        char text[16];
        // The time at offset 10 and the date at 12 are stored low byte first and printed in file
        // order. 1980-01-01 is year 0, month 1, day 1: 1 * 32 + 1 = 33, or 0x0021, stored as 21
        // 00. With a zero time the text is `00002100`. The casts matter: a negative `char` would
        // print as eight digits.
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x", static_cast<unsigned char>(bytes[at + 10]),
                      static_cast<unsigned char>(bytes[at + 11]), static_cast<unsigned char>(bytes[at + 12]),
                      static_cast<unsigned char>(bytes[at + 13]));
        dates.push_back(text);
    }
    return dates;
}

TEST_F(ExtTools, BuildPacksSortedEntriesWithFixedSettingsAndRebuildsByteForByte) {
    // Gives three files to start with: the manifest, the bindings and the library.
    const fs::path p = project("demo");
    write_text(p / "zeta.txt", "z");
    write_text(p / "assets/b.txt", "b");
    // `Assets` and `assets` are two folders here, so the test needs a file system that tells
    // letter case apart.
    write_text(p / "Assets/a.txt", "a");
    // Skipped at any depth, by exact name; Target is packed.
    write_text(p / "target/x.bin", "skip");
    write_text(p / "assets/node_modules/m.js", "skip");
    write_text(p / ".git/HEAD", "skip");
    write_text(p / "Target/kept.txt", "kept");
    // `out` does not exist yet, so the build creates it. The path is relative to the current
    // folder and not to `demo`, which keeps the package outside the project.
    const ToolRun built = ext({"build", "demo", "-o", "out/demo.qvs"});
    ASSERT_EQ(built.error, "");
    EXPECT_EQ(built.out, "Built extension package: " + (root() / "out/demo.qvs").string() + "\n");
    // Byte order puts `Assets` and `Target` before the small letters. The folders have no entries
    // of their own, and nothing from `target`, `node_modules` or `.git` appears.
    EXPECT_EQ(archive_names(root() / "out/demo.qvs"),
              (std::vector<std::string>{"Assets/a.txt", "Target/kept.txt", "assets/b.txt", "bindings.json",
                                        "manifest.json", "src/lib.qv", "zeta.txt"}));
    // Kept in memory because the second build writes to the same path.
    const std::string first = read_text(root() / "out/demo.qvs");
    // Every entry dated 1980-01-01 00:00:00 (time 0000, date 0021), whatever the files say.
    for (const std::string& date : local_header_dates(first)) EXPECT_EQ(date, "00002100");
    // Three files from the template and four added ones. Without this count the loop above would
    // pass on an empty list, having compared nothing.
    EXPECT_EQ(local_header_dates(first).size(), 7u);

    // Other modification times, the same bytes.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    // Sets files and folders about 400 days back. If a build copied these times into the headers,
    // the bytes would differ from the first package.
    for (const auto& entry : fs::recursive_directory_iterator(p)) fs::last_write_time(entry.path(), old);
    // The other spelling of the output option, over an existing file: an earlier package is
    // replaced without complaint.
    ASSERT_EQ(ext({"build", "demo", "--out=out/demo.qvs"}).error, "");
    EXPECT_EQ(read_text(root() / "out/demo.qvs"), first);
}

TEST_F(ExtTools, BuildLeavesItsOwnOutputOutOfThePackage) {
    const fs::path p = project("demo");
    // From here the project is both the current folder and the source, so the default output falls
    // among the files to be packed.
    fs::current_path(p);
    // Inside the project, under the default name, twice: the second build
    // finds the first's file and leaves it out too.
    ASSERT_EQ(ext({"build"}).error, "");
    // `.` and `demo.qvs` spell out what the first build chose by default, so both commands write
    // the same file.
    ASSERT_EQ(ext({"build", ".", "-o", "demo.qvs"}).error, "");
    // Just the template's files: neither the finished package of the first run nor the one being
    // written is inside.
    EXPECT_EQ(archive_names(p / "demo.qvs"), (std::vector<std::string>{"bindings.json", "manifest.json", "src/lib.qv"}));
    // A suffix in capitals is a package suffix too.
    ASSERT_EQ(ext({"build", "-o", "sub/Demo.QVS"}).error, "");
    EXPECT_TRUE(fs::exists(p / "sub/Demo.QVS"));
    // Writes beside the package built just before. What is left out is the output of this run, not
    // packages in general, so `demo.qvs` and `sub/Demo.QVS` are packed while `again.qvs` is not.
    ASSERT_EQ(ext({"build", "-o", "sub/again.qvs"}).error, "");
    // The earlier package in sub/ is an ordinary file of the project now.
    EXPECT_EQ(archive_names(p / "sub/again.qvs"),
              (std::vector<std::string>{"bindings.json", "demo.qvs", "manifest.json", "src/lib.qv", "sub/Demo.QVS"}));
}

TEST_F(ExtTools, BuildAndCheckRefusals) {
    // A sound project, so that the cases naming it fail for their output option or extra word and
    // not for its contents.
    const fs::path p = project("demo");
    // A bare `.qvs` is refused because it is a name without a suffix. `check -v` is not taken as
    // an option but as a package path, so it fails on the suffix. A missing folder is named as
    // typed, while `demo/manifest.json` is resolved first and shown in full.
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"build", "demo", "-o"}, "Missing output path: -o <file.qvs>"},
        {{"build", "demo", "--out="}, "Output extension package `` must use the .qvs suffix"},
        {{"build", "demo", "-o", "demo.zip"}, "Output extension package `demo.zip` must use the .qvs suffix"},
        {{"build", "demo", "-o", "demo"}, "Output extension package `demo` must use the .qvs suffix"},
        {{"build", "demo", "-o", ".qvs"}, "Output extension package `.qvs` must use the .qvs suffix"},
        {{"build", "demo", "other"}, "Unexpected extra build argument `other`"},
        {{"build", "-x"}, "Unknown build argument `-x`"},
        {{"build", "nowhere"}, "Failed to resolve directory `nowhere`: No such file or directory (os error 2)"},
        {{"build", "demo/manifest.json"}, "`" + (p / "manifest.json").string() + "` is not a directory"},
        {{"check", "a", "b"}, "Unexpected extra check argument `b`"},
        {{"check", "-v"},
         "Failed to read extension package `-v`: Extension package `-v` must use the .qvs suffix"},
    };
    for (const Case& c : cases) {
        const ToolRun run = ext(c.words);
        EXPECT_EQ(run.error, c.error) << c.words.back();
        EXPECT_EQ(run.out, "");
    }
}

// A project whose files break one rule each, and the message for it.
TEST_F(ExtTools, ProjectChecksRefuseWhatCannotBePacked) {
    // `change` receives the fresh project's path and breaks one thing in it. `$P` in the message
    // stands for that path, which is not known until the test runs.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string error;
    } cases[] = {
        {"link", [](const fs::path& p) { fs::create_symlink("src", p / "alias"); },
         "Extension packaging does not support symbolic link `$P/alias`"},
        {"link_named_target", [](const fs::path& p) { fs::create_symlink("src", p / "target"); },
         "Extension packaging does not support symbolic link `$P/target`"},
        {"entry_in_skipped",
         [](const fs::path& p) {
             // The library still exists on disk, but under `target`, which packing skips. The
             // entry has to be among the packed files, so being present in the folder is not
             // enough.
             fs::rename(p / "src", p / "target");
             std::string m = read_text(p / "manifest.json");
             // 10 is the length of `src/lib.qv`. If the template stops using that text, `find`
             // returns `npos` and `replace` throws, so the case cannot pass unnoticed.
             m.replace(m.find("src/lib.qv"), 10, "target/lib.qv");
             write_text(p / "manifest.json", m);
         },
         "Extension project is missing `target/lib.qv`"},
        {"many_files",
         [](const fs::path& p) {
             // 254 files and the template's three make 257, one above the limit. The folder `data`
             // itself is not an entry.
             for (int i = 0; i < 254; ++i) write_text(p / "data" / std::to_string(i), "");
         },
         "Extension package entry count exceeds 256"},
        {"large_file",
         [](const fs::path& p) {
             write_text(p / "big.bin", "");
             // One byte above 32 MiB (33554432). Resizing gives the file its length without the
             // test having to write the contents.
             fs::resize_file(p / "big.bin", 33554433);
         },
         "Extension package entry `big.bin` exceeds 33554432 bytes when uncompressed"},
        {"large_total",
         [](const fs::path& p) {
             // Each file is exactly at the limit for a single file, so that rule stays quiet.
             // Together they hold 167772160 bytes, above the total of 134217728.
             for (int i = 0; i < 5; ++i) {
                 write_text(p / ("big" + std::to_string(i)), "");
                 fs::resize_file(p / ("big" + std::to_string(i)), 33554432);
             }
         },
         "Total uncompressed extension package size exceeds 134217728 bytes"},
        {"same_file",
         [](const fs::path& p) {
             std::string m = read_text(p / "manifest.json");
             // 12 is the length with both quotes. Including them makes sure the whole value is
             // replaced, so the entry and the bindings name one existing file.
             m.replace(m.find("\"src/lib.qv\""), 12, "\"bindings.json\"");
             write_text(p / "manifest.json", m);
         },
         "manifest.entry and manifest.bindings cannot refer to the same file"},
        {"bad_source",
         [](const fs::path& p) { write_text(p / "src/lib.qv", std::string("fn f() {\xff}\n")); },
         "`src/lib.qv` is not UTF-8 text: invalid utf-8 sequence of 1 bytes from index 8"},
        {"no_manifest", [](const fs::path& p) { fs::remove(p / "manifest.json"); },
         "Failed to read metadata for `manifest.json`: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        // A project for each case, named after it, so changes do not add up. The case name is
        // therefore also an extension name and has to follow the rule for names.
        const fs::path p = project(c.name);
        c.change(p);
        std::string expected = c.error;
        // Replaces the first `$P`; an expected message can hold one at most.
        if (auto at = expected.find("$P"); at != std::string::npos) expected.replace(at, 2, p.string());
        // In `bad_source` the characters `fn f() {` take indexes 0 to 7, so the invalid byte is
        // reported at index 8.
        EXPECT_EQ(ext({"check", c.name}).error, expected) << c.name;
    }
    // 256 files pass, and a file of exactly 32 MiB.
    const fs::path p = project("at_limits");
    // 252 files, `big.bin` and the template's three make exactly 256. With the large file at
    // exactly 33554432 bytes, this shows that both limits are inclusive.
    for (int i = 0; i < 252; ++i) write_text(p / "data" / std::to_string(i), "");
    write_text(p / "big.bin", "");
    fs::resize_file(p / "big.bin", 33554432);
    EXPECT_EQ(ext({"check", "at_limits"}).out, "Extension project check passed: at_limits 1.0.0 (qv)\n");
}

// Begins with a space because it follows the quoted path in the message. The three commands that
// read a package share this text.
const std::string kNoSuchPackage =
    " does not exist; `qv ext build <folder>` writes `<name>.qvs` into the folder it runs in (or to the path after "
    "-o)";

TEST_F(ExtTools, CheckOfAPackageValidatesAgainstTheCurrentFolder) {
    const fs::path p = project("demo");
    ASSERT_EQ(ext({"build", "demo", "-o", "demo.qvs"}).error, "");
    // A file is checked as a package and a folder as a project. The message says which of the two
    // was done.
    EXPECT_EQ(ext({"check", "demo.qvs"}).out, "Extension package check passed: demo 1.0.0 (qv)\n");
    // A name with no file behind it is told as such, with where build puts packages.
    for (const std::string word : {"check", "info", "install"})
        EXPECT_EQ(ext({word, "demo/demo.qvs"}).error, "Extension package `demo/demo.qvs`" + kNoSuchPackage) << word;
    // A library whose source the runner refuses fails the check and the build.
    write_text(p / "src/lib.qv", "println(1)\n");
    const ToolRun check = ext({"check", "demo"});
    // Only the presence of an error is required, since its wording belongs to the runner. The next
    // line then ties `build` to the same text.
    EXPECT_NE(check.error, "");
    EXPECT_EQ(ext({"build", "demo", "-o", "demo.qvs"}).error, check.error);
}

TEST_F(ExtTools, InfoDescribesAPackage) {
    const fs::path p = project("demo");
    std::string m = read_text(p / "manifest.json");
    // 17 is the length of the text replaced, brackets included. `env` is put first on purpose: the
    // output below lists `fs_read` first, so `info` uses an order of its own and not the
    // manifest's.
    m.replace(m.find("\"permissions\": []"), 17, "\"permissions\": [\"env\", \"fs_read\"]");
    write_text(p / "manifest.json", m);
    ASSERT_EQ(ext({"build", "demo", "-o", "demo.qvs"}).error, "");
    // The project's manifest has no runtime settings, so the values on the `Runtime` line are the
    // defaults: a change to a default shows up here. The file count covers the manifest, the
    // bindings and the library.
    EXPECT_EQ(ext({"info", "demo.qvs"}).out,
              "Extension package: demo.qvs\nName: demo\nVersion: 1.0.0\nBackend: qv\nABI: qvs-qv-1\n"
              "Entry point: src/lib.qv\nBindings: bindings.json\nPermissions: fs_read, env\n"
              "Limits: max_args_bytes=16777216 max_result_bytes=16777216\n"
              "Runtime: mode=thread_local workers=1 queue_limit=1024 call_timeout_ms=30000 idle_ttl_ms=300000 "
              "max_objects=65536 max_worker_objects=4096 max_inflight_calls=64\n"
              "File count: 3\nPublic entry points:\n  - demo(value:int) -> Demo\nObjects:\n  - Demo#1\n"
              "    - add(value:int) -> Demo\n    - value() -> int\n    - close() -> bool [dispose]\n");
    // Without objects there is no "Objects:" line; without permissions "None".
    test::write_package((root() / "plain.qvs").string(), test::qv_manifest("plain"),
                        test::functions_bindings({"one"}), "fn one() { return 1 }\n");
    // Taking the end of the output shows that nothing follows the functions, so the `Objects:`
    // heading is left out rather than printed with an empty list.
    const std::string plain = ext({"info", "plain.qvs"}).out;
    EXPECT_NE(plain.find("Permissions: None\n"), std::string::npos);
    EXPECT_TRUE(plain.ends_with("Public entry points:\n  - one() -> int\n")) << plain;
    // Exactly one word is accepted: none and two give the same usage line.
    EXPECT_EQ(ext({"info"}).error, "Usage: qv ext info <file.qvs>");
    EXPECT_EQ(ext({"info", "a.qvs", "b.qvs"}).error, "Usage: qv ext info <file.qvs>");

}

TEST(ExtInfo, SignaturesShowTypesAndRoles) {
    // One parameter with the plain `Value` role stands between two with path roles. The expected
    // text shows a role after the type for the path roles and nothing extra for `Value`.
    std::vector<BindingParam> params = {{"path", BindingValueType::String, BindingParamRole::PathRead},
                                        {"data", BindingValueType::Bytes, BindingParamRole::Value},
                                        {"out", BindingValueType::Any, BindingParamRole::PathDir}};
    EXPECT_EQ(format_binding_signature("copy", params, "bool"),
              "copy(path:string path_read, data:bytes, out:any path_dir) -> bool");
    // An empty span, to show that the parentheses stay when there are no parameters.
    EXPECT_EQ(format_binding_signature("add", std::span(params).subspan(0, 0), "Counter"), "add() -> Counter");
}

TEST(ExtVersions, StrictThreePartVersions) {
    // Leading zeros are dropped, so `01` becomes 1. The number of parts is judged before their
    // content: `1.x` fails on the count and `1.2.x` on the digits. `1..3` has three parts with an
    // empty one, which fails as digits too. 18446744073709551615 is the largest 64-bit value, and
    // one more no longer fits.
    struct Case {
        std::string text;
        std::string result;  // "a.b.c" or the error
    } cases[] = {
        {"01.2.3", "1.2.3"},
        {"0.0.0", "0.0.0"},
        {"18446744073709551615.0.1", "18446744073709551615.0.1"},
        {"1.2", "Version must use the three-part major.minor.patch format"},
        {"1.2.3.4", "Version must use the three-part major.minor.patch format"},
        {"1.x", "Version must use the three-part major.minor.patch format"},
        {"1.2.x", "Version components may contain only digits"},
        {"1.2.3-beta", "Version components may contain only digits"},
        {"1..3", "Version components may contain only digits"},
        {"+1.2.3", "Version components may contain only digits"},
        {"18446744073709551616.0.0", "Failed to parse version component: number too large to fit in target type"},
    };
    for (const Case& c : cases) {
        auto v = parse_cli_version(c.text);
        // Success and failure are both turned into one string, so a case that gives the wrong kind
        // of result fails with both texts shown.
        const std::string shown = v ? std::to_string(v->major) + "." + std::to_string(v->minor) + "." +
                                          std::to_string(v->patch)
                                    : v.error();
        EXPECT_EQ(shown, c.result) << c.text;
    }
    // The wrapper adds the field's label and the value as written, and keeps the inner reason
    // unchanged.
    EXPECT_EQ(parse_version_field("1.0", "Extension version").error(),
              "Invalid Extension version `1.0`: Version must use the three-part major.minor.patch format");
    // Whatever name and version hold, a target outside the extension's folder is refused.
    EXPECT_EQ(checked_install_target("/p", "demo", "1.0.0").value(), "/p/extensions/demo/demo-1.0.0.qvs");
    // Neither value is checked before the call, so the function has to judge the finished path.
    // With `1.0.0/../../../x` the text after `/p/extensions/demo/` is `demo-1.0.0/../../../x.qvs`:
    // the first `..` cancels `demo-1.0.0`, the next two leave `demo` and `extensions`, and the
    // result is `/p/x.qvs`.
    for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
             {"demo", "1.0.0-x/../../.."}, {"demo", "1.0.0/../../../x"}, {"../demo", "1.0.0"}, {"demo/..", "1"}})
        EXPECT_TRUE(checked_install_target("/p", name, version).error().starts_with("Extension install target `"))
            << name << " " << version;
    // Each part between underscores gets a capital first letter, and the underscores go. `a__b_2c`
    // shows the edges: the empty part adds nothing, and a part starting with a digit stays as it
    // is, giving `AB2c`.
    EXPECT_EQ(camel_case_name("my_ext"), "MyExt");
    EXPECT_EQ(camel_case_name("counter"), "Counter");
    EXPECT_EQ(camel_case_name("a__b_2c"), "AB2c");
}

TEST_F(ExtTools, InstallPlacesThePackageAndReplacesEveryOtherVersion) {
    const fs::path p = project("demo");
    ASSERT_EQ(ext({"build", "demo", "-o", "pkgs/demo.qvs"}).error, "");
    // Just the project folder: `install` itself has to create `extensions/demo` below it.
    fs::create_directories(root() / "app");
    // Without a project word: the current folder.
    fs::current_path(root() / "app");
    const fs::path folder = root() / "app/extensions/demo";
    const ToolRun first = ext({"install", "../pkgs/demo.qvs"});
    ASSERT_EQ(first.error, "");
    // The file name comes from the package's manifest, name and version, and not from the source
    // file, which is called `demo.qvs`.
    EXPECT_EQ(first.out, "Installed extension package: " + (folder / "demo-1.0.0.qvs").string() + "\n");
    // Older, newer and other files beside it: the extension's versions go
    // (any letter case of the suffix), the rest stays.
    write_text(folder / "demo-2.0.0.qvs", "old");
    write_text(folder / "demo-0.1.0.QVS", "old");
    write_text(folder / "demo.qvs.bak", "kept");
    write_text(folder / "demo_x-1.0.0.qvs.txt", "kept");
    // A folder whose name fits the pattern of a version. It stays, because the clean-up removes
    // files.
    fs::create_directories(folder / "demo-old.qvs");
    // Version 1.0.0 is already there from a different file, so this run replaces it instead of
    // stopping at `already at the target location`.
    const ToolRun again = ext({"install", "../pkgs/demo.qvs", "."});
    ASSERT_EQ(again.error, "");
    std::vector<std::string> names;
    for (const auto& [name, content] : tree_of(folder)) names.push_back(name);
    // The `old` files are gone whether their version was higher or lower than the installed one,
    // so installing can also go back to an earlier version. The order is that of the bytes: `-`,
    // then `.`, then `_`.
    EXPECT_EQ(names, (std::vector<std::string>{"demo-1.0.0.qvs", "demo-old.qvs", "demo.qvs.bak",
                                               "demo_x-1.0.0.qvs.txt"}));
    // The package is copied as it is, not packed again.
    EXPECT_EQ(read_text(folder / "demo-1.0.0.qvs"), read_text(root() / "pkgs/demo.qvs"));
    // The installed file itself: nothing to do.
    EXPECT_EQ(ext({"install", "extensions/demo/demo-1.0.0.qvs"}).out,
              "Extension package is already at the target location: " + (folder / "demo-1.0.0.qvs").string() + "\n");
    // Source and target are compared as resolved paths, so a detour through `..` still names the
    // same file. Copying a file onto itself is avoided in this way.
    EXPECT_EQ(ext({"install", "./extensions/../extensions/demo/demo-1.0.0.qvs"}).out,
              "Extension package is already at the target location: " + (folder / "demo-1.0.0.qvs").string() + "\n");
}

TEST_F(ExtTools, InstallKeepsTheSourcePackageAndRefusesBeforeChangingAnything) {
    // Made in the scratch folder and named `demo` below; the returned path is not needed.
    project("demo");
    fs::create_directories(root() / "app/extensions/demo");
    const fs::path folder = root() / "app/extensions/demo";
    // A package built into the install folder under another name matches
    // the pattern of earlier versions; it is installed from and kept.
    ASSERT_EQ(ext({"build", "demo", "-o", (folder / "demo-dev.qvs").string()}).error, "");
    // Gives the clean-up something to remove, so that keeping `demo-dev.qvs` cannot be explained
    // by no clean-up having run.
    write_text(folder / "demo-0.9.0.qvs", "old");
    ASSERT_EQ(ext({"install", (folder / "demo-dev.qvs").string(), "app"}).error, "");
    std::vector<std::string> names;
    for (const auto& [name, content] : tree_of(folder)) names.push_back(name);
    // The source fits `demo-*.qvs` just as `demo-0.9.0.qvs` does. It survives because it is the
    // file being installed, and the copy stands beside it under the proper name.
    EXPECT_EQ(names, (std::vector<std::string>{"demo-1.0.0.qvs", "demo-dev.qvs"}));

    // A package the project cannot load is refused with nothing changed.
    write_text(root() / "demo/src/lib.qv", "println(1)\n");
    ASSERT_EQ(ext({"build", "demo", "-o", "bad/demo.qvs"}).error.empty(), false);
    // Written directly by the helper, so the package exists without having passed the checks of
    // `build`. Its function takes the reserved name `sleep`, which `install` has to find for
    // itself.
    test::write_package((root() / "clash.qvs").string(), test::qv_manifest("clash"),
                        test::functions_bindings({"sleep"}), "fn sleep() { return 1 }\n");
    // Names and contents, so a file that is added, removed or rewritten makes the later comparison
    // fail.
    const auto before = tree_of(root() / "app");
    const ToolRun clash = ext({"install", "clash.qvs", "app"});
    EXPECT_EQ(clash.error, "Extension `clash` entry `sleep` conflicts with a reserved name");
    EXPECT_EQ(tree_of(root() / "app"), before);

    // `a.qvs` does not exist either, yet the third case reports the folder `nowhere`: the project
    // folder is resolved before the package is read. `-f` is taken as a package path, not as an
    // option.
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"install"}, "Missing extension package path: qv ext install <file.qvs> [project_dir]"},
        {{"install", "a.qvs", "app", "more"}, "Unexpected extra install argument `more`"},
        {{"install", "a.qvs", "nowhere"},
         "Failed to resolve directory `nowhere`: No such file or directory (os error 2)"},
        {{"install", "-f", "app"},
         "Failed to read extension package `-f`: Extension package `-f` must use the .qvs suffix"},
    };
    for (const Case& c : cases) EXPECT_EQ(ext(c.words).error, c.error) << c.words.back();
    // Taken after the whole list, so one comparison covers every case in it as well as the clash
    // before.
    EXPECT_EQ(tree_of(root() / "app"), before);
}

TEST_F(ExtTools, AFailedInstallLeavesTheEarlierVersionsInPlace) {
    project("demo");
    ASSERT_EQ(ext({"build", "demo", "-o", "demo.qvs"}).error, "");
    const fs::path folder = root() / "app/extensions/demo";
    // `write_text` creates the missing parents, so this line also makes the install folder.
    write_text(folder / "demo-0.9.0.qvs", "version 0.9");
    write_text(folder / "demo-2.0.0.qvs", "version 2");
    // The target's name is taken by a folder with something in it: the
    // copy cannot be put there.
    write_text(folder / "demo-1.0.0.qvs/inside", "x");
    const auto before = tree_of(root() / "app");
    const ToolRun run = ext({"install", "demo.qvs", "app"});
    // Error 21 is what the system gives when a file is to be put where a folder stands.
    EXPECT_EQ(run.error, "Failed to copy extension package to `" + (folder / "demo-1.0.0.qvs").string() +
                             "`: Is a directory (os error 21)");
    // Holds only if the new file is put in place before the other versions are removed. It also
    // means that no partly written copy is left in the folder.
    EXPECT_EQ(tree_of(root() / "app"), before);

    // A project without an extensions folder gets none from a failure.
    fs::create_directories(root() / "bare");
    // The function `one` is not a reserved name, unlike `sleep` in the test before. What stands in
    // the way here is the project and not the package.
    test::write_package((root() / "clash.qvs").string(), test::qv_manifest("clash"),
                        test::functions_bindings({"one"}), "fn one() { return 1 }\n");
    write_text(root() / "bare/extensions", "a file where the folder should be");
    // A file already has the name `extensions`, so the folder cannot be made. Only some error is
    // required, not its wording; the next line checks that the file was not replaced.
    EXPECT_NE(ext({"install", "clash.qvs", "bare"}).error, "");
    EXPECT_EQ(test::read_text(root() / "bare/extensions"), "a file where the folder should be");
}

}  // namespace
}  // namespace qv
