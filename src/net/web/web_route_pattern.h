// Route patterns as the `route` of a site's static files writes them:
// segments separated by "/", each a literal text, "{name}" or "{*name}"
// (one segment), or, last, "{**name}" (the rest of the path, possibly
// empty) or "{*+name}" (the rest, at least one segment); the names are
// optional. A pattern matches the request path segment by segment (literal
// segments against the percent-decoded ones; empty segments do not count).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

class WebRoutePattern {
public:
    // The error says what the router cannot read in it.
    static Result<WebRoutePattern> parse(std::string_view pattern);

    // When `path` (as received, percent-encoded) matches: what the last
    // wildcard took, its segments still encoded and joined by "/" (empty
    // when the pattern has no wildcard).
    std::optional<std::string> match(std::string_view path) const;

private:
    enum class Kind { Literal, One, Rest, RestNonEmpty };
    struct Segment {
        Kind kind;
        std::string text;  // a literal's text
    };
    std::vector<Segment> segments_;
};

// The non-empty segments of a request path, as received.
std::vector<std::string_view> web_path_segments(std::string_view path);

}  // namespace qv
