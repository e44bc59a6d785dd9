#include "host/script_file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "lang/file_read.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        int len;
        char32_t min;
        char32_t c;
        if ((b & 0xE0) == 0xC0) { len = 2; min = 0x80; c = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; min = 0x800; c = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; min = 0x10000; c = b & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// On Linux the display form of a path is the path itself: backslashes are
// ordinary file-name characters and there is no extended-length prefix.
std::string display_path_of(const fs::path& p) { return p.generic_string(); }

bool is_stream(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && !fs::is_regular_file(status) && !fs::is_directory(status);
}

}  // namespace

Result<ScriptFile> locate_script_file(const std::string& given) {
    const fs::path path(given);
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail("Script file not found: " + given);

    // A pipe's link (/dev/fd/63 -> pipe:[1234]) names nothing on disk.
    fs::path resolved = is_stream(path) ? fs::absolute(path, ec).lexically_normal() : fs::canonical(path, ec);
    if (ec) return fail("Parsing script path `" + given + "` failed: " + ec.message());
    std::string display = display_path_of(resolved);
    return ScriptFile{std::move(resolved), std::move(display)};
}

Result<std::string> read_script_file(const ScriptFile& file) {
    auto text = std::make_shared<std::string>();
    int error = 0;
    if (!read_file_bytes(file.display, *text, error, kMaxSourceBytes)) {
        if (error == EFBIG) return fail("Failed to read `" + file.display + "`: " + source_too_large_text());
        return fail("Failed to read `" + file.display + "`: " + std::strerror(error));
    }
    if (!is_valid_utf8(*text)) return fail("Failed to read `" + file.display + "`: stream did not contain valid UTF-8");
    if (is_stream(file.path)) {
        keep_source_text(file.display, text);
        return std::string(*text);
    }
    return std::move(*text);
}

}  // namespace qv
