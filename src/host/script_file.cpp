#include "host/script_file.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "lang/file_read.h"
#include "lang/utf8_valid.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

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
    if (!read_source_bytes(file.display, *text, error)) {
        if (error == EFBIG) return fail("Failed to read `" + file.display + "`: " + source_too_large_text());
        return fail("Failed to read `" + file.display + "`: " + std::strerror(error));
    }
    if (!utf8_is_valid(*text)) return fail("Failed to read `" + file.display + "`: stream did not contain valid UTF-8");
    if (is_stream(file.path)) {
        keep_source_text(file.display, text);
        return std::string(*text);
    }
    return std::move(*text);
}

}  // namespace qv
