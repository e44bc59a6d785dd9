/*
 * Turns the setup page's settings into the list of files a new project starts with, working purely
 * in memory. The checks run in a fixed order, mode, name, title, version, entry and window, and
 * the first to fail is the one the user sees. Accepted texts are gathered in Checked, and
 * app_json_text combines them with the numbers and flags of the input. The mode then decides which
 * starter files go with app.json. Writing the files and checking for existing ones is left to the
 * caller.
 */
#include "app/commands/project_plan.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/commands/project_starter.h"
#include "bundle/app_json.h"
#include "bundle/json_pretty.h"
#include "lang/white_space.h"
#include "libs/url/url_parser.h"

namespace qv {

namespace {

// Both kinds count on every platform, so a project name is judged the same wherever it is created.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// More than one path component, or an absolute path, as either platform
// reads the name: separators of both kinds, a leading drive such as "C:",
// and "." or "..", which name folders rather than files.
bool is_path_not_name(std::string_view name) {
    if (name == "." || name == "..") return true;
    // front() needs a name that is not empty, which the caller ensures by passing it through
    // require_non_empty_field first.
    if (is_separator(name.front())) return true;
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
    // "C:x" is refused here as a path. A bare "C:" gets past this function and is turned down by
    // has_invalid_name_character for its colon.
    if (drive && name.size() > 2) return true;
    std::size_t parts = 0;
    std::size_t start = 0;
    // The loop runs one step past the end so that the last part is closed like the others. "a/b"
    // counts two parts and is a path; "a/" and "./a" count one, and the character check then
    // refuses them for the slash.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !is_separator(name[i])) continue;
        const std::string_view part = name.substr(start, i - start);
        if (!part.empty() && part != ".") ++parts;
        start = i + 1;
    }
    return parts > 1;
}

// Characters no file name may hold on either platform: the reserved
// punctuation and the control characters U+0000-U+001F and U+007F-U+009F.
bool has_invalid_name_character(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (std::string_view("\"*/:<>?\\|").find(name[i]) != std::string_view::npos) return true;
        if (byte < 0x20 || byte == 0x7f) return true;
        // U+0080-U+009F are C2 80 to C2 9F in UTF-8.
        if (byte == 0xc2 && i + 1 < name.size()) {
            // The second byte decides: C2 85 is a control character, while C2 A0, the no-break
            // space, is let through. Other multi-byte characters pass because their bytes match
            // none of the tests.
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

DesktopError config(std::string text) { return DesktopError::config(std::move(text)); }

// Gives JSON null, so that members the setup page does not ask for still appear in app.json for
// the user to fill in.
boost::json::value optional_text() { return nullptr; }

boost::json::array texts(std::initializer_list<std::string_view> items) {
    boost::json::array list;
    for (std::string_view item : items) list.emplace_back(item);
    return list;
}

// The texts after trimming and checking. app.json must take its texts from here, since those in
// CreateProjectInput are still as the page sent them.
struct Checked {
    std::string name, title, version, mode, entry;
};

// A boost::json::object keeps its members in insertion order, so the order of the assignments
// below is the order app.json is built in.
std::string app_json_text(const Checked& c, const CreateProjectInput& input, boost::json::array resources) {
    boost::json::object app;
    app["id"] = default_app_id(c.name);
    app["name"] = c.name;
    app["title"] = c.title;
    app["version"] = c.version;
    app["description"] = optional_text();
    app["copyright"] = optional_text();
    app["mode"] = c.mode;
    app["entry"] = c.entry;
    app["icon"] = optional_text();
    app["storage"] = "app";
    app["file_associations"] = boost::json::array();
    app["main"] = "main.qv";
    boost::json::object window;
    window["width"] = input.width;
    window["height"] = input.height;
    window["resizable"] = input.resizable;
    window["fullscreen"] = input.fullscreen;
    window["hide_titlebar"] = input.hide_titlebar;
    window["transparent"] = input.transparent;
    window["always_on_top"] = input.always_on_top;
    boost::json::object dev;
    dev["watch"] = input.watch;
    // Fixed here, as CreateProjectInput has no member for it.
    dev["delay"] = 500;
    dev["devtools"] = input.devtools;
    dev["console"] = input.console;
    boost::json::object config;
    config["app"] = std::move(app);
    config["window"] = std::move(window);
    config["dev"] = std::move(dev);
    config["resources"] = std::move(resources);
    config["exclude"] = boost::json::array();
    return json_pretty_text(config);
}

}  // namespace

// The label opens the message, as in "Window title cannot be empty". Text made up only of white
// space counts as empty.
Result<std::string> require_non_empty_field(std::string_view text, std::string_view label) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return fail(std::string(label) + " cannot be empty");
    return std::string(trimmed);
}

Result<std::string> validate_entry_url(std::string_view entry, std::string_view fallback, std::string_view mode_word) {
    std::string_view chosen = trim_white_space(entry);
    // A blank entry is replaced before parsing, so the fallback has to pass the same checks as a
    // typed address.
    if (chosen.empty()) chosen = fallback;
    auto url = url_parse(chosen);
    if (!url)
        return fail("Invalid " + std::string(mode_word) + " entry URL: " +
                    std::string(url_parse_error_message(url.error())));
    if (url->scheme != "http" && url->scheme != "https")
        return fail(std::string(mode_word) + " mode entry must begin with http:// or https://");
    // Returns the trimmed text and not the parsed form, so app.json shows the address as the user
    // typed it.
    return std::string(chosen);
}

Result<std::vector<ProjectFile>, DesktopError> plan_project_files(const CreateProjectInput& input) {
    Checked c;
    c.mode = std::string(trim_white_space(input.mode));
    // The comparison is exact after trimming, so "Static" is refused. Later branches rely on the
    // mode being one of these three.
    if (c.mode != "static" && c.mode != "server" && c.mode != "remote")
        return fail(config("Run mode must be static, server, or remote; received: " + c.mode));

    auto name = require_non_empty_field(input.app_name, "Application name");
    if (!name) return fail(config(name.error()));
    c.name = std::move(name).value();
    // Tested before the single characters, so that "a/b" is reported as a path and not as a bad
    // character.
    if (is_path_not_name(c.name))
        return fail(config("Application name must be a file name and cannot contain a path: " + c.name));
    if (has_invalid_name_character(c.name))
        return fail(config("Application name contains characters that are invalid in Windows file names: " + c.name));

    auto title = require_non_empty_field(input.title, "Window title");
    if (!title) return fail(config(title.error()));
    c.title = std::move(title).value();
    auto version = require_non_empty_field(input.version, "Application version");
    if (!version) return fail(config(version.error()));
    c.version = std::move(version).value();

    // A static project starts from the page written below, so whatever entry the input holds is
    // ignored without an error.
    if (c.mode == "static") {
        c.entry = "index.html";
    } else {
        const bool server = c.mode == "server";
        auto entry = validate_entry_url(input.entry, server ? kServerEntryDefault : kRemoteEntryPlaceholder, c.mode);
        if (!entry) return fail(config(entry.error()));
        c.entry = std::move(entry).value();
    }

    // Sizes are unsigned, so zero is the one value below the allowed range; no upper limit is set
    // here.
    if (input.width == 0 || input.height == 0) return fail(config("Window width and height must be greater than 0"));
    if (input.transparent && !input.hide_titlebar)
        return fail(config("Transparent windows must hide the system title bar"));

    std::vector<ProjectFile> files;
    // The resource list in app.json and the files added after it are written out separately and
    // must be changed together.
    if (c.mode == "static") {
        files.push_back({"app.json", app_json_text(c, input, texts({"app.json", "index.html", "main.qv"}))});
        files.push_back({"main.qv", std::string(starter_main_script())});
        files.push_back({"index.html", starter_index_page()});
    } else if (c.mode == "server") {
        files.push_back({"app.json", app_json_text(c, input, texts({"app.json", "server.qv", "main.qv", "www/**"}))});
        files.push_back({"main.qv", std::string(starter_main_script())});
        files.push_back({"server.qv", std::string(starter_server_script())});
        files.push_back({"www/main.qv", starter_server_page_script()});
    } else {
        files.push_back({"app.json", app_json_text(c, input, texts({"app.json", "main.qv"}))});
        files.push_back({"main.qv", std::string(starter_main_script())});
    }
    return files;
}

}  // namespace qv
