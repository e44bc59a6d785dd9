/*
 * Takes a script path through the checks that come before compiling. The path must exist and is
 * resolved to its canonical form, the file is read whole and must be strict UTF-8, and the text
 * then goes to source_from_text, which tells the kind of source. The first step that fails ends
 * the chain with a message for the user.
 */
#include "runtime/script_runner.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/source_text.h"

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
        // The lead byte gives the length, the first bits of the code point and the smallest value
        // that needs that length. E2 82 AC: c starts at 2, becomes 0x82, then 0x20AC, which is
        // above 0x800 and passes.
        if ((b & 0xE0) == 0xC0) { len = 2; min = 0x80; c = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; min = 0x800; c = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; min = 0x10000; c = b & 0x07; }
        else return false;
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        // C1 BF decodes to 0x7F, below the two-byte minimum of 0x80, so it is refused as overlong.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// On Linux the display form of a path is the path itself: backslashes are
// ordinary file-name characters and there is no extended-length prefix.
std::string display_path_of(const fs::path& p) { return p.generic_string(); }

Result<std::string> read_utf8_file(const std::string& path) {
    std::error_code ec;
    // Asked first because opening a directory for reading can succeed on Linux, which would hide
    // the real reason.
    if (fs::is_directory(path, ec)) return fail(std::string(std::strerror(EISDIR)));
    std::ifstream in(path, std::ios::binary);
    // The stream does not promise to set errno, hence the fallback code.
    if (!in) return fail(std::string(std::strerror(errno ? errno : ENOENT)));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return fail(std::string(std::strerror(errno ? errno : EIO)));
    std::string text = std::move(buf).str();
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

Result<void> run_script_file(std::string_view path_text) {
    const std::string given(path_text);
    const fs::path path(given);

    std::error_code ec;
    if (!fs::exists(path, ec)) return fail("Script file not found: " + given);

    // Symbolic links and dot segments are resolved here, so later messages show the real path
    // while the earlier ones show the path as given.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("Parsing script path `" + given + "` failed: " + ec.message());

    const std::string display = display_path_of(canonical);

    auto text = read_utf8_file(display);
    if (!text) return fail("Failed to read `" + display + "`: " + text.error());

    auto source = source_from_text(display, text.value());
    if (!source) return fail(std::move(source).error());
    if (source->kind == SourceKind::Template)
        return fail(display + ":1:1: `TPL` mode cannot be compiled directly as a normal script");

    return fail("Running scripts is not built yet");
}

}  // namespace qv
