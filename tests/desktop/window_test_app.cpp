// The main window with a few static pages, driven line by line on standard
// input by window_test.py: each command prints one answer line.
//   eval "BODY"        run BODY (a JSON string) as an async function in the page: "ok JSON" or "err TEXT"
//   event NAME JSON    send a page event from another thread: "sent"
//   policy MODE        hide | exit | intercept | allow-next: "policy"
//   close              a close request as the window manager sends it: "state ..."
//   state              "state visible V decorated D ephemeral E uri URI"
//   snapshot PATH      "snapshot COLOURS" (distinct colours of the visible page)
//   external           "external URL" (the last address given to the system)
//   clipboard          "clipboard TEXT" (the last text the screen tools copied)
//   overlay-script     "overlay-script JSON" (the overlay windows' start-up script as a JSON string)
//   screen X Y         "screen R G B" (the pixel of the screen at X, Y)
// When the window goes away the program prints "closed", ends what the
// stream and process commands still run, and exits.
// Every call passes the access check of the application's own pages first.
// The workspace, stream and process commands are the real ones; every
// other command answers what reached it (unless a mode below says).
// --frameless [ORIGIN]: a transparent window without title bar, with "app"
// storage, whose pages of ORIGIN stay in the window (and are refused by the
// access check).
// --screen-tools: the commands are the screen tools and global shortcuts
// behind the access check, their overlays in windows of their own.
// --commands: the page's calls reach the engine's window, tray, dialog,
// clipboard and notification commands instead of the echo below.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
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
#include "app/commands/clipboard_commands.h"
#include "app/commands/dialog_commands.h"
#include "app/commands/dispatcher.h"
#include "app/commands/notify_commands.h"
#include "app/commands/production_commands.h"
#include "app/commands/screen_commands.h"
#include "app/commands/shortcut_commands.h"
#include "app/commands/tray_commands.h"
#include "app/commands/window_commands.h"
#include "app/shell/access_check.h"
#include "app/shell/clipboard_image.h"
#include "app/shell/gtk_loop.h"
#include "app/shell/invocation_worker.h"
#include "app/shell/main_thread.h"
#include "app/shell/main_window.h"
#include "app/shell/overlay_windows.h"
#include "app/shell/protocol_handler.h"
#include "app/system/x11_shortcuts.h"
#include "platform/x11/x11_screen.h"
#include "stdin_lines.h"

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
    path = path.substr(0, path.find('#'));
    if (path == qv::kOverlayPagePath) return qv::html_ok_response(qv::screen_overlay_page_html());
    if (path.empty()) path = "index.html";
    const auto found = kPages.find(path);
    if (found == kPages.end()) return qv::resource_error_response(404, "Resource `" + path + "` does not exist");
    return qv::resource_response(path, found->second);
}

// Every command answers what reached it; "clipboard_clear" is refused, and
// "clipboard_write_text" with its own text.
void answer_command(std::string_view name, const boost::json::value& args, std::string_view label,
                    std::string_view frame_url, const qv::CommandResponder& responder) {
    if (name == "clipboard_clear") return responder.fail_with("refused " + std::string(name));
    if (name == "clipboard_write_text" && args.is_object() && args.as_object().contains("text") &&
        args.at("text").is_string())
        return responder.fail_with(std::string(args.at("text").as_string()));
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
    qv::AppState app;
    qv::ProductionState production;
    qv::CommandDispatcher dispatcher;
    std::shared_ptr<qv::BackgroundCommands> background;
    qv::MainThreadExecutor* executor = nullptr;
    std::mutex external_mutex;
    std::string external;   // under external_mutex
    std::string clipboard;  // under external_mutex
};

// The screen tools and shortcuts as the engine serves them: the access
// check first, then the dispatcher. Event subscriptions get an id and
// nothing more (page events reach every listener of the window).
struct ScreenTools {
    qv::CommandAccessTable table = qv::build_command_access_table(std::nullopt);
    qv::CommandDispatcher dispatcher;
    qv::ScreenState screen;
    qv::ShortcutState shortcuts;
    std::unique_ptr<qv::ShortcutFacility> facility;
    std::unique_ptr<qv::OverlayWindows> overlays;
    std::atomic<int> listeners{0};

    void answer(std::string_view name, const boost::json::value& args, std::string_view label,
                std::string_view frame_url, const qv::CommandResponder& responder) {
        if (auto allowed = qv::check_command_access(table, name, label, frame_url); !allowed)
            return responder.fail_with(allowed.error());
        if (name == "plugin:event|listen") return responder.succeed(std::to_string(++listeners));
        if (name == "plugin:event|unlisten") return responder.succeed("null");
        if (!dispatcher.invoke(name, args, label, responder)) responder.fail_with("no command " + std::string(name));
    }
};

void add_screen_tools(ScreenTools& tools, Harness& h, qv::MainThreadExecutor& executor, qv::InvocationWorker& worker) {
    auto commands = [&tools](std::string_view name, const boost::json::value& args, std::string_view label,
                             std::string_view url, const qv::CommandResponder& responder) {
        tools.answer(name, args, label, url, responder);
    };
    tools.overlays = std::make_unique<qv::OverlayWindows>(executor, worker, commands,
                                                          [&h] { return h.window ? h.window->context() : nullptr; });
    qv::ScreenToolsContext context;
    context.overlays = tools.overlays.get();
    context.write_clipboard_text = [&h](const std::string& text) -> qv::Result<void> {
        std::lock_guard lock(h.external_mutex);
        h.clipboard = text;
        return {};
    };
    context.write_clipboard_image = [&executor](const qv::MonitorImage& image) {
        return qv::write_clipboard_image(executor, image);
    };
    qv::register_screen_commands(tools.dispatcher, tools.screen, std::move(context));
    tools.facility = qv::x11_shortcut_facility(tools.shortcuts, *h.window);
    qv::register_shortcut_commands(tools.dispatcher, tools.shortcuts, *tools.facility);
}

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
    } else if (command == "overlay-script") {
        print("overlay-script " + boost::json::serialize(boost::json::string(qv::screen_overlay_startup_script())));
    } else if (command == "screen") {
        std::istringstream where(rest);
        qv::X11Monitor spot;
        where >> spot.x >> spot.y;
        spot.width = spot.height = 1;
        std::string error;
        qv::X11Image image;
        auto screen = qv::X11Screen::open(error);
        if (!screen || !screen->capture(spot, image, error)) return print("err " + error);
        print("screen " + std::to_string(image.rgba[0]) + " " + std::to_string(image.rgba[1]) + " " +
              std::to_string(image.rgba[2]));
    } else if (command == "clipboard") {
        std::lock_guard lock(h.external_mutex);
        print("clipboard " + h.clipboard);
    } else {
        print("err unknown command " + command);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::cout.setf(std::ios::unitbuf);
    const bool frameless = argc > 1 && std::string_view(argv[1]) == "--frameless";
    const bool screen_tools = argc > 1 && std::string_view(argv[1]) == "--screen-tools";
    const bool engine_commands = argc > 1 && std::string_view(argv[1]) == "--commands";
    const std::string extra_origin = frameless && argc > 2 ? argv[2] : "";
    if (argc > 1) argc = 1;  // not one of GTK's options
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
        if (!extra_origin.empty()) options.extra_origins.push_back(extra_origin);
    }
    options.entry_url = "qv://app/";
    options.resources = serve;
    // As in the engine, the states live as long as the process: a session
    // may still wait on its thread when the window has gone.
    ScreenTools& tools = *new ScreenTools;
    const qv::CommandAccessTable local_pages = qv::build_command_access_table(std::nullopt);
    options.commands = [&h, &local_pages](std::string_view name, const boost::json::value& args,
                                          std::string_view label, std::string_view frame_url,
                                          const qv::CommandResponder& responder) {
        if (auto allowed = qv::check_command_access(local_pages, name, label, frame_url); !allowed)
            return responder.fail_with(allowed.error());
        const bool real = name.starts_with("http_stream_") || name.starts_with("process_") ||
                          name.starts_with("workspace_");
        if (!real || !h.dispatcher.invoke(name, args, label, responder))
            answer_command(name, args, label, frame_url, responder);
    };
    if (screen_tools)
        options.commands = [&tools](std::string_view name, const boost::json::value& args, std::string_view label,
                                    std::string_view url, const qv::CommandResponder& responder) {
            tools.answer(name, args, label, url, responder);
        };
    options.api = &h.api;
    if (engine_commands) {
        if (auto runtime = qv::lock_app_state(h.app)) (*runtime)->config.app.title = "QV Control Test";
        qv::WindowCommandContext context{&executor, &h.api, &h.app, [&h] { return h.window.get(); },
                                         [] { qv::quit_main_loop(); }};
        qv::register_window_commands(h.dispatcher, context);
        qv::register_tray_commands(h.dispatcher, context);
        qv::register_dialog_commands(h.dispatcher, context);
        qv::register_clipboard_commands(h.dispatcher, context);
        qv::register_notify_commands(h.dispatcher, context);
        options.enable_default_tray = qv::default_tray_enabler(context);
        options.commands = [&h](std::string_view name, const boost::json::value& args, std::string_view label,
                                std::string_view, const qv::CommandResponder& responder) {
            if (!h.dispatcher.invoke(name, args, label, responder)) responder.fail_with("no command " + std::string(name));
        };
    }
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
    if (screen_tools) add_screen_tools(tools, h, executor, worker);
    const qv::AppDataName data_name = []() -> qv::Result<std::string> { return std::string("com.example.window-test"); };
    qv::register_production_commands(h.dispatcher, h.production, data_name);
    h.background = qv::register_background_commands(h.dispatcher, h.production, *h.window, data_name);
    const qv::test::StdinLines input([&h](const std::string& line) {
        if (h.window->window() || line == "state") run_line(h, line);
    });
    print("ready");
    qv::run_main_loop();
    h.background->exit_cleanup();
    executor.close();
    worker.stop();
    tools.overlays.reset();
    tools.facility.reset();
    h.window.reset();
    return 0;
}
