/*
 * Checks a normalised configuration field by field and gives back the first refusal as a Config
 * error. The path rules share one routine, `check_relative`, which is driven by a table of words,
 * so that fields and resource patterns obey the same tests with different texts. Paths are judged
 * by `parse_windows_path` and URLs by the URL parser, not by searching the raw text.
 * `validate_app_json` sets the order, and some checks rely on earlier ones having passed.
 */
#include "bundle/app_json_rules.h"

#include <set>

#include "bundle/windows_path.h"
#include "lang/white_space.h"
#include "libs/url/url_parser.h"

namespace qv {

namespace {

std::string fill(std::string_view label, std::string_view message) { return std::string(label) + std::string(message); }
std::string fill(std::string_view label, std::string_view message, std::string_view value) {
    return std::string(label) + std::string(message) + std::string(value);
}

Unexpected<DesktopError> config_error(std::string text) { return fail(DesktopError::config(std::move(text))); }

// The words of one family of path refusals.
struct PathWords {
    const char* empty;
    const char* null_byte;  // ends in ": " when the value follows
    bool null_shows_value;
    const char* absolute;
    // For a path that has a prefix or a root but does not count as absolute.
    const char* root;
    const char* parent;
};

constexpr PathWords kFieldWords = {" cannot be empty", " contains a null byte", false, " must be a relative path: ",
                                   " cannot use a root path: ", " cannot contain ..: "};
constexpr PathWords kPatternWords = {" cannot contain an empty path", " contains an invalid null byte: ", true,
                                     " cannot use an absolute path: ", " cannot contain a root path: ",
                                     " cannot contain a .. path: "};

// The order decides which text a bad value gets: empty, null byte, absolute, prefix or root, then
// parent. An absolute path is therefore reported as such and never reaches the root test.
Result<void, DesktopError> check_relative(std::string_view value, std::string_view label, const PathWords& words) {
    // The trim serves this test only; the path is parsed with the value as it was given.
    if (trim_white_space(value).empty()) return config_error(fill(label, words.empty));
    if (value.find('\0') != std::string_view::npos)
        return config_error(words.null_shows_value ? fill(label, words.null_byte, value) : fill(label, words.null_byte));
    const WindowsPath path = parse_windows_path(value);
    if (path.absolute()) return config_error(fill(label, words.absolute, value));
    for (const WindowsPathComponent& c : path.components)
        if (c.kind == PathComponentKind::Prefix || c.kind == PathComponentKind::Root)
            return config_error(fill(label, words.root, value));
    // A parent component is refused wherever it stands in the path, not only at the front.
    for (const WindowsPathComponent& c : path.components)
        if (c.kind == PathComponentKind::ParentDir) return config_error(fill(label, words.parent, value));
    return {};
}

// The code point at `i` of UTF-8 text (a stray byte reads as itself).
char32_t code_point_at(std::string_view text, std::size_t& i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the length: 0xC2 shifted right by 5 is 6, so two bytes.
    // A continuation byte or another unfit lead counts as one.
    const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is also taken byte by byte, which keeps the reads
    // below inside the text and moves `i` on each call.
    if (length == 1 || i + length > text.size()) {
        ++i;
        return b;
    }
    // The lead byte gives its low bits and each following byte six more: C2 85 gives 2, then 2 *
    // 64 + 5 = 133, which is a C1 control.
    char32_t cp = length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    return cp;
}

// A control character (C0, DEL, C1) or one that file names may not hold.
bool has_file_name_fault(std::string_view name) {
    // Code points are tested instead of bytes because the values 128 to 159 also occur inside
    // ordinary letters: U+00C0 is stored as C3 80, and a byte test would refuse it for the 80.
    for (std::size_t i = 0; i < name.size();) {
        const char32_t c = code_point_at(name, i);
        if (c <= 31 || (c >= 127 && c <= 159)) return true;
        switch (c) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
            default: break;
        }
    }
    return false;
}

// A name with a separator between two parts, such as "a/b", parses into two components and fails
// the count.
bool is_single_plain_name(std::string_view name) {
    const WindowsPath path = parse_windows_path(name);
    return path.components.size() == 1 && !path.absolute();
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Walks the segments between dots: "dev.qv.my_app" is checked as "dev", "qv" and "my_app". The
// underscore passes because it stands inside its segment; "_app" would fail on its first
// character.
Result<void, DesktopError> validate_app_id(std::string_view id) {
    const std::string_view kShape =
        "app.id must be a reverse-domain identifier of at most 255 bytes with at least two segments";
    // Asking for one dot is enough to ensure two segments, since the loop refuses empty ones.
    if (id.size() > 255 || id.find('.') == std::string_view::npos) return config_error(std::string(kShape));
    std::size_t start = 0;
    while (true) {
        // For the last segment `find` gives npos, and the minimum turns that into the end of the
        // text.
        const std::size_t end = std::min(id.find('.', start), id.size());
        const std::string_view segment = id.substr(start, end - start);
        // The emptiness test must stay first, because `front` and `back` need at least one
        // character.
        bool valid = !segment.empty() && is_ascii_alnum(segment.front()) && is_ascii_alnum(segment.back());
        for (const char c : segment) valid = valid && (is_ascii_alnum(c) || c == '_' || c == '-');
        if (!valid)
            return config_error("app.id contains invalid segment `" + std::string(segment) +
                                "`; only letters, digits, _, and - are allowed, and segments must begin and end "
                                "with a letter or digit");
        if (end == id.size()) return {};
        // After a final dot, as in "a.", this equals the size; `substr` allows that and gives an
        // empty segment, which is refused.
        start = end + 1;
    }
}

// Treats every mode other than static as one with a URL, so the mode itself has to be checked
// before this is called.
Result<void, DesktopError> validate_entry(const AppInfo& app) {
    if (app.mode == "static") return validate_relative_path_field(app.entry, "app.entry");
    auto url = url_parse(app.entry);
    if (!url)
        return config_error("Invalid " + app.mode + " entry URL: " + std::string(url_parse_error_message(url.error())));
    // A well-formed URL of another scheme, such as ftp, parses without error and is stopped only
    // here.
    if (url->scheme != "http" && url->scheme != "https")
        return config_error(app.mode + " mode entry point must begin with http:// or https://");
    return {};
}

// An absent text passes.
Result<void, DesktopError> no_null_byte(const std::optional<std::string>& text, std::string_view label) {
    if (text && text->find('\0') != std::string::npos) return config_error(fill(label, " contains a null byte"));
    return {};
}

// The path rules run first, so an icon that is both absolute and of the wrong type is reported as
// absolute.
Result<void, DesktopError> validate_icon(std::string_view icon, std::string_view label) {
    if (auto ok = validate_relative_path_field(icon, label); !ok) return ok;
    return require_ico_extension(icon, label);
}

// Expects the normalised form without its leading dot. A compound extension such as "tar.gz" is
// refused for its inner dot.
bool valid_extension(std::string_view extension) {
    if (extension.empty() || extension.size() > 32) return false;
    for (const char c : extension)
        if (!is_ascii_alnum(c)) return false;
    return true;
}

Result<void, DesktopError> validate_associations(const std::vector<FileAssociationConfig>& entries) {
    // Shared by all entries, so an extension claimed by two of them is found. The set lives for
    // one call only.
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FileAssociationConfig& entry = entries[i];
        // The zero-based index names the entry in the messages: the second one is
        // "app.file_associations[1]".
        const std::string at = "app.file_associations[" + std::to_string(i) + "]";
        if (entry.extensions.empty()) return config_error(at + ".extensions requires at least one extension");
        for (const std::string& extension : entry.extensions) {
            if (!valid_extension(extension)) return config_error(at + " contains an invalid extension: " + extension);
            // `insert` reports false in `second` when the extension was already there, which makes
            // the lookup and the recording one step.
            if (!seen.insert(extension).second)
                return config_error("app.file_associations contains a duplicate extension: " + extension);
        }
        if (auto ok = no_null_byte(entry.description, at + ".description"); !ok) return ok;
        if (auto ok = no_null_byte(entry.context_menu, at + ".context_menu"); !ok) return ok;
        if (entry.icon)
            if (auto ok = validate_icon(*entry.icon, at + ".icon"); !ok) return ok;
    }
    return {};
}

}  // namespace

Result<void, DesktopError> validate_relative_path_field(std::string_view value, std::string_view label) {
    return check_relative(value, label, kFieldWords);
}

Result<void, DesktopError> validate_resource_pattern(std::string_view value, std::string_view label) {
    return check_relative(value, label, kPatternWords);
}

// Looks at the last component only and ignores case. The value is not tested for being relative;
// callers that need that use `validate_relative_path_field` as well.
Result<void, DesktopError> require_ico_extension(std::string_view value, std::string_view label) {
    const WindowsPath path = parse_windows_path(value);
    std::string_view extension;
    // A path that is empty or does not end in a normal name leaves the extension empty and is
    // refused below.
    if (!path.components.empty() && path.components.back().kind == PathComponentKind::Normal) {
        const std::string_view name = path.components.back().text;
        const std::size_t dot = name.rfind('.');
        // A dot at position 0 starts a name and not an extension, so a file called ".ico" is
        // refused while "a.b.ico" gives "ico".
        if (dot != std::string_view::npos && dot > 0) extension = name.substr(dot + 1);
    }
    // Setting bit 0x20 turns an ASCII capital into its small letter ('I' 0x49 becomes 0x69), so
    // "ICO" and "Ico" pass too. The size test keeps the three index reads in range.
    const bool ico = extension.size() == 3 && (extension[0] | 0x20) == 'i' && (extension[1] | 0x20) == 'c' &&
                     (extension[2] | 0x20) == 'o';
    if (!ico) return config_error(fill(label, " currently supports only .ico files: ", value));
    return {};
}

// Tests for a blank name itself, which `validate_app_json` does not do because `normalize` has
// already put the default name in place of a blank one.
Result<void, DesktopError> validate_app_name(std::string_view name) {
    if (trim_white_space(name).empty()) return config_error("app.name cannot be empty");
    if (!is_single_plain_name(name))
        return config_error("app.name must be a file name and cannot contain a path: " + std::string(name));
    if (has_file_name_fault(name))
        return config_error("app.name contains characters that are invalid in Windows file names: " +
                            std::string(name));
    return {};
}

Result<void, DesktopError> validate_app_json(const AppJson& config) {
    const AppInfo& app = config.app;
    if (auto ok = validate_app_id(app.id); !ok) return ok;
    if (!is_single_plain_name(app.name))
        return config_error("app.name must be a filename and cannot contain a path: " + app.name);
    if (has_file_name_fault(app.name))
        return config_error("app.name contains characters invalid in Windows filenames: " + app.name);
    // Must stay before `validate_entry`, which would take an unknown mode for one that needs a
    // URL. The comparison is exact, so the mode has to be in lower case already.
    if (app.mode != "static" && app.mode != "server" && app.mode != "remote")
        return config_error("app.mode must be static, server, or remote; current value: " + app.mode);
    if (app.storage != "app" && app.storage != "private" && app.storage != "global")
        return config_error("app.storage must be app, private, or global; current value: " + app.storage);
    if (auto ok = validate_entry(app); !ok) return ok;
    // Only the Script kind carries a path; the empty path of the other kinds would be refused.
    if (app.main.kind == AppMain::Kind::Script)
        if (auto ok = validate_relative_path_field(app.main.path, "app.main"); !ok) return ok;
    if (app.icon)
        if (auto ok = validate_icon(*app.icon, "app.icon"); !ok) return ok;
    if (auto ok = no_null_byte(app.description, "app.description"); !ok) return ok;
    if (auto ok = no_null_byte(app.copyright, "app.copyright"); !ok) return ok;
    if (auto ok = validate_associations(app.file_associations); !ok) return ok;
    // Needs both flags, so it stands here and not with the checks of single fields.
    if (config.window.transparent && !config.window.hide_titlebar)
        return config_error("window.hide_titlebar=true is required when window.transparent=true");
    for (const std::string& entry : config.resources)
        if (auto ok = validate_resource_pattern(entry, "resources"); !ok) return ok;
    for (const std::string& entry : config.exclude)
        if (auto ok = validate_resource_pattern(entry, "exclude"); !ok) return ok;
    return {};
}

}  // namespace qv
