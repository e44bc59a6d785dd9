// libFuzzer target: any text, read as a command's JSON arguments, gives the
// window, tray and dialog commands' records or one refusal with a text; what
// passes keeps the rules the commands rely on. The first line is also read
// as a background colour, a close mode and a resize edge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "app/commands/dialog_options.h"
#include "app/commands/tray_menu.h"
#include "app/commands/window_rules.h"
#include "lang/white_space.h"

namespace {

template <class T>
void check_refusal(const qv::Result<T>& result) {
    if (!result && result.error().empty()) std::abort();
}

void check_menu(const std::vector<qv::TrayMenuItem>& menu) {
    if (!qv::check_tray_menu(menu)) return;
    for (const qv::TrayMenuItem& item : menu) {
        if (item.type == "separator") continue;
        if (!item.type.empty() || qv::trim_white_space(item.id).empty() || qv::trim_white_space(item.text).empty())
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view line = text.substr(0, text.find('\n'));
    if (auto color = qv::parse_background_color(line); color && qv::trim_white_space(line).size() != 7) std::abort();
    check_refusal(qv::parse_close_mode(line));
    check_refusal(qv::parse_resize_edge(line));

    boost::system::error_code error;
    boost::json::parse_options options;
    options.max_depth = 64;
    const boost::json::value args = boost::json::parse(boost::json::string_view(text.data(), text.size()), error, {}, options);
    if (error || !args.is_object()) return 0;
    const qv::CommandArgs tray_args("tray_enable", args);
    auto tray = qv::decode_tray_enable_options(tray_args);
    check_refusal(tray);
    if (tray) check_menu(tray->menu);
    const qv::CommandArgs file_args("dialog_open_file", args);
    auto file = qv::decode_file_dialog_options(file_args);
    check_refusal(file);
    if (file)
        for (const qv::FileDialogFilter& filter : file->filters) {
            if (qv::trim_white_space(filter.name).empty() || filter.extensions.empty()) std::abort();
            for (const std::string& extension : filter.extensions)
                if (extension.find('.') != std::string::npos || qv::extension_pattern(extension).rfind("*.", 0) != 0)
                    std::abort();
        }
    const qv::CommandArgs message_args("dialog_message", args);
    auto message = qv::decode_message_dialog_options(message_args);
    check_refusal(message);
    if (message) check_refusal(qv::parse_message_kind(message->kind, qv::MessageKind::Info));
    return 0;
}
