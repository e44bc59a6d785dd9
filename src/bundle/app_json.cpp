/*
 * Turns configuration text into a checked `AppJson` in three steps: the section reader builds the
 * records, `normalize` trims, lowers case and fills defaults, and the validator judges the result.
 * The order matters, because the validator compares modes, storage names and paths in their
 * normalised form. The default functions here also serve the section reader, so a field left out
 * and a field left blank end with the same value.
 */
#include "bundle/app_json.h"

#include <algorithm>
#include <cerrno>

#include "bundle/app_json_rules.h"
#include "bundle/app_json_sections.h"
#include "lang/file_read.h"
#include "lang/utf8_valid.h"
#include "lang/white_space.h"

namespace qv {

namespace {

// Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters stay as they are.
void lower_ascii(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string with_forward_slashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Trimmed; the default when nothing is left.
void trim_or_default(std::string& field, std::string (*default_of)()) {
    // The view points into `field`, so a new string is built before the assignment replaces the
    // old text.
    const std::string_view trimmed = trim_white_space(field);
    field = trimmed.empty() ? default_of() : std::string(trimmed);
}

// Trimmed; absent when nothing is left.
void trim_optional(std::optional<std::string>& field, bool forward_slashes = false) {
    if (!field) return;
    const std::string_view trimmed = trim_white_space(*field);
    if (trimmed.empty()) {
        field.reset();
        return;
    }
    *field = forward_slashes ? with_forward_slashes(trimmed) : std::string(trimmed);
}

// Extensions such as ".TXT" and "txt" become one "txt" here. Duplicates inside one entry are
// merged silently, while the same extension in two entries is left for the validator to refuse.
void normalize_association(FileAssociationConfig& entry) {
    trim_optional(entry.icon, true);
    trim_optional(entry.description);
    trim_optional(entry.context_menu);
    for (std::string& extension : entry.extensions) {
        // Space goes first, then every leading dot: " ..Tar" becomes "tar". A text of dots alone
        // ends empty and is refused later by `valid_extension`.
        std::string_view text = trim_white_space(extension);
        while (!text.empty() && text.front() == '.') text.remove_prefix(1);
        extension = std::string(text);
        lower_ascii(extension);
    }
    // `unique` drops only equal neighbours, so the list must be sorted first.
    std::sort(entry.extensions.begin(), entry.extensions.end());
    entry.extensions.erase(std::unique(entry.extensions.begin(), entry.extensions.end()), entry.extensions.end());
}

// A mode that is not known also gets "index.html"; the validator then refuses the mode itself.
std::string default_entry_for(std::string_view mode) {
    if (mode == "server") return std::string(kServerEntryDefault);
    if (mode == "remote") return std::string(kRemoteEntryPlaceholder);
    return "index.html";
}

// The steps depend on each other: the name is settled before an id is made from it, and the mode
// is in lower case before it picks the default entry and decides how the entry is cleaned.
void normalize(AppJson& config) {
    AppInfo& app = config.app;
    trim_or_default(app.name, default_app_name);
    app.id = std::string(trim_white_space(app.id));
    lower_ascii(app.id);
    // A generated id is made again from the current name, so it cannot lag behind a name that was
    // trimmed or defaulted.
    if (app.id.empty() || app.id_generated) {
        app.id = default_app_id(app.name);
        app.id_generated = true;
    }
    trim_or_default(app.title, default_app_title);
    trim_or_default(app.version, default_app_version);
    trim_or_default(app.mode, default_app_mode);
    trim_or_default(app.storage, default_app_storage);
    trim_optional(app.description);
    trim_optional(app.copyright);
    for (FileAssociationConfig& entry : app.file_associations) normalize_association(entry);
    lower_ascii(app.mode);
    lower_ascii(app.storage);
    const std::string_view entry = trim_white_space(app.entry);
    if (entry.empty())
        app.entry = default_entry_for(app.mode);
    else
        app.entry = app.mode == "static" ? with_forward_slashes(entry) : std::string(entry);
    trim_optional(app.icon, true);
    if (app.main.kind == AppMain::Kind::Script) {
        const std::string_view path = trim_white_space(app.main.path);
        if (path.empty())
            app.main = AppMain{AppMain::Kind::Disabled, {}};
        else
            app.main.path = with_forward_slashes(path);
    }
    if (config.window.width == 0) config.window.width = 800;
    if (config.window.height == 0) config.window.height = 500;
    // A blank item becomes an empty string and stays in the list, so that validation reports it
    // instead of it vanishing.
    for (auto* list : {&config.resources, &config.exclude})
        for (std::string& item : *list) item = with_forward_slashes(trim_white_space(item));
}

}  // namespace

std::string default_app_name() { return "QVApp"; }
std::string default_app_title() { return "QV Desktop Application"; }
std::string default_app_version() { return "1.0.0"; }
std::string default_app_mode() { return "static"; }
std::string default_app_storage() { return "app"; }

// A separator is only noted when met and written before the next letter or digit, so none can
// lead, trail or double: "--Foo  Bar!" gives "foo_bar" and the id "dev.qv.foo_bar".
std::string default_app_id(std::string_view name) {
    std::string slug;
    bool separator = false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit) {
            // Every byte of a character outside ASCII lands here too: a run
            // of them is still one separator.
            separator = !slug.empty();
            continue;
        }
        if (separator) slug += '_';
        separator = false;
        slug += letter && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // A name without any ASCII letter or digit still needs a second part after the prefix.
    if (slug.empty()) slug = "app";
    return std::string(kAppIdPrefix) + "." + slug;
}

AppInfo app_config_default() {
    AppInfo app;
    app.name = default_app_name();
    app.id = default_app_id(app.name);
    app.id_generated = true;
    app.title = default_app_title();
    app.version = default_app_version();
    app.mode = default_app_mode();
    app.entry = "index.html";
    app.storage = default_app_storage();
    return app;
}

AppJson app_config_clone(const AppJson& config) { return config; }

Result<AppJson, DesktopError> parse_app_json(std::string_view text) {
    StrictJsonReader reader(text);
    auto read = read_app_json_sections(reader);
    if (!read) return fail(DesktopError::json(std::move(read).error()));
    AppJson config = std::move(read.value());
    // Must come before validation, which would refuse a mode written "Static" or an entry left
    // out.
    normalize(config);
    if (auto valid = validate_app_json(config); !valid) return fail(std::move(valid).error());
    return config;
}

Result<AppJson, DesktopError> read_app_json_file(const std::filesystem::path& path) {
    std::string text;
    int error = 0;
    if (!read_file_bytes(path.string(), text, error, kMaxSourceBytes, kMaxStreamSourceBytes))
        return fail(DesktopError::io(error));
    if (!utf8_is_valid(text)) return fail(DesktopError::io_text("stream did not contain valid UTF-8"));
    return parse_app_json(text);
}

}  // namespace qv
