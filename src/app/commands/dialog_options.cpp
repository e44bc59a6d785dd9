/*
 * Turns the page's `options` argument into typed records for the native dialogs and works out the
 * values derived from them, such as a start folder or a filter pattern. Decoding stops at the
 * first field of the wrong shape and returns its error. No widget is touched here, and the one
 * look at the disk goes through a predicate the caller supplies.
 */
#include "app/commands/dialog_options.h"

#include <filesystem>

#include "app/commands/option_fields.h"
#include "lang/white_space.h"

namespace qv {

namespace {

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// One item that is not a string fails the whole list. An empty list decodes, and is refused later
// by check_filter.
Result<std::vector<std::string>> decode_extensions(const CommandArgs& args, const OptionFields& filter) {
    auto list = filter.list("extensions");
    if (!list) return fail(std::move(list).error());
    std::vector<std::string> extensions;
    for (const boost::json::value& item : *list.value()) {
        if (!item.is_string()) return fail(OptionFields::wrong_type(args, "options", item, "a string"));
        extensions.emplace_back(item.get_string());
    }
    return extensions;
}

Result<FileDialogFilter> decode_filter(const CommandArgs& args, const boost::json::value& value) {
    auto fields = OptionFields::of(args, "options", value);
    if (!fields) return fail(std::move(fields).error());
    auto name = fields->required_text("name");
    if (!name) return fail(std::move(name).error());
    auto extensions = decode_extensions(args, fields.value());
    if (!extensions) return fail(std::move(extensions).error());
    return FileDialogFilter{std::move(name.value()), std::move(extensions.value())};
}

// Extensions come without a dot, since extension_pattern adds "*." itself: "txt" passes, while
// ".txt" and "tar.gz" are refused.
Result<void> check_filter(const FileDialogFilter& filter) {
    if (blank(filter.name)) return fail("File filter name cannot be empty");
    if (filter.extensions.empty())
        return fail("File filter `" + filter.name + "` requires at least one extension");
    for (const std::string& extension : filter.extensions)
        if (blank(extension) || extension.find('.') != std::string::npos)
            return fail("File filter `" + filter.name + "` contains an invalid extension");
    return {};
}

}  // namespace

Result<FileDialogOptions> decode_file_dialog_options(const CommandArgs& args) {
    auto fields = OptionFields::argument(args, "options");
    if (!fields) return fail(std::move(fields).error());
    FileDialogOptions options;
    auto title = fields->text("title");
    if (!title) return fail(std::move(title).error());
    auto default_path = fields->text("default_path");
    if (!default_path) return fail(std::move(default_path).error());
    auto filters = fields->list("filters");
    if (!filters) return fail(std::move(filters).error());
    options.title = std::move(title.value());
    options.default_path = std::move(default_path.value());
    // Decoding keeps the page's order, and a malformed later filter is reported before an empty
    // name in an earlier one.
    for (const boost::json::value& value : *filters.value()) {
        auto filter = decode_filter(args, value);
        if (!filter) return fail(std::move(filter).error());
        options.filters.push_back(std::move(filter.value()));
    }
    // Every filter decoded before any is judged, as a whole record is.
    for (const FileDialogFilter& filter : options.filters)
        if (auto ok = check_filter(filter); !ok) return fail(std::move(ok).error());
    return options;
}

// An existing folder is used whole. Otherwise "/home/u/a.txt" gives folder "/home/u" and name
// "a.txt", "a.txt" gives only a name, and "/tmp/new/" gives folder "/tmp/new" and no name, as
// nothing follows its last slash.
DialogStart dialog_start(std::string_view default_path, const std::function<bool(const std::string&)>& is_folder) {
    const std::string path(default_path);
    if (is_folder(path)) return {path, std::nullopt};
    const std::filesystem::path given(path);
    DialogStart start;
    if (given.has_parent_path() && !given.parent_path().empty()) start.folder = given.parent_path().string();
    if (given.has_filename()) start.file_name = given.filename().string();
    return start;
}

// "Mp4" becomes "*.[mM][pP]4": each letter turns into a pair, and the digit is copied.
std::string extension_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        // Only ASCII letters change case. The bytes of other characters pass through as they are,
        // so multi-byte text stays whole.
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        // The two differ exactly when `c` is an ASCII letter.
        if (lower != upper) {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?') {
            pattern += '[';  // a glob character stands for itself inside brackets
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// The kind stays text here because its fallback depends on the command; parse_message_kind settles
// it later.
Result<MessageDialogOptions> decode_message_dialog_options(const CommandArgs& args) {
    auto fields = OptionFields::argument(args, "options");
    if (!fields) return fail(std::move(fields).error());
    auto title = fields->text("title");
    if (!title) return fail(std::move(title).error());
    auto kind = fields->text("kind");
    if (!kind) return fail(std::move(kind).error());
    return MessageDialogOptions{std::move(title.value()), std::move(kind.value())};
}

// Surrounding white space is ignored but case is not: " error " is accepted, "Error" is refused. A
// blank kind takes the fallback.
Result<MessageKind> parse_message_kind(std::string_view kind, MessageKind fallback) {
    const std::string_view trimmed = trim_white_space(kind);
    if (trimmed.empty()) return fallback;
    if (trimmed == "info") return MessageKind::Info;
    if (trimmed == "warning") return MessageKind::Warning;
    if (trimmed == "error") return MessageKind::Error;
    return fail("Unsupported message kind: " + std::string(trimmed));
}

// Trimming only decides; a title that is used keeps its outer spaces.
std::string title_or_default(std::string_view title, std::string_view fallback) {
    return std::string(blank(title) ? fallback : title);
}

}  // namespace qv
