// The main window with a few static pages, driven line by line on standard
// input by window_test.py: each command prints one answer line.
//   eval "BODY"        run BODY (a JSON string) as an async function in the page: "ok JSON" or "err TEXT"
//   event NAME JSON    send a page event from another thread: "sent"
//   policy MODE        hide | exit | intercept | allow-next: "policy"
//   close              a close request as the window manager sends it: "state ..."
//   state              "state visible V decorated D ephemeral E uri URI"
//   snapshot PATH      "snapshot COLOURS" (distinct colours of the visible page)
//   external           "external URL" (the last address given to the system)
// When the window goes away the program prints "closed", ends what the
// stream and process commands still run, and exits.
// The workspace, stream and process commands are the real ones; every
// other command answers what reached it.
// --frameless: a transparent window without title bar, with "app" storage.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/background_commands.h"
#include "app/commands/dispatcher.h"
#include "app/commands/production_commands.h"
#include "app/shell/gtk_loop.h"
#include "app/shell/invocation_worker.h"
#include "app/shell/main_thread.h"
#include "app/shell/main_window.h"

namespace {

const std::map<std::string, std::string> kPages = {
    {"index.html",
     "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"style.css\">"
     "<title>window test</title></head><body><h1>Window test</h1><p id=\"p\">loaded</p>"
     "<script src=\"app.js\"></script></body></html>"},
    {"style.css", "body { background: #2a6f97; color: #ffd166; font: 24px sans-serif; margin: 40px; }"},
    {"app.js", "window.pageScriptRan = true;"},
};

qv::ResourceResponse serve(std::string_view uri) {
    std::string path(uri);
    const std::string prefix = "qv://app/";
    if (path.rfind(prefix, 0) != 0) return qv::resource_error_response(403, "Invalid resource path");
    path.erase(0, prefix.size());
    if (path.empty()) path = "index.html";
    const auto found = kPages.find(path);
    if (found == kPages.end()) return qv::resource_error_response(404, "Resource `" + path + "` does not exist");
    return qv::resource_response(path, found->second);
}

// Every command answers what reached it; "clipboard_clear" is refused.
void answer_command(std::string_view name, const boost::json::value& args, std::string_view label,
                    std::string_view frame_url, const qv::CommandResponder& responder) {
    if (name == "clipboard_clear") return responder.fail_with("refused " + std::string(name));
    boost::json::object record;
    record["name"] = name;
    record["args"] = args;
    record["label"] = label;
    record["url"] = frame_url;
    responder.succeed(boost::json::serialize(record));
}

struct Harness {
    std::unique_ptr<qv::MainWindow> window;
    qv::ApiState api;
    qv::ProductionState production;
    qv::CommandDispatcher dispatcher;
    std::shared_ptr<qv::BackgroundCommands> background;
    qv::MainThreadExecutor* executor = nullptr;
    std::mutex external_mutex;
    std::string external;  // under external_mutex
    std::string input;     // bytes of an unfinished line
};

void print(const std::string& line) { std::cout << line << std::endl; }

void print_state(Harness& h) {
    GtkWindow* window = h.window->window();
    if (!window) return print("state gone");
    const char* uri = webkit_web_view_get_uri(h.window->view());
    std::ostringstream line;
    line << "state visible " << gtk_widget_get_visible(GTK_WIDGET(window)) << " decorated "
         << gtk_window_get_decorated(window) << " ephemeral " << webkit_web_context_is_ephemeral(h.window->context())
         << " uri " << (uri ? uri : "");
    print(line.str());
}

void set_policy(Harness& h, const std::string& mode) {
    auto guard = qv::lock_api_state(h.api);
    auto& fields = **guard;
    fields.close_mode = mode == "hide" ? qv::CloseMode::Hide : qv::CloseMode::Exit;
    fields.close_intercept = mode == "intercept" || mode == "allow-next";
    fields.close_now = mode == "allow-next";
}

void snapshot(Harness& h, const std::string& path) {
    auto* target = new std::string(path);
    webkit_web_view_get_snapshot(
        h.window->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> path(static_cast<std::string*>(data));
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (!surface) return print("snapshot 0");
            cairo_surface_write_to_png(surface, path->c_str());
            cairo_surface_flush(surface);
            std::set<std::uint32_t> colours;
            const unsigned char* pixels = cairo_image_surface_get_data(surface);
            const int stride = cairo_image_surface_get_stride(surface);
            for (int y = 0; y < cairo_image_surface_get_height(surface); y += 4)
                for (int x = 0; x < cairo_image_surface_get_width(surface); x += 4)
                    colours.insert(*reinterpret_cast<const std::uint32_t*>(pixels + y * stride + x * 4));
            cairo_surface_destroy(surface);
            print("snapshot " + std::to_string(colours.size()));
        },
        target);
}

void run_line(Harness& h, const std::string& line) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "eval") {
        boost::system::error_code error;
        const boost::json::value body = boost::json::parse(rest, error);
        if (error || !body.is_string()) return print("err the body is not a JSON string");
        h.window->evaluate(std::string(body.as_string()), [](bool ok, std::string text) {
            for (char& c : text)
                if (c == '\n') c = ' ';
            print((ok ? "ok " : "err ") + text);
        });
    } else if (command == "event") {
        const auto split = rest.find(' ');
        std::thread([&h, name = rest.substr(0, split), payload = rest.substr(split + 1)] {
            h.window->send("main", name, payload);
            h.window->send("other", name, payload);  // no such window: nothing
        }).join();
        print("sent");
    } else if (command == "policy") {
        set_policy(h, rest);
        print("policy");
    } else if (command == "close") {
        gtk_window_close(h.window->window());
        // The request is handled by the time the queue runs this.
        h.executor->post([&h] { print_state(h); });
    } else if (command == "state") {
        print_state(h);
    } else if (command == "snapshot") {
        snapshot(h, rest);
    } else if (command == "external") {
        std::lock_guard lock(h.external_mutex);
        print("external " + h.external);
    } else {
        print("err unknown command " + command);
    }
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer data) {
    auto& h = *static_cast<Harness*>(data);
    char buffer[4096];
    const ssize_t got = ::read(0, buffer, sizeof buffer);  // what is there, never waiting for more
    if (got <= 0) {
        qv::quit_main_loop();
        return G_SOURCE_REMOVE;
    }
    h.input.append(buffer, static_cast<std::size_t>(got));
    for (auto end = h.input.find('\n'); end != std::string::npos; end = h.input.find('\n')) {
        const std::string line = h.input.substr(0, end);
        h.input.erase(0, end + 1);
        if (h.window->window() || line == "state") run_line(h, line);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    std::cout.setf(std::ios::unitbuf);
    const bool frameless = argc > 1 && std::string_view(argv[1]) == "--frameless";
    if (frameless) argc = 1;  // not one of GTK's options
    if (auto ready = qv::init_gtk_toolkit(argc, argv); !ready) {
        std::cerr << ready.error() << '\n';
        return 2;
    }
    qv::MainThreadExecutor executor;
    qv::InvocationWorker worker("qv-test-invoke");
    Harness h;
    h.executor = &executor;
    qv::MainWindowOptions options;
    options.title = "QV Window Test";
    options.config.app = qv::app_config_default();
    options.config.app.storage = "private";
    options.config.window.width = 640;
    options.config.window.height = 400;
    if (frameless) {
        options.config.window.transparent = true;
        options.config.window.hide_titlebar = true;
        options.config.app.storage = "app";
        options.config.app.id = "com.example.frameless";
        options.config.app.id_generated = false;
    }
    options.entry_url = "qv://app/";
    options.resources = serve;
    options.commands = [&h](std::string_view name, const boost::json::value& args, std::string_view label,
                            std::string_view frame_url, const qv::CommandResponder& responder) {
        const bool real = name.starts_with("http_stream_") || name.starts_with("process_") ||
                          name.starts_with("workspace_");
        if (!real || !h.dispatcher.invoke(name, args, label, responder))
            answer_command(name, args, label, frame_url, responder);
    };
    options.api = &h.api;
    options.open_externally = [&h](const std::string& url) {
        std::lock_guard lock(h.external_mutex);
        h.external = url;
    };
    options.closed = [] {
        print("closed");
        qv::quit_main_loop();
    };
    auto window = qv::MainWindow::create(std::move(options), executor, worker);
    if (!window) {
        std::cerr << qv::format_app_error(window.error()) << '\n';
        return 2;
    }
    h.window = std::move(window.value());
    const qv::AppDataName data_name = []() -> qv::Result<std::string> { return std::string("com.example.window-test"); };
    qv::register_production_commands(h.dispatcher, h.production, data_name);
    h.background = qv::register_background_commands(h.dispatcher, h.production, *h.window, data_name);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_input, &h);
    print("ready");
    qv::run_main_loop();
    h.background->exit_cleanup();
    g_io_channel_unref(input);
    executor.close();
    worker.stop();
    h.window.reset();
    return 0;
}
