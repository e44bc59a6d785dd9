/*
 * Serialises an application's version information into one byte string and stores it as an
 * executable's resource. Each block is opened with a zero length, filled with its children, and
 * closed once its last child is written, when `close_block` patches the real length in. The order
 * of open and close calls therefore defines the nesting: a block covers all that was appended
 * between the two. `version_resource_bytes` drives this, and `write_version_resource` stores the
 * result.
 */
#include "bundle/version_resource.h"

#include "bundle/exe_resources.h"
#include "lang/little_endian.h"
#include "libs/ffi/ffi_utf16.h"

namespace qv {

namespace {

constexpr std::uint16_t kTypeData = 0;
constexpr std::uint16_t kTypeText = 1;
constexpr std::uint16_t kCodePageUnicode = 1200;

bool blank_text(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }
bool blank(const std::optional<std::string>& text) { return !text || blank_text(*text); }

// Adds a zero unit after the text, so n units take 2n + 2 bytes.
void append_utf16(std::string& out, std::u16string_view units) {
    for (char16_t u : units) append_little_endian(out, u, 2);
    append_little_endian(out, 0, 2);
}

// Rounds the size up to a multiple of 4: 5 becomes 8, and 8 stays 8. It measures from the start of
// `out`, which suits nested blocks because each one begins where an earlier padding ended.
void pad4(std::string& out) { out.resize((out.size() + 3) & ~std::size_t{3}, '\0'); }

// Writes one block's head, key and value; its length is set by `close`.
std::size_t open_block(std::string& out, std::uint16_t value_length, std::uint16_t type, std::u16string_view key,
                       std::string_view value) {
    const std::size_t start = out.size();
    append_little_endian(out, 0, 2);
    // The caller picks the unit of this number: bytes for a data value, 16-bit units with the
    // terminator for text, and 0 for a block that only holds others.
    append_little_endian(out, value_length, 2);
    append_little_endian(out, type, 2);
    append_utf16(out, key);
    pad4(out);
    out += value;
    pad4(out);
    return start;
}

// Must run after the block's last child and before its next sibling, since the length is all from
// `start` to the present end, padding included.
Result<void, DesktopError> close_block(std::string& out, std::size_t start) {
    const std::size_t length = out.size() - start;
    if (length > 0xffff) return fail(DesktopError::bundle("Version resource is too large"));
    out[start] = static_cast<char>(length & 0xff);
    out[start + 1] = static_cast<char>(length >> 8);
    return {};
}

std::string fixed_file_info(const std::array<std::uint16_t, 4>& v) {
    const std::uint32_t high = std::uint32_t{v[0]} << 16 | v[1], low = std::uint32_t{v[2]} << 16 | v[3];
    const std::uint32_t values[13] = {0xFEEF04BD, 0x00010000, high, low, high, low, 0x3F, 0, 0x00040004, 1, 0, 0, 0};
    std::string out;
    for (std::uint32_t value : values) append_little_endian(out, value, 4);
    return out;
}

}  // namespace

std::array<std::uint16_t, 4> numeric_version(std::string_view version) {
    std::array<std::uint16_t, 4> numbers{};
    for (std::size_t part = 0; part < numbers.size() && !version.empty(); ++part) {
        const std::size_t dot = version.find('.');
        const std::string_view text = version.substr(0, dot);
        std::uint32_t value = 0;
        // Capping after each digit keeps the product within 32 bits however long the digit run is.
        // "70000" ends as 65535, "2-beta" as 2.
        for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(text[i] - '0'), 65535);
        numbers[part] = static_cast<std::uint16_t>(value);
        if (dot == std::string_view::npos) break;
        // An empty part between dots counts as 0, so "1..3" gives 1, 0, 3, 0.
        version.remove_prefix(dot + 1);
    }
    return numbers;
}

std::vector<std::pair<std::string, std::string>> version_strings(const AppJson& config, std::string_view output_name) {
    const AppInfo& app = config.app;
    // The fallbacks differ: a blank description gives way to the title as it stands, while a blank
    // title gives way to the name.
    std::vector<std::pair<std::string, std::string>> strings = {
        {"FileDescription", blank(app.description) ? app.title : *app.description},
        {"FileVersion", app.version},
        {"InternalName", app.name},
        {"OriginalFilename", std::string(output_name)},
        {"ProductName", blank_text(app.title) ? app.name : app.title},
        {"ProductVersion", app.version},
    };
    if (!blank(app.copyright)) strings.emplace_back("LegalCopyright", *app.copyright);
    return strings;
}

Result<std::string, DesktopError> version_resource_bytes(const AppJson& config, std::string_view output_name) {
    std::string out;
    const std::size_t root = open_block(out, 52, kTypeData, u"VS_VERSION_INFO", fixed_file_info(numeric_version(config.app.version)));
    const std::size_t file_info = open_block(out, 0, kTypeText, u"StringFileInfo", {});
    const std::size_t table = open_block(out, 0, kTypeText, u"040904B0", {});
    for (const auto& [key, text] : version_strings(config, output_name)) {
        const std::u16string units = utf8_to_utf16(text);
        // Checked before the cast to 16 bits below, which would otherwise wrap. The block's byte
        // length is the tighter bound: a text over 32767 units can pass here and still be refused
        // by `close_block`.
        if (units.size() + 1 > 0xffff) return fail(DesktopError::bundle("Version resource field too long: " + key));
        std::string value;
        append_utf16(value, units);
        const std::size_t string = open_block(out, static_cast<std::uint16_t>(units.size() + 1), kTypeText,
                                              utf8_to_utf16(key), value);
        if (auto closed = close_block(out, string); !closed) return fail(std::move(closed).error());
    }
    // Both end with the last string and must be closed before VarFileInfo opens, or their lengths
    // would take it in. The root stays open, as VarFileInfo is its child too.
    for (std::size_t block : {table, file_info})
        if (auto closed = close_block(out, block); !closed) return fail(std::move(closed).error());
    std::string translation;
    append_little_endian(translation, kLanguageEnglishUs, 2);
    // 1200 is 0x04B0, the second half of the string table's key "040904B0"; the two must stay in
    // step.
    append_little_endian(translation, kCodePageUnicode, 2);
    const std::size_t var_info = open_block(out, 0, kTypeText, u"VarFileInfo", {});
    const std::size_t var = open_block(out, 4, kTypeData, u"Translation", translation);
    for (std::size_t block : {var, var_info, root})
        if (auto closed = close_block(out, block); !closed) return fail(std::move(closed).error());
    return out;
}

Result<void, DesktopError> write_version_resource(const std::filesystem::path& exe, std::string bytes) {
    auto update = ExeResourceUpdate::begin(exe, "failed to start updating exe version resources");
    if (!update) return fail(std::move(update).error());
    auto put = update->put({kResourceVersion, kVersionResourceId, kLanguageEnglishUs, std::move(bytes)},
                           "failed to write exe version resources");
    if (!put) return put;
    return update->end("Failed to save EXE version resources");
}

}  // namespace qv
