// The registry installer against a stand-in registry on 127.0.0.1
// (tests/fixtures/registry/server.py): metadata and packages, every record
// check, the download's caps, digest and time limit, a failure at each stage
// leaving the project as it was, and the progress line with and without a
// terminal.
#include "extensions/registry/registry_install.h"

#include <gtest/gtest.h>

#include <regex>

#include "entry_child_process.h"
#include "ext_tools_support.h"
#include "extensions/registry/download_progress.h"
#include "extensions/registry/registry_metadata.h"
#include "extensions/registry/registry_origin.h"
#include "extensions/registry/registry_transfer.h"
#include "extensions/tools/ext_command.h"
#include "libs/crypto/digests.h"

namespace qv {
namespace {

using test::CapturedStdout;
using test::kNameRule;
using test::ToolRun;
using test::InFolder;
using test::read_text;
using test::RegistryServer;
using test::ScratchDir;
using test::tree_of;
using test::write_text;
namespace fs = std::filesystem;

// Runs the installer inside this process, so it sees the environment variable and the current
// folder that the fixture sets. A successful run leaves `error` empty.
ToolRun install(const std::vector<std::string>& words) {
    return test::run_tool([&] { return install_from_registry(words); });
}

// One published version as the registry describes it.
struct Record {
    // The defaults pass the record checks once record_for has filled in the rest. Fields are plain
    // text so that a test can publish values the installer must refuse.
    std::string version = "1.0.0";
    std::string file;
    std::string download_url;
    std::string sha256;
    std::string size;  // as JSON
    std::string qv_min_version = "1.0.0";
    std::string kind = "qv";
    std::string abi = "qvs-qv-1";
    std::string more;  // further members, each with its leading comma

    // Values go in without escaping, so they must hold no quote or backslash. `size` is written
    // without quotes, and `more` lands just before the closing brace, which is why it brings its
    // own comma.
    std::string json() const {
        return "{\"version\":\"" + version + "\",\"file\":\"" + file + "\",\"download_url\":\"" + download_url +
               "\",\"sha256\":\"" + sha256 + "\",\"size\":" + size + ",\"qv_min_version\":\"" + qv_min_version +
               "\",\"kind\":\"" + kind + "\",\"abi\":\"" + abi + "\"" + more + "}";
    }
};

// Gives each test a folder of its own as the current one, an empty project "app" in it, and a
// running registry. A test usually builds a package, describes it with record_for, serves both
// with publish, then calls install and compares the project's files.
class RegistryInstall : public ::testing::Test {
protected:
    // here_ takes its path from dir_, and the body asks server_ for its origin; both are ready
    // because members are built in declaration order before the body runs.
    RegistryInstall() : here_(dir_.path()) {
        ::setenv("QV_EXT_REGISTRY", server_.origin().c_str(), 1);
        fs::create_directories(project());
    }
    // Without this, tests that run later in the same process would still be pointed at this
    // fixture's server.
    ~RegistryInstall() override { ::unsetenv("QV_EXT_REGISTRY"); }

    fs::path root() const { return dir_.path(); }
    fs::path project() const { return root() / "app"; }
    // Where an install of "demo" puts its package and README. The constructor doesn't make it, so
    // a refused install can be checked by the project being empty.
    fs::path folder() const { return project() / "extensions/demo"; }

    // The bytes of a built package of `name` at `version` (made once).
    std::string package(const std::string& name = "demo", const std::string& version = "1.0.0") {
        // The name reaches `new` only as the last folder of this path. The version sits one level
        // above, so 0.9.0 and 1.0.1 of the same name can be built side by side.
        const fs::path source = root() / ("sources/" + version) / name;
        const fs::path out = root() / ("packages/" + name + "-" + version + ".qvs");
        // The built file serves as the cache: a second call with the same name and version skips
        // the build and returns the same bytes, so digests taken earlier still hold.
        if (!fs::exists(out)) {
            CapturedStdout quiet;
            EXPECT_TRUE(ext_command({"new", source.string()}));
            std::string m = read_text(source / "manifest.json");
            // 7 is the length of "1.0.0" with its two quotes. The first match must be the
            // manifest's version.
            m.replace(m.find("\"1.0.0\""), 7, "\"" + version + "\"");
            // Lowers the minimum runtime to 1.0.0, the default in Record; the installer refuses a
            // package whose own minimum differs from the registry's. It comes after the version's
            // replacement, so the search for "1.0.0" above can't hit this value instead.
            m.replace(m.find("\"1.1.3\""), 7, "\"1.0.0\"");
            write_text(source / "manifest.json", m);
            EXPECT_TRUE(ext_command({"build", source.string(), "-o", out.string()}));
        }
        return read_text(out);
    }

    // The record of `bytes` published as version `version` of `name`.
    Record record_for(const std::string& bytes, const std::string& name = "demo",
                      const std::string& version = "1.0.0") {
        Record r;
        r.version = version;
        // The installer demands exactly this file name and this download address, and refuses a
        // record with others.
        r.file = name + "-" + version + ".qvs";
        r.download_url = server_.base() + "/" + name + "/download/" + version;
        // Digest and size are taken from the bytes themselves, so any bytes, even ones that are no
        // package, pass those two checks unless a test changes the record.
        r.sha256 = sha_hex(ShaKind::Sha256, bytes).value();
        r.size = std::to_string(bytes.size());
        return r;
    }

    // Serves the metadata of `records` (latest: `latest`), the package
    // bytes of each at its download address answered as `package_answer`
    // says, and the README (or none: 404).
    void publish(const std::vector<std::pair<Record, std::string>>& records, const std::string& latest = "1.0.0",
                 const std::string& package_answer = "", const std::string& readme = "# demo\n\nThe README.\n",
                 const std::string& name = "demo") {
        // Builds two JSON texts in one pass: the list of versions for the metadata, and the
        // server's table from address to answer.
        std::string versions;
        std::string routes = "{";
        for (const auto& [record, bytes] : records) {
            versions += (versions.empty() ? "" : ",") + record.json();
            // The file name carries the version but not the extension's name, so one call can
            // serve several versions of one name.
            const std::string file = "pkg-" + record.version + ".qvs";
            write_text(server_.folder() / file, bytes);
            // `package_answer` is spliced into the route's object after "file", so it must start
            // with a comma, as in ,"framing":"chunked". It affects the package alone, not the
            // metadata.
            routes += "\"/api/ext/" + name + "/download/" + record.version + "\":{\"file\":\"" + file + "\"" +
                      package_answer + "},";
            // With an empty text no route is added, and the server answers 404 for the README.
            if (!readme.empty())
                routes += "\"/api/ext/" + name + "/readme/" + record.version + "\":{\"text\":" + json_text(readme) +
                          "},";
        }
        const std::string metadata = "{\"name\":\"" + name + "\",\"latest\":\"" + latest + "\",\"versions\":[" +
                                     versions + "]}";
        write_text(server_.folder() / "meta.json", metadata);
        routes += "\"/api/ext/" + name + "\":{\"file\":\"meta.json\"},";
        // The same metadata answers with and without a version in the address, but 1.0.0 is the
        // one version routed. This last entry closes the object, since each entry before it ends
        // in a comma.
        routes += "\"/api/ext/" + name + "/1.0.0\":{\"file\":\"meta.json\"}}";
        // Replaces the whole table, so nothing of an earlier publish stays reachable unless it is
        // listed again. Tests use this to publish first and then swap in routes of their own, with
        // the files still in the server's folder.
        server_.routes(routes);
    }

    // Escapes newline, quote and backslash, which is enough for the README texts used here. Other
    // control characters would pass through raw and make the JSON invalid.
    static std::string json_text(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '\n') out += "\\n";
            else if (c == '"' || c == '\\') out += std::string("\\") + c;
            else out += c;
        }
        return out + "\"";
    }

    // The order matters: here_ is built from dir_, and members are destroyed in reverse, so the
    // folder outlasts both here_ and the server.
    ScratchDir dir_;
    InFolder here_;
    RegistryServer server_;
};

// The lines of a successful install around the summary line.
const std::regex kInstalled(
    "Installing demo 1\\.0\\.0\\.\\.\\.\n\n\\[1/3\\] Downloading\n"
    "\\[(\u2588){40}\\] ([0-9.]+K?B) / \\2  100%  [0-9.]+[KMG]?B/s\n"
    "\n\\[2/3\\] Verifying checksum\n\u2714 SHA-256 OK\n\n\\[3/3\\] Installing\n\u2714 completed\n\nDone\\.\n");

TEST_F(RegistryInstall, InstallsThePackageWithItsReadme) {
    ASSERT_TRUE(server_.ready());
    const std::string bytes = package();
    publish({{record_for(bytes), bytes}});
    const ToolRun run = install({"demo", "--project", "app"});
    ASSERT_EQ(run.error, "");
    // The pattern's \2 refers back to the received amount, so the total must read the same: the
    // bar has to end at 100% with equal figures.
    EXPECT_TRUE(std::regex_match(run.out, kInstalled)) << run.out;
    std::vector<std::string> names;
    for (const auto& [name, content] : tree_of(folder())) names.push_back(name);
    // The whole list is compared, so a leftover temporary file would fail the test as much as a
    // missing README.
    EXPECT_EQ(names, (std::vector<std::string>{"demo-1.0.0.qvs", "readme.md"}));
    EXPECT_EQ(read_text(folder() / "demo-1.0.0.qvs"), bytes);
    EXPECT_EQ(read_text(folder() / "readme.md"), "# demo\n\nThe README.\n");

    // Again, by version, with the project folder in the current one and a
    // README address that answers 404: the package is replaced and the
    // README made from the record.
    // The digest in capitals matches too; the README shows it as given.
    Record record = record_for(bytes);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : record.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The three empty arguments mean no latest version, a plain package answer and no README.
    // Leaving out the latest version is fine because the next install names 1.0.0 itself.
    publish({{record, bytes}}, "", "", "");
    fs::current_path(project());
    const ToolRun again = install({"demo", "1.0.0"});
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(read_text(folder() / "readme.md"), "# demo\n\nVersion: 1.0.0\n\nInstallation source: " +
                                                     server_.base() + "\n\nFile: demo-1.0.0.qvs\n\nSHA-256: " +
                                                     record.sha256 + "\n");
    names.clear();
    for (const auto& [name, content] : tree_of(folder())) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"demo-1.0.0.qvs", "readme.md"}));

    // The installed extension runs.
    write_text(project() / "main.qv", "println(demo(2).add(3).value())\n");
    test::ChildOptions options;
    options.cwd = project();
    // The installed package is loaded by a separate qv process started in the project: 2 plus 3
    // gives the 5 it prints.
    EXPECT_EQ(test::run_child(test::qv_binary(), {"main.qv"}, options).out, "5\n");
}

TEST_F(RegistryInstall, ABodyWithoutLengthOrInChunksIsRead) {
    const std::string bytes = package();
    for (const std::string framing : {"close", "chunked"}) {
        // Neither framing announces a length up front, so the installer has to find the end of the
        // body from the transfer itself and compare the size afterwards. The second round also
        // installs over the first.
        publish({{record_for(bytes), bytes}}, "1.0.0", ",\"framing\":\"" + framing + "\"");
        const ToolRun run = install({"demo", "--project=app"});
        EXPECT_EQ(run.error, "") << framing;
        EXPECT_EQ(read_text(folder() / "demo-1.0.0.qvs"), bytes) << framing;
    }
}

TEST_F(RegistryInstall, ArgumentRefusalsComeBeforeAnyRequest) {
    // No registry is asked: its address is one nothing answers.
    ::setenv("QV_EXT_REGISTRY", "http://127.0.0.1:9", 1);
    const std::string usage =
        "Install from the Official QV Extension Registry\n\nUsage:\n  qv install <name> [version] [--project <dir>]\n"
        "\nExamples:\n  qv install sqlite\n  qv install sqlite 1.0.0 --project examples/app\n\n";
    // A help flag wins over everything else on the line, wherever it stands: over a bad name and
    // version, as the value of --project, and after an unknown option.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"-h"}, {"BAD", "x.y", "--help"}, {"--project", "--help"}, {"--bogus", "-h"}}) {
        const ToolRun run = install(words);
        EXPECT_EQ(run.out, usage);
        EXPECT_EQ(run.error, "");
    }
    // Some rows show how words are read. In {"--project", "app"} the folder takes "app", so the
    // name is missing. "-x" after --project is a folder name, not an option. With --project given
    // twice the last one counts, and the first is not even looked up: the error names app2, not
    // nowhere.
    struct Case {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{}, "Missing extension name: qv install <name> [version]"},
        {{"--project", "app"}, "Missing extension name: qv install <name> [version]"},
        {{"demo", "--project"}, "Missing directory argument for --project"},
        {{"demo", "--project="}, "Missing directory argument for --project"},
        {{"demo", "--force"}, "Unknown install argument `--force`"},
        {{"demo", "1.0.0", "extra"}, "Unexpected extra install argument `extra`"},
        {{"Demo"}, "Extension name `Demo`" + kNameRule},
        {{"my-ext"}, "Extension name `my-ext`" + kNameRule},
        {{"demo", "1.0"},
         "Invalid Extension version `1.0`: Version must use the three-part major.minor.patch format"},
        {{"demo", "--project", "-x"}, "Failed to resolve directory `-x`: No such file or directory (os error 2)"},
        {{"demo", "--project", "nowhere", "--project=app2"},
         "Failed to resolve directory `app2`: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        const ToolRun run = install(c.words);
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(run.out, "");
    }
    // Refused arguments must leave no trace, not even an empty extensions folder.
    EXPECT_TRUE(tree_of(project()).empty());
}

TEST_F(RegistryInstall, RecordChecksRefuseBeforeTheProjectChanges) {
    const std::string bytes = package();
    const Record good = record_for(bytes);
    const std::string base = server_.base();
    // Each row changes one thing in a good record, or the latest version beside it, and names the
    // refusal. In "bad version" both are "1.0", so that the record is found before its version is
    // judged. 67108864 is 64 times 1024 times 1024, and 67108865 is the first size past it.
    struct Case {
        std::string what;
        std::function<void(Record&)> change;
        std::string latest;
        std::string error;
    } cases[] = {
        {"withdrawn", [](Record& r) { r.more = ",\"yanked\":true"; }, "1.0.0",
         "Official extension `demo` version `1.0.0` has been withdrawn"},
        {"no latest", [](Record&) {}, "", "Registry metadata is missing the latest version"},
        {"unknown latest", [](Record&) {}, "9.9.9", "Official extension `demo` has no version `9.9.9`"},
        {"bad version", [](Record& r) { r.version = "1.0"; }, "1.0",
         "Invalid Registry version `1.0`: Version must use the three-part major.minor.patch format"},
        {"bad minimum", [](Record& r) { r.qv_min_version = "1.x.0"; }, "1.0.0",
         "Invalid qv_min_version `1.x.0`: Version components may contain only digits"},
        {"file", [](Record& r) { r.file = "other.qvs"; }, "1.0.0",
         "Registry metadata file `other.qvs` does not match expected filename `demo-1.0.0.qvs`"},
        {"url", [](Record& r) { r.download_url = "https://elsewhere.example/demo.qvs"; }, "1.0.0",
         "Registry metadata download_url `https://elsewhere.example/demo.qvs` does not match official URL `" + base +
             "/demo/download/1.0.0`"},
        {"size 0", [](Record& r) { r.size = "0"; }, "1.0.0", "Registry metadata size must be in the range 1..=67108864"},
        {"size past cap", [](Record& r) { r.size = "67108865"; }, "1.0.0",
         "Registry metadata size must be in the range 1..=67108864"},
        {"digest", [](Record& r) { r.sha256 = "abc"; }, "1.0.0",
         "Registry metadata SHA-256 `abc` is not a 64-digit hexadecimal value"},
        {"digest letters", [](Record& r) { r.sha256[0] = 'g'; }, "1.0.0",
         "Registry metadata SHA-256 `g" + good.sha256.substr(1) + "` is not a 64-digit hexadecimal value"},
        {"kind", [](Record& r) { r.kind = "wasm"; }, "1.0.0", "Registry metadata kind/abi mismatch: kind=wasm abi=qvs-qv-1"},
        {"other kind", [](Record& r) { r.kind = "js"; }, "1.0.0", "Registry metadata kind/abi mismatch: kind=js abi=qvs-qv-1"},
        {"newer runtime", [](Record& r) { r.qv_min_version = "1.1.4"; }, "1.0.0",
         "Extension `demo` 1.0.0 requires QV >= 1.1.4; current version is 1.1.3"},
        {"newer minor", [](Record& r) { r.qv_min_version = "1.2.0"; }, "1.0.0",
         "Extension `demo` 1.0.0 requires QV >= 1.2.0; current version is 1.1.3"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row, so that one row's change doesn't reach the next.
        Record r = good;
        c.change(r);
        publish({{r, bytes}}, c.latest);
        const ToolRun run = install({"demo", "--project", "app"});
        EXPECT_EQ(run.error, c.error) << c.what;
        // No output at all, not even the "Installing" line, shows that the refusal came before the
        // download stage.
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_TRUE(tree_of(project()).empty()) << c.what;
    }
    // A version asked for proceeds without `latest`; a runtime minimum
    // equal to this one or older passes.
    for (const std::string minimum : {"1.1.3", "0.9.99"}) {
        Record r = good;
        r.qv_min_version = minimum;
        publish({{r, bytes}}, "");
        // The package's own minimum is 1.0.0, so these installs still fail, but at the later check
        // that compares the downloaded manifest with the record. That error shows the missing
        // latest version and the runtime minimum were both accepted: 1.1.3 equals the running
        // version, and 0.9.99 is older because its major number is smaller.
        EXPECT_EQ(install({"demo", "1.0.0", "--project", "app"}).error,
                  "Package qv_min_version `1.0.0` does not match registry qv_min_version `" + minimum + "`");
    }
    // The metadata itself.
    server_.routes("{\"/api/ext/demo\":{\"text\":\"{\\\"name\\\":\\\"other\\\",\\\"latest\\\":\\\"1.0.0\\\","
                   "\\\"versions\\\":[]}\"}}");
    EXPECT_EQ(install({"demo", "--project", "app"}).error,
              "Registry metadata name `other` does not match requested name `demo`");
    // The column is that of the closing brace: {"name":"demo"} is 15 characters long, and only
    // there is it certain that `latest` won't come.
    server_.routes("{\"/api/ext/demo\":{\"text\":\"{\\\"name\\\":\\\"demo\\\"}\"}}");
    EXPECT_EQ(install({"demo", "--project", "app"}).error,
              "Failed to parse official extension metadata: missing field `latest` at line 1 column 15");
    server_.routes("{}");
    EXPECT_EQ(install({"demo", "--project", "app"}).error,
              "Request to `" + base + "/demo` returned HTTP 404");
    // With a version asked for, the request goes to an address that ends in that version.
    EXPECT_EQ(install({"demo", "2.0.0", "--project", "app"}).error,
              "Request to `" + base + "/demo/2.0.0` returned HTTP 404");
    EXPECT_TRUE(tree_of(project()).empty());
}

// The project as an earlier install left it: version 0.9.0 and its README.
class RegistryReinstall : public RegistryInstall {
protected:
    // The base class has already made the project folder. The snapshot comes last so that it holds
    // both files.
    RegistryReinstall() {
        write_text(folder() / "demo-0.9.0.qvs", package("demo", "0.9.0"));
        write_text(folder() / "readme.md", "# the old README\n");
        before_ = tree_of(project());
    }
    // Path within the project to content; a folder's content is the text "<dir>". The test
    // rebuilds the project from this after each case.
    std::map<std::string, std::string> before_;
};

TEST_F(RegistryReinstall, AFailureAtEachStageLeavesTheProjectAsItWas) {
    const std::string bytes = package();
    const Record good = record_for(bytes);
    const std::string url = good.download_url;
    // A sound package whose manifest says 1.0.1. record_for describes it as 1.0.0 with the right
    // digest and size, so nothing before the manifest check can refuse it.
    const std::string other_version = package("demo", "1.0.1");
    const std::string wrong_digest = sha_hex(ShaKind::Sha256, "something else").value();
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"package missing",
         [&] {
             // publish writes meta.json and its routes; the next call then swaps the table for one
             // without the package's address, which leads to the 404.
             publish({{good, bytes}});
             server_.routes("{\"/api/ext/demo\":{\"file\":\"meta.json\"}}");
         },
         "Extension package download `" + url + "` returned HTTP 404"},
        {"digest",
         [&] {
             Record r = good;
             r.sha256 = wrong_digest;
             publish({{r, bytes}});
         },
         "Extension package SHA-256 mismatch: registry says " + wrong_digest + ", actual digest is " + good.sha256},
        {"size",
         [&] {
             Record r = good;
             // One byte more than the package has, while the digest stays right, so the size is
             // the one thing that differs.
             r.size = std::to_string(bytes.size() + 1);
             publish({{r, bytes}});
         },
         "Extension package size mismatch: registry says " + std::to_string(bytes.size() + 1) +
             " bytes, actual size is " + std::to_string(bytes.size()) + " bytes"},
        {"announced past the cap", [&] { publish({{good, bytes}}, "1.0.0", ",\"length\":67108865"); },
         "Downloaded extension package size exceeds 67108864 bytes"},
        {"manifest", [&] { publish({{record_for(other_version), other_version}}); },
         "Package manifest.version `1.0.1` does not match registry version `1.0.0`"},
        {"not a package", [&] { publish({{record_for("not a zip"), "not a zip"}}); },
         "Failed to validate downloaded extension package: Failed to read .qvs zip: Not a zip archive"},
        {"not loadable",
         [&] {
             const std::string path = (root() / "clash.qvs").string();
             // A well-formed package made outside the project. It exports a function named
             // `sleep`, a reserved name, so it passes the archive and manifest checks and is
             // refused when its entries are examined.
             test::write_package(path, test::qv_manifest("demo"), test::functions_bindings({"sleep"}),
                                 "fn sleep() { return 1 }\n");
             const std::string clash = read_text(path);
             publish({{record_for(clash), clash}});
         },
         "Extension `demo` entry `sleep` conflicts with a reserved name"},
        {"target taken",
         [&] {
             publish({{good, bytes}});
             // A file inside demo-1.0.0.qvs makes that path a folder, so the package can't be
             // written there.
             write_text(folder() / "demo-1.0.0.qvs/inside", "x");
         },
         "Failed to write extension package `" + (folder() / "demo-1.0.0.qvs").string() +
             "`: Is a directory (os error 21)"},
        {"readme taken",
         [&] {
             publish({{good, bytes}});
             // The old README has to go first, since a path can't be a file and a folder at once.
             // The README's failure must also take back the new package, or the comparison below
             // would find it.
             fs::remove(folder() / "readme.md");
             write_text(folder() / "readme.md/inside", "x");
         },
         "Failed to write extension README `" + (folder() / "readme.md").string() + "`: Is a directory (os error 21)"},
        {"rescan",
         [&] {
             publish({{good, bytes}});
             // This broken package stands beside the extension's folder, so the install itself
             // succeeds and the scan of the whole project after it fails.
             write_text(project() / "extensions/broken.qvs", "not a package");
         },
         "Failed to scan project extensions after installation; the new package was removed: Failed to load "
         "extension package `" + (project() / "extensions/broken.qvs").string() +
             "`: Failed to read .qvs zip: Not a zip archive"},
    };
    for (const Case& c : cases) {
        c.arrange();
        // Taken after arrange, because some cases change the project themselves. The install must
        // restore this state, not the one in before_.
        const auto arranged = tree_of(project());
        const ToolRun run = install({"demo", "--project", "app"});
        EXPECT_EQ(run.error, c.error) << c.what;
        EXPECT_EQ(tree_of(project()), arranged) << c.what;
        // Back to the earlier install for the next case.
        fs::remove_all(project() / "extensions");
        // The map is sorted by path, so a folder comes before what lies in it.
        for (const auto& [name, content] : before_)
            if (content == "<dir>") fs::create_directories(project() / name);
            else write_text(project() / name, content);
    }
}

// A download goes where no load looks: while it runs the project's scripts
// run, a termination signal removes it (and the folders made for it), and
// what a SIGKILL left is never loaded and goes with the next install.
TEST_F(RegistryInstall, ADownloadIsNeverTakenForAPackageAndGoesOnEveryEnd) {
    // These bytes are no package, which doesn't matter here: the signal arrives before the
    // transfer is complete.
    const std::string slow(5000, 'x');
    write_text(project() / "main.qv", "println(\"runs\")\n");
    const auto before = tree_of(project());
    test::ChildOptions script;
    script.cwd = project();
    test::ChildOptions options;
    options.cwd = root();
    options.env = {{"QV_EXT_REGISTRY", server_.origin()}};
    // The first two statuses are 128 plus the signal's number: 128 + 15 = 143 and 128 + 2 = 130.
    // SIGKILL has to be last, because the checks after the loop work on what it leaves behind.
    struct Case {
        int signal;
        int status;  // -1: killed
    } cases[] = {{SIGTERM, 143}, {SIGINT, 130}, {SIGKILL, -1}};
    for (const Case& c : cases) {
        publish({{record_for(slow), slow}}, "1.0.0", ",\"stall\":10");
        std::string during;
        // Called with the child's pid while the install is running. It waits for the partial file,
        // runs a script beside it and then sends the signal. The captured locals live until
        // run_child returns.
        options.on_start = [&](pid_t pid) {
            // Begun once the first bytes are in a file under the extension's folder.
            const auto begun = [&] {
                // The error code keeps the walk from throwing while the folder doesn't exist yet
                // or changes under it. An error counts as not begun, and the loop below tries
                // again.
                std::error_code ec;
                for (fs::recursive_directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec))
                    if (it->is_regular_file(ec) && it->file_size(ec) > 0) return true;
                return false;
            };
            // Looks every 50 ms, at most 200 times, so a download that doesn't start costs about
            // 10 seconds instead of hanging the test.
            for (int i = 0; i < 200 && !begun(); ++i) ::usleep(50000);
            during = test::run_child(test::qv_binary(), {"main.qv"}, script).out;
            ::kill(pid, c.signal);
        };
        const auto run = test::run_child(test::qv_binary(), {"install", "demo", "--project", "app"}, options);
        EXPECT_EQ(during, "runs\n") << c.signal;
        EXPECT_EQ(run.status, c.status) << c.signal << run.out;
        // SIGKILL can't be caught, so no cleanup can run after it. For the other two signals the
        // project must match exactly, folders included.
        if (c.signal != SIGKILL) EXPECT_EQ(tree_of(project()), before) << c.signal;
    }
    // Makes sure that SIGKILL really left something; otherwise the two checks that follow would
    // prove nothing.
    EXPECT_NE(tree_of(project()), before);
    EXPECT_EQ(test::run_child(test::qv_binary(), {"main.qv"}, script).out, "runs\n");
    const std::string bytes = package();
    publish({{record_for(bytes), bytes}});
    ASSERT_EQ(install({"demo", "--project", "app"}).error, "");
    std::vector<std::string> names;
    for (const auto& [name, content] : tree_of(folder())) names.push_back(name);
    // The install after the kill must clear the earlier remains, so just the package and its
    // README may be listed.
    EXPECT_EQ(names, (std::vector<std::string>{"demo-1.0.0.qvs", "readme.md"}));
}

// Redirects stay within the registry's origin, for the metadata (which
// names the digest) and the package alike; "localhost" is the same server
// under another origin.
TEST_F(RegistryInstall, RedirectsAreFollowedOnlyWithinTheOrigin) {
    const std::string bytes = package();
    publish({{record_for(bytes), bytes}});
    // Takes the port from behind the origin's last colon. The same server answers, but the host's
    // name differs, and that alone makes it another origin.
    const std::string elsewhere = "http://localhost:" + server_.origin().substr(server_.origin().rfind(':') + 1);
    // Opens a redirect answer and stops inside the location's text; each use adds the address and
    // the closing quote and brace.
    const std::string moved = "{\"status\":302,\"location\":\"";
    const std::string metadata = "\"/api/ext/demo\":" + moved + "/moved/meta\"},\"/moved/meta\":{\"file\":\"meta.json\"}";
    const std::string package_route = "\"/api/ext/demo/download/1.0.0\":";
    // The files from publish stay on the server, so each table of routes needs to say only who
    // redirects where. In both "elsewhere" rows the target would answer with the right bytes, so
    // the refusal rests on the origin alone.
    struct Case {
        std::string what;
        std::string routes;
        std::string error;
    } cases[] = {
        {"metadata elsewhere",
         "{\"/api/ext/demo\":" + moved + elsewhere + "/api/ext/demo\"}}",
         "Request to `" + server_.base() + "/demo` failed: redirect to `" + elsewhere +
             "/api/ext/demo` leaves the origin `" + server_.origin() + "`"},
        {"package elsewhere",
         "{" + metadata + "," + package_route + moved + elsewhere + "/pkg\"},\"/pkg\":{\"file\":\"pkg-1.0.0.qvs\"}}",
         "Failed to download extension package `" + server_.base() + "/demo/download/1.0.0`: redirect to `" +
             elsewhere + "/pkg` leaves the origin `" + server_.origin() + "`"},
        {"in a loop", "{\"/api/ext/demo\":" + moved + "/api/ext/demo\"}}",
         "Request to `" + server_.base() + "/demo` failed: Maximum (10) redirects followed"},
    };
    for (const Case& c : cases) {
        server_.routes(c.routes);
        const ToolRun run = install({"demo", "--project", "app"});
        EXPECT_EQ(run.error, c.error) << c.what;
        EXPECT_TRUE(tree_of(project()).empty()) << c.what;
    }
    // Within the origin both are followed.
    server_.routes("{" + metadata + "," + package_route + moved + "/pkg\"},\"/pkg\":{\"file\":\"pkg-1.0.0.qvs\"}}");
    // Two redirects happen here, one for the metadata and one for the package, both with a
    // location that has no host and so stays on the same server.
    const ToolRun run = install({"demo", "--project", "app"});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(read_text(folder() / "demo-1.0.0.qvs"), bytes);
}

TEST_F(RegistryInstall, ADownloadPastTheCapStopsAtTheChunkThatCrossesIt) {
    const std::string bytes = package();
    Record r = record_for(bytes);
    publish({{r, bytes}});
    // The package address answers with more zeros than the cap, in chunks.
    server_.routes("{\"/api/ext/demo\":{\"file\":\"meta.json\"},\"/api/ext/demo/download/1.0.0\":{\"zeros\":67109000,"
                   "\"framing\":\"chunked\"}}");
    const ToolRun run = install({"demo", "--project", "app"});
    // 67109000 is 136 bytes past the cap, and chunks announce no length, so the excess shows up
    // only while reading. The cap's message, instead of a size mismatch, shows that the transfer
    // itself was stopped.
    EXPECT_EQ(run.error, "Downloaded extension package size exceeds 67108864 bytes");
    EXPECT_TRUE(tree_of(project()).empty());
}

// Text fetches alone, with a time limit short enough for a test.
TEST_F(RegistryInstall, TextFetchesHoldTheirLimit) {
    const std::string base = server_.base();
    // One address for each way to meet or miss a limit: the same kind of body with its length
    // announced, in chunks, or ended by closing the connection, next to bad text, an error status
    // and a stall.
    server_.routes("{\"/exact\":{\"zeros\":1000},\"/over\":{\"zeros\":1001},"
                   "\"/over-chunked\":{\"zeros\":5000000,\"framing\":\"chunked\"},"
                   "\"/over-close\":{\"zeros\":1001,\"framing\":\"close\"},"
                   "\"/latin\":{\"text\":\"caf\\u00e9\"},\"/bad\":{\"file\":\"bad.bin\"},"
                   "\"/gone\":{\"status\":410,\"text\":\"gone\"},\"/slow\":{\"zeros\":5000,\"stall\":5},"
                   "\"/past-cap\":{\"zeros\":10,\"length\":67108865},\"/at-cap\":{\"zeros\":67108864}}");
    write_text(server_.folder() / "bad.bin", "ok\xff");
    const std::string o = server_.origin();
    // The limit is inclusive: 1000 bytes pass, and 1001 are refused under each framing.
    EXPECT_EQ(fetch_registry_text(o + "/exact", 1000, "Thing").value(), std::string(1000, '\0'));
    EXPECT_EQ(fetch_registry_text(o + "/over", 1000, "Thing").error(), "Thing size exceeds 1000 bytes");
    EXPECT_EQ(fetch_registry_text(o + "/over-chunked", 1000, "Thing").error(), "Thing size exceeds 1000 bytes");
    EXPECT_EQ(fetch_registry_text(o + "/over-close", 1000, "Thing").error(), "Thing size exceeds 1000 bytes");
    EXPECT_EQ(fetch_registry_text(o + "/latin", 1000, "Thing").value(), "caf\u00e9");
    EXPECT_EQ(fetch_registry_text(o + "/bad", 1000, "Thing").error(),
              "Thing is not UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(fetch_registry_text(o + "/gone", 1000, "Thing").error(), "Request to `" + o + "/gone` returned HTTP 410");
    // What follows the prefix depends on the system's network error, so only the start is
    // compared.
    const auto refused = fetch_registry_text("http://127.0.0.1:9/x", 1000, "Thing");
    EXPECT_TRUE(refused.error().starts_with("Request to `http://127.0.0.1:9/x` failed: ")) << refused.error();
    // A server that stalls in the middle of the body: the limit ends both kinds of transfer.
    EXPECT_EQ(fetch_registry_text(o + "/slow", 100000, "Thing", std::chrono::milliseconds(300)).error(),
              "Asynchronous I/O task execution exceeded 300 milliseconds");
    // This path is used twice: by the stalled download here and by the complete one at the end of
    // the test.
    const std::string temporary = (root() / "slow.qvs").string();
    CapturedStdout quiet;
    EXPECT_EQ(download_extension_package(o + "/slow", temporary, 5000, std::chrono::milliseconds(300)).error(),
              "Asynchronous I/O task execution exceeded 300 milliseconds");
    // Some bytes may have arrived before the stall, but off a terminal the progress line is
    // printed on completion, so a failed download prints none.
    EXPECT_EQ(quiet.text(), "");
    EXPECT_EQ(download_extension_package(o + "/gone", (root() / "gone.qvs").string(), 5).error(),
              "Extension package download `" + o + "/gone` returned HTTP 410");
    EXPECT_FALSE(fs::exists(root() / "gone.qvs"));
    // An announced length past the cap is refused before the file is made;
    // the cap itself is accepted.
    EXPECT_EQ(download_extension_package(o + "/past-cap", (root() / "past.qvs").string(), 5).error(),
              "Downloaded extension package size exceeds 67108864 bytes");
    EXPECT_FALSE(fs::exists(root() / "past.qvs"));
    {
        // The braces end this capture, so that its summary line doesn't mix with the one checked
        // below.
        CapturedStdout line;
        auto at_cap = download_extension_package(o + "/at-cap", (root() / "cap.qvs").string(), 67108864);
        ASSERT_TRUE(at_cap) << at_cap.error();
        EXPECT_EQ(at_cap->size, 67108864u);
        EXPECT_EQ(fs::file_size(root() / "cap.qvs"), 67108864u);
    }
    CapturedStdout summary;
    // Writes to the path that the stalled download used. The content is compared whole at the end,
    // so nothing of the earlier 5000 bytes may remain.
    auto fetched = download_extension_package(o + "/exact", temporary, 1000);
    // Not on a terminal: the one summary line.
    EXPECT_TRUE(std::regex_match(summary.text(), std::regex("\\[(\u2588){40}\\] 1\\.0KB / 1\\.0KB  100%  .*/s\n")));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->size, 1000u);
    // The downloader returns the digest of what it received, which is what the installer compares
    // with the record.
    EXPECT_EQ(fetched->sha256, sha_hex(ShaKind::Sha256, std::string(1000, '\0')).value());
    EXPECT_EQ(read_text(temporary), std::string(1000, '\0'));
}

TEST_F(RegistryInstall, TheProgressLineIsRedrawnOnATerminal) {
    const std::string bytes = package();
    publish({{record_for(bytes), bytes}});
    test::ChildOptions options;
    options.terminal = true;
    options.cwd = root();
    options.env = {{"QV_EXT_REGISTRY", server_.origin()}};
    // Runs as a child because the terminal has to be the program's own standard output.
    const auto run = test::run_child(test::qv_binary(), {"install", "demo", "--project", "app"}, options);
    EXPECT_EQ(run.status, 0) << run.out;
    // Differs from kInstalled by the carriage return before the bar. It allows a single draw, so
    // the package must be small enough to arrive complete with the first one.
    const std::regex drawn(
        "Installing demo 1\\.0\\.0\\.\\.\\.\n\n\\[1/3\\] Downloading\n"
        "\r\\[(\u2588){40}\\] ([0-9.]+K?B) / \\2  100%  [0-9.]+[KMG]?B/s\n"
        "\n\\[2/3\\] Verifying checksum\n\u2714 SHA-256 OK\n\n\\[3/3\\] Installing\n\u2714 completed\n\nDone\\.\n");
    EXPECT_TRUE(std::regex_match(run.out, drawn)) << run.out;
    // Without a terminal: no carriage return, one summary line.
    options.terminal = false;
    // Clears the first install, so the next run starts from an empty project again.
    fs::remove_all(project() / "extensions");
    const auto plain = test::run_child(test::qv_binary(), {"install", "demo", "--project", "app"}, options);
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(std::regex_match(plain.out, kInstalled)) << plain.out;
    // A failure is one line and the status 1.
    const auto failed = test::run_child(test::qv_binary(), {"install", "nothing_here", "--project", "app"}, options);
    // The error goes to standard output, with no other line before it.
    EXPECT_EQ(failed.out, "Request to `" + server_.base() + "/nothing_here` returned HTTP 404\n");
    EXPECT_EQ(failed.status, 1);
}

TEST(DownloadProgress, TextsAndRedrawRules) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    EXPECT_EQ(format_byte_size(999), "999B");
    // Units step by 1000, not 1024. The unit is chosen before rounding, so 999999 stays in KB and
    // reads 1000.0KB.
    EXPECT_EQ(format_byte_size(1000), "1.0KB");
    EXPECT_EQ(format_byte_size(999999), "1000.0KB");
    EXPECT_EQ(format_byte_size(1500000), "1.5MB");
    EXPECT_EQ(format_byte_size(1000000000), "1.0GB");
    const std::string half = std::string(20 * 3, ' ');
    std::string blocks;
    // Half of the bar's 40 cells, for the 50% cases. Each block takes three bytes in UTF-8, so
    // cells can't be counted by the string's length.
    for (int i = 0; i < 20; ++i) blocks += "\u2588";
    EXPECT_EQ(format_download_progress(1500000, 3000000, std::chrono::seconds(2)),
              "[" + blocks + std::string(20, ' ') + "] 1.5MB / 3.0MB  50%  750.0KB/s");
    std::string full;
    for (int i = 0; i < 40; ++i) full += "\u2588";
    // A total of 0 counts as complete, which avoids a division by zero. 5 bytes in 5 ms make 1000
    // bytes a second, hence 1.0KB/s.
    EXPECT_EQ(format_download_progress(5, 0, milliseconds(5)), "[" + full + "] 5B / 0B  100%  1.0KB/s");
    // More bytes than the total keep the bar and the percentage at full, while the amounts are
    // shown as they are.
    EXPECT_EQ(format_download_progress(9, 3, milliseconds(1)), "[" + full + "] 9B / 3B  100%  9.0KB/s");
    // Below a millisecond the rate is taken over one.
    EXPECT_EQ(format_download_progress(2, 4, nanoseconds(10)),
              "[" + blocks + std::string(20, ' ') + "] 2B / 4B  50%  2.0KB/s");

    // The time of each step is passed in, so the redraw rules are tested with exact figures and
    // without waiting.
    const auto t0 = ProgressClock::time_point();
    CapturedStdout captured;
    DownloadProgress progress(100000, true, t0);
    ASSERT_TRUE(progress.advance(10, t0 + milliseconds(1)));    // first chunk: drawn
    ASSERT_TRUE(progress.advance(10, t0 + milliseconds(50)));   // too soon
    // 30 bytes in 81 ms make about 370 bytes a second; the amount skipped at 50 ms is included
    // here.
    ASSERT_TRUE(progress.advance(10, t0 + milliseconds(81)));   // 80 ms since the last draw
    // 10 + 10 + 10 + 99970 reaches the total of 100000. Just 1 ms has passed since the last draw,
    // but the final state is drawn regardless.
    ASSERT_TRUE(progress.advance(99970, t0 + milliseconds(82)));  // the total reached
    // Ends the line without drawing again: the rate checked below is 100000 bytes over 82 ms,
    // about 1.2MB/s, and not over 90 ms, which would read 1.1MB/s.
    ASSERT_TRUE(progress.end(t0 + milliseconds(90)));
    const std::string out = captured.text();
    std::vector<std::string> draws;
    // Each draw starts with a carriage return and runs to the next one, or to the newline at the
    // end.
    for (std::size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1))
        draws.push_back(out.substr(at + 1, out.find_first_of("\r\n", at + 1) - at - 1));
    ASSERT_EQ(draws.size(), 3u) << out;
    EXPECT_TRUE(draws[0].ends_with("10B / 100.0KB  0%  10.0KB/s")) << draws[0];
    // A shorter line than the last is padded with spaces over the rest.
    EXPECT_TRUE(draws[1].ends_with("30B / 100.0KB  0%  370B/s  ")) << draws[1];
    // "10.0KB/s" is two characters longer than "370B/s", and the two spaces make up for it.
    // Without them, the end of the older line would stay on the screen.
    EXPECT_EQ(draws[1].size(), draws[0].size());
    EXPECT_TRUE(draws[2].ends_with("100.0KB / 100.0KB  100%  1.2MB/s")) << draws[2];
    EXPECT_TRUE(out.ends_with("\n"));
    // The first newline is also the last character, so the line was redrawn in place and closed
    // once.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST(DownloadProgress, AShorterLineCoversTheLongerOne) {
    const auto t0 = ProgressClock::time_point();
    CapturedStdout captured;
    DownloadProgress progress(2000000000, true, t0);
    // 1.5 billion bytes in one millisecond give an absurdly high rate, and so a long text. The
    // next step spreads the same amount over 100 seconds, about 15.0MB/s, which is shorter.
    ASSERT_TRUE(progress.advance(1500000000, t0 + std::chrono::milliseconds(1)));  // a rate of gigabytes
    ASSERT_TRUE(progress.advance(1, t0 + std::chrono::seconds(100)));              // of megabytes
    progress.finish();
    const std::string out = captured.text();
    const std::size_t second = out.rfind('\r');
    const std::string first_line = out.substr(1, second - 1);
    // Leaves out the carriage return in front and the newline at the end, so the two lengths
    // compare the drawn text alone.
    const std::string second_line = out.substr(second + 1, out.size() - second - 2);
    EXPECT_EQ(second_line.size(), first_line.size()) << out;
    EXPECT_TRUE(second_line.ends_with("MB/s  ")) << second_line;
    EXPECT_TRUE(out.ends_with("\n"));
}

TEST(RegistryOrigin, HttpsOrALoopbackHttpOrigin) {
    EXPECT_EQ(registry_origin_from("https://registry.example.org").value(), "https://registry.example.org");
    // The trailing slash is dropped and the port kept, so paths can be appended to the result
    // directly.
    EXPECT_EQ(registry_origin_from("https://registry.example.org:8443/").value(), "https://registry.example.org:8443");
    EXPECT_EQ(registry_origin_from("http://127.0.0.1:8080").value(), "http://127.0.0.1:8080");
    EXPECT_EQ(registry_origin_from("http://[::1]:8080").value(), "http://[::1]:8080");
    EXPECT_EQ(registry_origin_from("http://localhost").value(), "http://localhost");
    // Plain http is refused off the loopback, even for a private address, and another scheme is
    // refused even on it. User names, paths, queries and a missing scheme are refused too.
    for (const char* refused : {"http://registry.example.org", "http://10.0.0.1", "ftp://127.0.0.1",
                                "https://u:p@registry.example.org", "https://registry.example.org/api",
                                "https://registry.example.org?x", "registry.example.org"}) {
        const auto origin = registry_origin_from(refused);
        ASSERT_FALSE(origin) << refused;
        EXPECT_TRUE(origin.error().starts_with("QV_EXT_REGISTRY must be an https origin")) << origin.error();
    }
    ::unsetenv("QV_EXT_REGISTRY");
    // With the variable unset, the built-in origin is used, followed by the path that all registry
    // addresses share.
    EXPECT_EQ(registry_base_address().value(), std::string(kDefaultRegistryOrigin) + "/api/ext");
    ::setenv("QV_EXT_REGISTRY", "http://example.org", 1);
    // A bad value is an error and doesn't fall back to the default, so a mistyped setting can't
    // silently send requests elsewhere.
    EXPECT_FALSE(registry_base_address());
    ::unsetenv("QV_EXT_REGISTRY");
}

TEST(RegistryMetadata, RecordsSkipUnknownKeysAndRefuseTheRest) {
    // Left without its closing brace, so that each use can add members of its own before closing
    // it.
    const std::string version =
        "{\"version\":\"1.0.0\",\"file\":\"d-1.0.0.qvs\",\"download_url\":\"u\",\"sha256\":\"s\",\"size\":5,"
        "\"qv_min_version\":\"1.0.0\",\"kind\":\"qv\",\"abi\":\"qvs-qv-1\"";
    auto info = parse_registry_info("{\"extra\":{\"deep\":[1,{\"a\":[]},\"x\",null,true]},\"name\":\"d\","
                                    "\"latest\":\"1.0.0\",\"versions\":[" + version +
                                    ",\"yanked\":false,\"permissions\":null,\"notes\":[[[]]]}," + version +
                                    ",\"permissions\":[\"net\"],\"yanked\":true}]}  \n");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->name, "d");
    ASSERT_EQ(info->versions.size(), 2u);
    EXPECT_EQ(info->versions[0].size, 5u);
    EXPECT_FALSE(info->versions[0].yanked);
    // A null reads as no permissions given, while the second record's list arrives as a value.
    EXPECT_FALSE(info->versions[0].permissions);
    EXPECT_TRUE(info->versions[1].yanked);
    EXPECT_EQ(info->versions[1].permissions, (std::vector<std::string>{"net"}));
    // Columns count from 1 and point at the place where the problem shows. {"name":"d", is 12
    // characters long, so the repeated key is at 13; a missing field is reported at the closing
    // brace, column 25. The last row gives an array where an object is usual: its elements count
    // as the fields in order, and two are too few for three.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"name\":\"d\",\"name\":\"e\",\"latest\":\"1\",\"versions\":[]}", "duplicate field `name` at line 1 column 13"},
        {"{\"name\":\"d\",\"latest\":\"1\"}", "missing field `versions` at line 1 column 25"},
        {"{\"name\":5,\"latest\":\"1\",\"versions\":[]}", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {"{\"name\":\"d\",\"latest\":\"1\",\"versions\":[]} x", "trailing characters at line 1 column 41"},
        {"{\"name\":\"d\",\"latest\":\"1\",\"versions\":[" + version + ",\"size\":1}]}",
         "duplicate field `size` at line 1 column 173"},
        {"{\"name\":\"d\",\"latest\":\"1\",\"versions\":[{\"size\":-1}]}",
         "invalid value: integer `-1`, expected u64 at line 1 column 46"},
        {"{\"name\":\"d\",\"latest\":\"1\",\"versions\":[" + version + ",\"yanked\":1}]}",
         "invalid type: integer `1`, expected a boolean at line 1 column 182"},
        {"{\"x\":[1,]}", "trailing comma at line 1 column 9"},
        {"[\"d\",\"1\"]", "invalid length 2, expected struct RegistryInfo with 3 elements at line 1 column 9"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_registry_info(c.text).error(), c.error) << c.text;
}

}  // namespace
}  // namespace qv
