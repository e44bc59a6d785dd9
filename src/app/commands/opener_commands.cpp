/*
 * Opens web addresses and paths with the desktop's default programs and shows files in the file
 * manager. Each of the three functions first checks the desktop permission and that its text is
 * not empty, then applies its own test before handing the text to the system.
 * register_opener_commands wraps them as commands that read one text argument and answer null or
 * the failure.
 */
#include "app/commands/opener_commands.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/system/system_open.h"
#include "libs/url/url_parser.h"
#include "platform/os_error.h"

namespace qv {

namespace {

// What the URL parser ignores at either end: C0 controls and the space.
std::string_view without_c0_or_space_ends(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // The result is a view into the caller's text. The casts above keep UTF-8 text whole: where
    // char is signed, the byte 0xC3 would compare as -61 and be cut off as a blank.
    return text;
}

// Turns success without a value into the JSON text null, the form a command's answer takes.
Result<std::string> null_answer(Result<void> done) {
    if (!done) return fail(std::move(done).error());
    return std::string("null");
}

}  // namespace

Result<void> app_open_url(const std::string& url) {
    if (auto ok = require_desktop_permission(); !ok) return ok;
    if (auto text = require_non_empty_text(url, "URL"); !text) return fail(std::move(text).error());
    auto parsed = url_parse(url);
    if (!parsed) return fail("Parse URL failed: " + std::string(url_parse_error_message(parsed.error())));
    // Other schemes, such as file or mailto, parse well but are refused here, before any handler
    // is started.
    if (parsed.value().scheme != "http" && parsed.value().scheme != "https")
        return fail("URL must start with http:// or https://");
    // The page's own text, but without the blanks around it that the parser
    // ignored: GIO refuses a URI that starts with one.
    auto opened = open_uri_with_default_handler(std::string(without_c0_or_space_ends(url)));
    if (!opened) return fail("Open URL failed: " + opened.error());
    return {};
}

Result<void> app_open_path(const std::string& path) {
    if (auto ok = require_desktop_permission(); !ok) return ok;
    if (auto text = require_non_empty_text(path, "Path"); !text) return fail(std::move(text).error());
    // Asked before the default handler is involved, so a refused path starts nothing.
    if (path_runs_program(path)) return fail(std::string(kOpenPathRunsProgram));
    auto opened = open_path_with_default_handler(path);
    if (!opened) return fail("Open path failed: " + opened.error());
    return {};
}

Result<void> app_reveal_path(const std::string& path) {
    if (auto ok = require_desktop_permission(); !ok) return ok;
    if (auto text = require_non_empty_text(path, "Path"); !text) return fail(std::move(text).error());
    // Made absolute first, so that the existence check and the file manager are given the same
    // path.
    auto absolute = absolute_path_text(path);
    if (!absolute) return fail("Reveal path failed: " + absolute.error());
    struct stat info {};
    // lstat does not follow a symbolic link, so a link whose target is gone can still be revealed.
    // A missing path fails here with the system's reason.
    if (::lstat(absolute.value().c_str(), &info) != 0) return fail("Reveal path failed: " + os_error_text(errno));
    auto shown = reveal_in_file_manager(absolute.value());
    if (!shown) return fail("Reveal path failed: " + shown.error());
    return {};
}

void register_opener_commands(CommandDispatcher& dispatcher) {
    using Body = Result<void> (*)(const std::string&);
    // The views point at string literals, so a copy of a Command stays valid after the loop.
    struct Command {
        std::string_view name;
        std::string_view key;
        Body body;
    };
    for (const Command command : {Command{"app_open_url", "url", app_open_url},
                                  Command{"app_open_path", "path", app_open_path},
                                  Command{"app_reveal_path", "path", app_reveal_path}})
        dispatcher.set_handler(command.name, immediate([command](const CommandCall& call) -> Result<std::string> {
                                   // A missing or mistyped argument fails here, before the
                                   // permission check in the body.
                                   auto text = call.args.text(command.key);
                                   if (!text) return fail(std::move(text).error());
                                   return null_answer(command.body(text.value()));
                               }));
}

}  // namespace qv
