/*
 * Judges names, in-package paths and version texts from their characters alone, with no file
 * access and no state kept between calls. The two bool checks stop at the first rule that is
 * broken. The version parser works in stages, splitting, checking the shape, converting and then
 * looking for path text, and its message tells which stage refused the input.
 */
#include "extensions/descriptors/names.h"

#include <charconv>

namespace qv {
namespace {

bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool is_snake_case_name(std::string_view text) noexcept {
    // The length test comes first, so front() and back() are reached only on non-empty text.
    if (text.empty() || !is_lower(text.front()) || text.back() == '_') return false;
    char previous = 0;
    for (char c : text) {
        if (!is_lower(c) && !is_digit(c) && c != '_') return false;
        if (c == '_' && previous == '_') return false;
        previous = c;
    }
    return true;
}

bool is_safe_relative_path(std::string_view text) noexcept {
    if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos) return false;
    // Each round takes the segment up to the next slash. A trailing slash as in `a/` leaves an
    // empty last segment, refused like the one in `a//b`.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view segment =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == ".." || segment.find(':') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Result<ManifestVersion> parse_manifest_version(std::string_view text) {
    // `1.2.3-rc.1` is cut to `1.2.3`; without a `+` or `-` the npos count keeps the whole text.
    const std::string_view core = text.substr(0, text.find_first_of("+-"));
    std::string_view parts[3];
    std::size_t count = 0;
    bool well_formed = true;
    for (std::size_t start = 0;;) {
        const std::size_t dot = core.find('.', start);
        const std::string_view part =
            core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A fourth part is refused before it could be written past the end of `parts`.
        if (count == 3) {
            well_formed = false;
            break;
        }
        parts[count++] = part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    well_formed = well_formed && count == 3;
    for (std::size_t i = 0; well_formed && i < count; ++i) {
        const std::string_view part = parts[i];
        well_formed = !part.empty() && !(part.size() > 1 && part.front() == '0');
        for (char c : part) well_formed = well_formed && is_digit(c);
    }
    if (!well_formed) return fail("`" + std::string(text) + "` is not a three-part SemVer");
    std::uint64_t numbers[3];
    for (std::size_t i = 0; i < 3; ++i) {
        // The parts are digits only by now, so what can still fail is a number above the 64-bit
        // range.
        const auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), numbers[i]);
        if (ec != std::errc() || end != parts[i].data() + parts[i].size())
            return fail("`" + std::string(text) + "` is not a valid SemVer number");
    }
    // The version names the installed file: it may not lead out of its folder.
    if (text.find_first_of("/\\") != std::string_view::npos || text.find("..") != std::string_view::npos)
        return fail("`" + std::string(text) + "` must not hold a path separator or `..`");
    return ManifestVersion{numbers[0], numbers[1], numbers[2]};
}

}  // namespace qv
