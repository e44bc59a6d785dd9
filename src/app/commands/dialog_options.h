// What the page asks of a native dialog, checked before any dialog opens:
// the file dialogs' title, start and filters, the message dialogs' title and
// kind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_args.h"

namespace qv {

struct FileDialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without a dot: "txt"
};

struct FileDialogOptions {
    std::string title;  // used when not blank
    std::string default_path;
    std::vector<FileDialogFilter> filters;
};

// Argument `options`, filters checked in order.
Result<FileDialogOptions> decode_file_dialog_options(const CommandArgs& args);

// Where a dialog starts for a non-blank `default_path`: the folder itself, or
// its parent with the last component proposed as the name.
struct DialogStart {
    std::optional<std::string> folder;
    std::optional<std::string> file_name;
};
DialogStart dialog_start(std::string_view default_path, const std::function<bool(const std::string&)>& is_folder);

// A case-insensitive glob for an extension: "txt" -> "*.[tT][xX][tT]".
std::string extension_pattern(std::string_view extension);

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
    std::string title;
    std::string kind;
};

Result<MessageDialogOptions> decode_message_dialog_options(const CommandArgs& args);
Result<MessageKind> parse_message_kind(std::string_view kind, MessageKind fallback);
// The title unchanged when it is not blank, else `fallback`.
std::string title_or_default(std::string_view title, std::string_view fallback);

}  // namespace qv
