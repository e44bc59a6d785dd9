// Completing a runtime record: server.qv serving on 127.0.0.1 and failing
// on a port in use, server-mode checks, copies of packaged applications in
// temporary folders, the main script's worker, and each failure turning the
// record into the start-up error page.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/worker/prepare_app_runtime.h"
#include "bundle/qvr_writer.h"
#include "app_test_support.h"
#include "platform/unique_fd.h"

namespace qv {
namespace {

using namespace app_test;

// A socket listening on 127.0.0.1 at a port the system chose.
struct Listener {
    // Opened by the member initialiser, so the socket exists before the constructor body binds it,
    // and closed by UniqueFd when the Listener goes.
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    int port = 0;
    // The zeroed address leaves the port at 0, which asks the system to choose one; getsockname
    // then reads back the choice. EXPECT is used because gtest's ASSERT macros return from the
    // function and cannot be used in a constructor.
    Listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        // Passed in as the size of the buffer and overwritten with the size of the address, so it
        // cannot be a constant.
        socklen_t size = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
};

// The Listener is a temporary: the port is read, then its socket closes on return, which leaves
// the number for the server script to bind.
int free_port() { return Listener().port; }

// The whole answer to "GET /" on the port.
std::string http_get(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
    // "Connection: close" is what ends the read loop below. It reads until the server closes the
    // connection and would wait on one that is kept open.
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "no write";
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    return answer.empty() ? "no answer" : answer;
}

std::string listen_script(int port) {
    return "println(\"service up\")\nnet.listen({type: \"web\", bind: \"127.0.0.1:" + std::to_string(port) +
           "\", sites: [{}]})\n";
}

// Starts from the default settings, so a test states just the mode and entry it is about. The
// space in the name matters to the test that checks the names of temporary folders.
AppJson config_of(const char* mode, const char* entry) {
    AppJson config;
    config.app = app_config_default();
    config.app.name = "Packaged App";
    config.app.mode = mode;
    config.app.entry = entry;
    return config;
}

// Source and project root are the same folder, which is the case where scripts run in place and no
// temporary copy is made.
AppRuntime project_runtime(const ScratchFolder& folder, AppJson config) {
    AppRuntime runtime;
    runtime.source = DirectorySource{folder.path};
    runtime.project_root = folder.path;
    runtime.config = std::move(config);
    return runtime;
}

enum class Packed { Bundle, Qvr, BuiltIn };

// The files as a bundle's table, a package packed from a folder holding
// them, or built-in pages.
AppSource packed_source(Packed form, const std::map<std::string, std::string>& files, const std::string& app_json = {}) {
    switch (form) {
        case Packed::Bundle: {
            ExeBundle bundle;
            for (const auto& [name, bytes] : files) bundle.files.emplace(name, bytes);
            return std::make_shared<const ExeBundle>(std::move(bundle));
        }
        case Packed::Qvr: {
            // The folder lives until the end of this case. That is enough, as the package is
            // opened from the bytes in memory; the app.qvr path is handed along without a file
            // being written here.
            ScratchFolder project;
            for (const auto& [name, bytes] : files) project.write(name, bytes);
            project.write("app.json", app_json);
            auto config = parse_app_json(app_json);
            EXPECT_TRUE(config.ok());
            auto packed = pack_project(project.path, config.value());
            EXPECT_TRUE(packed.ok()) << (packed.ok() ? "" : packed.error().display_text());
            auto package = qvr_open_bytes(std::move(packed->bytes), project.path / "app.qvr");
            EXPECT_TRUE(package.ok()) << (package.ok() ? "" : package.error().display_text());
            return package.value();
        }
        // Built-in pages have no folder and no app.json, so app_json is ignored here, as it is for
        // a bundle.
        case Packed::BuiltIn: {
            std::vector<BuiltInPage> pages;
            for (const auto& [name, bytes] : files) pages.push_back({name, bytes});
            return std::make_shared<const std::vector<BuiltInPage>>(std::move(pages));
        }
    }
    return DirectorySource{};
}

// The configuration is given apart from app_json, which is used just to pack a Qvr. The launch
// kind is the same for all three forms, so differences between them come from the source alone.
AppRuntime packaged_runtime(Packed form, const std::map<std::string, std::string>& files, AppJson config,
                            const std::string& app_json = {}) {
    AppRuntime runtime;
    runtime.source = packed_source(form, files, app_json);
    runtime.project_root = ".";
    runtime.config = std::move(config);
    runtime.launch_kind = LaunchKind::ExternalQvr;
    return runtime;
}

std::string error_of(const AppRuntime& runtime) { return runtime.error_message.value_or("no error"); }

// Temporary folders go under a folder of the test's own.
struct PrepareTest : testing::Test {
    ScratchFolder temp_root;
    // Set before the runtime is prepared, as that is when the folders are made. With
    // XDG_RUNTIME_DIR pointing here, counting the entries of temp_root tells how many copies are
    // still alive.
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", temp_root.path.c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
    std::size_t temp_folders() const {
        // Counts direct entries without descending, so a copied application is one, however many
        // files it holds.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp_root.path), fs::directory_iterator()));
    }
};

TEST_F(PrepareTest, ServerScriptServesOnLoopbackBesideAStaticEntry) {
    ScratchFolder project;
    const int port = free_port();
    project.write("server.qv", listen_script(port));
    project.write("index.html", "<p>hi</p>");
    project.write("web/main.qv", "print(\"served\")\n");
    testing::internal::CaptureStdout();
    AppRuntime runtime = prepare_app_runtime(project_runtime(project, config_of("static", "/index.html")));
    // The address line comes first although the script prints before it listens: the script's
    // output is held back and shown after the server is known to be up.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Web service: http://127.0.0.1:" + std::to_string(port) + "\nservice up\n");
    EXPECT_EQ(error_of(runtime), "no error");
    ASSERT_TRUE(runtime.local_service);
    // In static mode the service carries no address for the window to open, and its folder is
    // empty because the script ran in the project itself. There is no worker either, as the
    // project has no main.qv at its root.
    EXPECT_FALSE(runtime.local_service->address);
    EXPECT_TRUE(runtime.local_service->folder.empty());
    EXPECT_FALSE(runtime.vm_worker);
    const std::string answer = http_get(port);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("served")) << answer;
}

TEST_F(PrepareTest, APortInUseIsAStartErrorWithTheServersText) {
    ScratchFolder project;
    // Kept until the test ends, so its port stays taken while the script tries to bind it.
    Listener taken;
    project.write("server.qv", listen_script(taken.port));
    testing::internal::CaptureStdout();
    AppRuntime runtime = prepare_app_runtime(project_runtime(project, config_of("server", "http://127.0.0.1:1/")));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "") << "output goes into the failure text";
    const std::string error = error_of(runtime);
    // What the script printed before it failed is placed in front of the error, so nothing is lost
    // although stdout stays empty.
    EXPECT_EQ(error.rfind("Configuration error: service up\n", 0), 0u) << error;
    EXPECT_NE(error.find("server.qv:2:"), std::string::npos) << error;
    EXPECT_NE(error.find("Port " + std::to_string(taken.port) + " is already in use"), std::string::npos) << error;
    EXPECT_FALSE(runtime.local_service);
    ASSERT_TRUE(runtime.error_page);
}

TEST_F(PrepareTest, ServerModeFailuresBecomeTheErrorPage) {
    struct Case {
        const char* entry;
        const char* server;
        std::string error;
    };
    ScratchFolder project;
    // Messages carry the resolved path of the script. Without canonical, a temporary folder
    // reached through a symbolic link would not match.
    const std::string script = (fs::canonical(project.path) / "server.qv").generic_string();
    // The expected texts are beginnings, compared with rfind(text, 0). The first three rows have
    // an empty server.qv and fail on the entry; the others have a valid entry and fail in the
    // script: a template, a syntax error, and an exception after some output.
    const std::vector<Case> cases = {
        {" \t", "", "Configuration error: app.entry cannot be empty in server mode"},
        {"ftp://127.0.0.1/", "", "Configuration error: Server-mode entry must start with http:// or https://"},
        {"http://[::1/", "", "Configuration error: Invalid server-mode entry URL: "},
        {"http://127.0.0.1:9/", "# TPL\n<p></p>\n",
         "Configuration error: " + script + ":1:1: The Web entry file must be a regular QV script"},
        {"http://127.0.0.1:9/", "fn (\n", "Configuration error: " + script + ":1:"},
        {"http://127.0.0.1:9/", "print(\"partial\")\nthrow \"down\"\n", "Configuration error: partial\n"},
    };
    for (const Case& c : cases) {
        // Overwrites the script of the previous row, so the rows share one folder and one script
        // path.
        project.write("server.qv", c.server);
        testing::internal::CaptureStdout();
        AppRuntime runtime = prepare_app_runtime(project_runtime(project, config_of("server", c.entry)));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(error_of(runtime).rfind(c.error, 0), 0u) << error_of(runtime);
        EXPECT_FALSE(runtime.local_service) << c.entry;
    }
    // Without server.qv nothing runs, in server mode too.
    fs::remove(project.path / "server.qv");
    AppRuntime plain = prepare_app_runtime(project_runtime(project, config_of("server", "http://127.0.0.1:9/")));
    EXPECT_EQ(error_of(plain), "no error");
    EXPECT_FALSE(plain.local_service);
}

TEST_F(PrepareTest, PackagesRunFromTheirOwnTemporaryFolders) {
    // The script writes ran.txt by a relative name after it listens. Finding that file in the
    // temporary folder later proves that the script ran there.
    const int port = free_port();
    std::map<std::string, std::string> files = {
        {"server.qv", listen_script(port) + "fs(\"ran.txt\").write(\"yes\")\n"},
        {"index.html", "<p>hi</p>"},
        {"lib/main.qv", "fn where() { return \"here\" }\n"},
        {"assets/deep/data.js", "let data = 1"},
    };
    AppJson config = config_of("server", "http://127.0.0.1:9/");
    // The blanks around the path are deliberate: they must be trimmed before the file is looked
    // up.
    config.app.main = AppMain{AppMain::Kind::Script, " lib/main.qv "};
    AppRuntime packaged =
        packaged_runtime(Packed::Qvr, files, config, R"({"app": {"name": "Packaged App", "main": "lib/main.qv"}})");
    testing::internal::CaptureStdout();
    AppRuntime runtime = prepare_app_runtime(std::move(packaged));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(error_of(runtime), "no error");
    ASSERT_TRUE(runtime.local_service);
    // In server mode the entry is the address to open. It need not match the port that the script
    // listens on, and here it does not.
    EXPECT_EQ(runtime.local_service->address, "http://127.0.0.1:9/");
    const fs::path server = runtime.local_service->folder.path();
    EXPECT_EQ(server.parent_path(), temp_root.path);
    // The application's name is part of the folder name, with the space in "Packaged App" turned
    // into an underscore.
    EXPECT_EQ(server.filename().string().rfind("qv-app-server-Packaged_App-", 0), 0u) << server;
    EXPECT_TRUE(fs::is_regular_file(server / "ran.txt"));
    const std::vector<std::string> listed = app_source_list_files(runtime.source);
    EXPECT_GE(listed.size(), 3u);
    for (const std::string& path : listed) EXPECT_TRUE(fs::is_regular_file(server / path)) << path;

    // The worker gets a second copy of its own instead of sharing the server's. Both must hold
    // every file the source lists, nested ones such as assets/deep/data.js included.
    ASSERT_TRUE(runtime.vm_worker && runtime.vm_folder);
    const fs::path vm = runtime.vm_folder->path();
    EXPECT_EQ(vm.filename().string().rfind("qv-app-vm-" + std::to_string(::getpid()) + "-", 0), 0u) << vm;
    for (const std::string& path : listed) EXPECT_TRUE(fs::is_regular_file(vm / path)) << path;
    EXPECT_EQ(call_text(*runtime.vm_worker, "where", "[]"), R"("here")");
    EXPECT_EQ(temp_folders(), 2u);
    // Assigning an empty record destroys the old one with its server, worker and folders, so the
    // removal can be checked before the test ends.
    runtime = AppRuntime();
    EXPECT_EQ(temp_folders(), 0u) << "both folders go with the record";
}

TEST_F(PrepareTest, UnsafePathsStopTheCopyAndLeaveNothing) {
    struct Case {
        const char* path;
        bool server;
        std::string error;
    };
    // Backslashes and drive letters are refused too, even where the platform would treat them as
    // ordinary characters in a name. The server's copy and the worker's copy each have their own
    // wording, which is why the flag picks the expected text.
    const std::vector<Case> cases = {
        {"a/../b.txt", false, "Bundle error: Bundle materialization rejects unsafe path: a/../b.txt"},
        {"a\\..\\b.txt", false, "Bundle error: Bundle materialization rejects unsafe path: a\\..\\b.txt"},
        {"/etc/b.txt", false, "Bundle error: Bundle materialization rejects absolute path: /etc/b.txt"},
        {"C:\\b.txt", false, "Bundle error: Bundle materialization rejects absolute path: C:\\b.txt"},
        {"a/../b.txt", true, "Bundle error: Bundle extraction does not allow unsafe paths: a/../b.txt"},
        {"/etc/b.txt", true, "Bundle error: Bundle extraction does not allow absolute paths: /etc/b.txt"},
    };
    for (const Case& c : cases) {
        // main.qv is there so that a worker, and so a copy, is wanted. Adding server.qv brings in
        // the server's copy, which comes first and therefore words the error.
        std::map<std::string, std::string> files = {{"main.qv", "let x = 1\n"}, {c.path, "x"}};
        if (c.server) files["server.qv"] = "let y = 1\n";
        AppRuntime runtime =
            prepare_app_runtime(packaged_runtime(Packed::Bundle, files, config_of("static", "main.qv")));
        EXPECT_EQ(error_of(runtime), c.error);
        EXPECT_FALSE(runtime.vm_worker);
        // The harmless files of the bundle must be gone as well: a copy that stops halfway removes
        // its folder.
        EXPECT_EQ(temp_folders(), 0u) << c.path;
    }
}

TEST_F(PrepareTest, MainScriptChoicesAndFailures) {
    ScratchFolder project;
    project.write("index.html", "<p>hi</p>");
    const std::string main = (fs::canonical(project.path) / "main.qv").generic_string();

    // Found by itself, run from the project folder (no temporary copy).
    project.write("main.qv", "fn one() { return 1 }\n");
    AppRuntime found = prepare_app_runtime(project_runtime(project, config_of("static", "index.html")));
    ASSERT_EQ(error_of(found), "no error");
    ASSERT_TRUE(found.vm_worker && found.vm_folder);
    // vm_folder is set but empty, which means the worker runs from the project folder. That
    // differs from no worker at all, where vm_folder itself is unset.
    EXPECT_TRUE(found.vm_folder->empty());
    EXPECT_EQ(call_text(*found.vm_worker, "one", "[]"), "1");

    // Switched off, or a path that is blank: no worker.
    for (const AppMain& main_setting : {AppMain{AppMain::Kind::Disabled, {}}, AppMain{AppMain::Kind::Script, " \t"}}) {
        AppJson config = config_of("static", "index.html");
        config.app.main = main_setting;
        AppRuntime none = prepare_app_runtime(project_runtime(project, config));
        EXPECT_EQ(error_of(none), "no error");
        EXPECT_FALSE(none.vm_worker || none.vm_folder);
    }

    // A script named in the configuration has to exist. One that is merely looked for by default
    // may be absent without an error.
    AppJson missing = config_of("static", "index.html");
    missing.app.main = AppMain{AppMain::Kind::Script, "app/missing.qv"};
    EXPECT_EQ(error_of(prepare_app_runtime(project_runtime(project, missing))),
              "Configuration error: app.main file does not exist: app/missing.qv");

    project.write("main.qv", "fn one( {\n");
    const std::string broken = error_of(prepare_app_runtime(project_runtime(project, config_of("static", "index.html"))));
    EXPECT_EQ(broken.rfind("Runtime error: Compilation error: " + main + ":1:", 0), 0u) << broken;

    project.write("main.qv", "throw \"at start\"\n");
    const std::string thrown = error_of(prepare_app_runtime(project_runtime(project, config_of("static", "index.html"))));
    // The first "Runtime error: " is the kind of the start-up failure, the same as for the compile
    // error above; the second belongs to the script's own exception.
    EXPECT_EQ(thrown.rfind("Runtime error: Runtime error: ", 0), 0u) << thrown;
    EXPECT_NE(thrown.find("at start"), std::string::npos) << thrown;

    // Built-in pages cannot be copied out and run. The main script and the server script are
    // refused with different messages, so each gets a source of its own.
    AppRuntime built_in = prepare_app_runtime(
        packaged_runtime(Packed::BuiltIn, {{"main.qv", "let x = 1\n"}, {"index.html", ""}},
                         config_of("static", "index.html")));
    EXPECT_EQ(error_of(built_in), "Configuration error: the built-in setup page does not support app.main");
    AppRuntime built_in_server = prepare_app_runtime(packaged_runtime(
        Packed::BuiltIn, {{"server.qv", "let x = 1\n"}}, config_of("static", "index.html")));
    EXPECT_EQ(error_of(built_in_server), "Configuration error: The embedded setup page does not support server mode");

    // The script left from the step above throws at start and would hide the error wanted here.
    // With it gone, the missing entry page is what fails.
    fs::remove(project.path / "main.qv");
    EXPECT_EQ(error_of(prepare_app_runtime(project_runtime(project, config_of("static", "missing.html")))),
              "Configuration error: entry resource does not exist: missing.html");
}

}  // namespace
}  // namespace qv
