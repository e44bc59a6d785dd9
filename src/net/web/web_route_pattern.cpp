/*
 * Parses a static file route into a list of typed segments and matches request paths against it.
 * Pattern and path are cut by the same web_path_segments, so repeated, leading and trailing
 * slashes are ignored in both. Percent-decoding happens after the cut, so an encoded slash never
 * splits a segment.
 */
#include "net/web/web_route_pattern.h"

#include "libs/url/url_percent.h"

namespace qv {
namespace {

// An empty name is valid, which allows "{}" and "{**}".
bool valid_name(std::string_view name) {
    for (char c : name)
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

}  // namespace

std::vector<std::string_view> web_path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t i = 0;
    // The bound includes path.size(), where the last step finds nothing and ends the loop.
    // "/a//b/" gives "a" and "b"; the views point into `path`.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) segments.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return segments;
}

Result<WebRoutePattern> WebRoutePattern::parse(std::string_view pattern) {
    WebRoutePattern parsed;
    const std::vector<std::string_view> parts = web_path_segments(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        const bool braced = part.starts_with('{');
        if (!braced) {
            if (part.find_first_of("{}") != std::string_view::npos)
                return fail("`" + std::string(part) + "` mixes text and a wildcard in one segment");
            parsed.segments_.push_back({Kind::Literal, percent_decode(part)});
            continue;
        }
        if (!part.ends_with('}') || part.size() < 2)
            return fail("`" + std::string(part) + "` is not closed by `}`");
        std::string_view inner = part.substr(1, part.size() - 2);
        Kind kind = Kind::One;
        // The two-character markers must be tested before the single "*", which would otherwise
        // take their first character and leave an invalid name.
        if (inner.starts_with("**")) {
            kind = Kind::Rest;
            inner.remove_prefix(2);
        } else if (inner.starts_with("*+")) {
            kind = Kind::RestNonEmpty;
            inner.remove_prefix(2);
        } else if (inner.starts_with('*')) {
            inner.remove_prefix(1);
        }
        // Also catches "{a}{b}", whose inner text "a}{b" contains braces.
        if (!valid_name(inner)) return fail("`" + std::string(part) + "` is not a wildcard the router knows");
        // A rest wildcard consumes all remaining segments, so nothing after it could match.
        if (kind != Kind::One && i + 1 != parts.size())
            return fail("`" + std::string(part) + "` must be the last segment");
        parsed.segments_.push_back({kind, {}});
    }
    return parsed;
}

std::optional<std::string> WebRoutePattern::match(std::string_view path) const {
    const std::vector<std::string_view> parts = web_path_segments(path);
    std::string taken;
    std::size_t at = 0;
    for (const Segment& segment : segments_) {
        switch (segment.kind) {
            case Kind::Literal:
                if (at >= parts.size() || percent_decode(parts[at]) != segment.text) return std::nullopt;
                ++at;
                break;
            case Kind::One:
                if (at >= parts.size()) return std::nullopt;
                // Each wildcard overwrites the previous capture: "/{a}/x/{b}" on "/1/x/2" yields
                // "2".
                taken = std::string(parts[at++]);
                break;
            case Kind::Rest:
            case Kind::RestNonEmpty:
                if (segment.kind == Kind::RestNonEmpty && at >= parts.size()) return std::nullopt;
                // Drops an earlier single-segment capture. "/files/{**p}" yields "a%20b/c" for
                // "/files/a%20b//c" and an empty string for "/files".
                taken.clear();
                for (; at < parts.size(); ++at) {
                    if (!taken.empty()) taken += '/';
                    taken += parts[at];
                }
                break;
        }
    }
    // Segments left over mean the path is longer than the pattern, which is no match.
    if (at != parts.size()) return std::nullopt;
    return taken;
}

}  // namespace qv
