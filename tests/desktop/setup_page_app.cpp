// The setup page in the main window of a folder without a project, its
// commands served by the project commands, driven line by line on standard
// input by setup_page_test.py:
//   eval "BODY"   run BODY (a JSON string) as an async function in the page: "ok JSON" or "err TEXT"
// The restart starts ENGINE as the new engine; instead of exiting, the
// program then prints "restarting" and ends with status 0.
//   setup_page_app ENGINE
#include <iostream>
#include <string>

#include <boost/json/parse.hpp>

#include "app/commands/dispatcher.h"
#include "app/commands/project_commands.h"
#include "app/setup/setup_app.h"
#include "app/shell/gtk_loop.h"
#include "app/shell/invocation_worker.h"
#include "app/shell/main_thread.h"
#include "app/shell/main_window.h"
#include "bundle/resource_response.h"
#include "stdin_lines.h"

namespace {

void print(const std::string& line) { std::cout << line << std::endl; }

// "eval BODY": the page's answer as one line.
void run_line(qv::MainWindow& window, const std::string& line) {
    if (!line.starts_with("eval ")) return print("err unknown command");
    boost::system::error_code error;
    const boost::json::value body = boost::json::parse(line.substr(5), error);
    if (error || !body.is_string()) return print("err the body is not a JSON string");
    window.evaluate(std::string(body.as_string()), [](bool ok, std::string text) {
        for (char& c : text)
            if (c == '\n') c = ' ';
        print((ok ? "ok " : "err ") + text);
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::cout.setf(std::ios::unitbuf);
    if (argc != 2) return 2;
    const std::filesystem::path engine = argv[1];
    argc = 1;
    if (auto ready = qv::init_gtk_toolkit(argc, argv); !ready) {
        std::cerr << ready.error() << '\n';
        return 2;
    }
    qv::AppState state;
    {
        auto runtime = qv::lock_app_state(state);
        (*runtime)->source = qv::setup_app_source();
        (*runtime)->project_root = std::filesystem::current_path();
        (*runtime)->config = qv::setup_app_json();
        (*runtime)->launch_kind = qv::LaunchKind::BuiltInPage;
    }
    qv::CommandDispatcher dispatcher;
    qv::ProjectRestartHooks hooks;
    hooks.engine_path = [engine] { return std::optional<std::filesystem::path>(engine); };
    hooks.exit_now = [] {
        print("restarting");
        ::_exit(0);
    };
    qv::register_project_commands(dispatcher, state, std::move(hooks));

    qv::MainThreadExecutor executor;
    qv::InvocationWorker worker("qv-test-invoke");
    qv::MainWindowOptions options;
    options.title = "QV Setup Test";
    options.config = qv::setup_app_json();
    options.config.app.storage = "private";
    options.entry_url = "qv://app/" + std::string(qv::kSetupPagePath);
    options.resources = [](std::string_view uri) {
        const std::string path = "qv://app/" + std::string(qv::kSetupPagePath);
        if (uri != path) return qv::resource_error_response(404, "Resource does not exist");
        return qv::resource_response(std::string(qv::kSetupPagePath), std::string(qv::setup_page_html()));
    };
    options.commands = [&dispatcher](std::string_view name, const boost::json::value& args, std::string_view label,
                                     std::string_view, const qv::CommandResponder& responder) {
        if (!dispatcher.invoke(name, args, label, responder)) responder.fail_with("no such command");
    };
    options.closed = [] { qv::quit_main_loop(); };
    auto window = qv::MainWindow::create(std::move(options), executor, worker);
    if (!window) {
        std::cerr << qv::format_app_error(window.error()) << '\n';
        return 2;
    }
    const qv::test::StdinLines input([&window](const std::string& line) { run_line(*window.value(), line); });
    print("ready");
    qv::run_main_loop();
    executor.close();
    worker.stop();
    window.value().reset();
    return 0;
}
