// The basic URL parser of the URL Standard, one state per case, over the
// UTF-8 bytes of the input (invalid sequences replaced first). Validation
// errors that do not end parsing are not reported.
#include "libs/url/url_parser.h"

#include <cstddef>
#include <cstdint>

#include "libs/url/url_host.h"
#include "libs/url/url_percent.h"
#include "lang/ascii_case.h"

namespace qv {
namespace {

enum class State : std::uint8_t {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Read as one extra character after the input, so each state can finish its work there; no byte
// has this value.
constexpr int kEnd = -1;

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
char to_lower(int c) noexcept { return ascii_lower(static_cast<char>(c)); }

// "C:" or "C|"; normalised only with ":".
bool is_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
    return is_windows_drive_letter(s) && s[1] == ':';
}
// The pair must be the whole text or be followed by a separator: "C|" and "C:/x" count, "C:x" does
// not.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool is_single_dot_segment(std::string_view s) noexcept { return s == "." || ascii_equals_ignoring_case(s, "%2e"); }
// Escaped dots count as dots, in either case, so "%2E." climbs a level just as ".." does.
bool is_double_dot_segment(std::string_view s) noexcept {
    return s == ".." || ascii_equals_ignoring_case(s, ".%2e") || ascii_equals_ignoring_case(s, "%2e.") ||
           ascii_equals_ignoring_case(s, "%2e%2e");
}

// Drops the last segment, except a lone drive letter of a file URL.
void shorten_path(UrlRecord& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, then every tab and newline.
std::string prepared_input(std::string_view raw) {
    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string kept;
    kept.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') kept += raw[i];
    // Repair comes last, because removing a tab or newline can bring the bytes of one character
    // together again.
    return utf8_repaired(kept);
}

// Leaves `host` present even when its text is empty, which is distinct from a URL with no host at
// all.
void set_host(UrlRecord& url, UrlHost host) {
    url.host_kind = host.kind;
    url.host = std::move(host.text);
}

// Path and query are left out, since callers differ in whether they keep them.
void copy_authority(UrlRecord& url, const UrlRecord& base) {
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.host_kind = base.host_kind;
    url.port = base.port;
}

}  // namespace

// Compares exactly, so the scheme must already be lower-case, as url_parse stores it.
bool url_scheme_is_special(std::string_view scheme) noexcept {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" is special yet has no default port, so it gives none, as unknown schemes do.
std::optional<std::uint16_t> url_default_port(std::string_view scheme) noexcept {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool UrlRecord::is_special() const noexcept { return url_scheme_is_special(scheme); }

std::string_view url_parse_error_message(UrlParseError error) noexcept {
    switch (error) {
        case UrlParseError::EmptyHost: return "empty host";
        case UrlParseError::IdnaError: return "invalid international domain name";
        case UrlParseError::InvalidPort: return "invalid port number";
        case UrlParseError::InvalidIpv4Address: return "invalid IPv4 address";
        case UrlParseError::InvalidIpv6Address: return "invalid IPv6 address";
        case UrlParseError::InvalidDomainCharacter: return "invalid domain character";
        case UrlParseError::RelativeUrlWithoutBase: return "relative URL without a base";
        case UrlParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
        case UrlParseError::Overflow: return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

// Runs the state machine over the cleaned input and returns the record or the first fatal error.
// `base` may be null; it is read during the call and its parts are copied, so the result does not
// depend on it afterwards.
Result<UrlRecord, UrlParseError> url_parse(std::string_view raw, const UrlRecord* base) {
    if (raw.size() > UINT32_MAX) return fail(UrlParseError::Overflow);
    const std::string input = prepared_input(raw);
    // Signed, because stepping back from the first character puts the position at -1 for a moment.
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    const auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : kEnd;
    };
    const auto rest_from = [&](std::ptrdiff_t i) {
        return std::string_view(input).substr(static_cast<std::size_t>(i < size ? i : size));
    };

    UrlRecord url;
    State state = State::SchemeStart;
    // Holds the text of the component being read. A state that hands over normally leaves it
    // empty; the drive letter case in FileHost is the exception.
    std::string buffer;
    // These belong to the authority: whether an "@" was met, whether a colon is inside an IPv6
    // address, and whether credentials have moved on from username to password.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    // After each step the pointer moves on by one unless it is at the end;
    // steps that re-read a character in another state step back first.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        // Taken before the step, so a state that sets the scheme itself has to ask
        // url.is_special() again.
        const bool special = url.is_special();
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += to_lower(c);
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // Also matters for empty input: stepping back keeps the loop going, so
                    // NoScheme still sees the end.
                    --p;
                }
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += to_lower(c);
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    // A moved-from string has no guaranteed content, so it is cleared before
                    // reuse.
                    buffer.clear();
                    // "file" is special as well, so it has to be tested before the general special
                    // cases.
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.is_special() && base && base->scheme == url.scheme) {
                        // With a base of the same scheme, "http:x" may be relative, so the slashes
                        // decide.
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        // Skips the slash that was just looked at; PathOrAuthority starts on the
                        // character after it.
                        ++p;
                    } else {
                        url.has_opaque_path = true;
                        // An opaque path is exactly one string, which OpaquePath extends in place:
                        // "mailto:a@b" ends with path[0] as "a@b".
                        url.path.assign(1, std::string());
                        state = State::OpaquePath;
                    }
                } else {
                    // Not a scheme after all: start over without one.
                    buffer.clear();
                    state = State::NoScheme;
                    // The loop's increment makes this 0. It also covers text that ends without a
                    // colon, such as "abc", which is read again as a relative reference.
                    p = -1;
                }
                break;

            case State::NoScheme:
                if (!base) return fail(UrlParseError::RelativeUrlWithoutBase);
                // An opaque base has no segments to resolve against, so just a fragment can be
                // applied: "#x" on "mailto:a" gives "mailto:a#x".
                if (base->has_opaque_path && c != '#') return fail(UrlParseError::RelativeUrlWithCannotBeABaseBase);
                if (base->has_opaque_path) {
                    url.scheme = base->scheme;
                    url.path = base->path;
                    url.has_opaque_path = true;
                    url.query = base->query;
                    url.fragment.emplace();
                    state = State::Fragment;
                } else {
                    // The base is known to exist from here on, which lets Relative and
                    // RelativeSlash use it unchecked.
                    state = base->scheme == "file" ? State::File : State::Relative;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    // The slash already consumed is the one that starts the path, so "foo:/x" gets
                    // the single segment "x".
                    --p;
                }
                break;

            case State::Relative:
                // Coming from NoScheme the scheme was still empty, so `special` is out of date
                // here and the next test asks the record.
                url.scheme = base->scheme;
                if (c == '/' || (url.is_special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    copy_authority(url, *base);
                    url.path = base->path;
                    url.query = base->query;
                    // A "?" replaces the base's query, a "#" keeps it, and empty input keeps both
                    // path and query; the base's fragment is not carried over.
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    } else if (c != kEnd) {
                        url.query.reset();
                        // The new text replaces the last segment: "c" on "/a/b" gives "/a/c".
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                // A second slash means a new host, as in "//h/x". With one slash the base's
                // authority stays and the path starts empty.
                if (special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    copy_authority(url, *base);
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && at(p + 1) == '/') ++p;
                else --p;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // Every "@" but the last belongs to the credentials.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    // Each "@" flushes the buffer into the credentials. In "a@b@h" the first adds
                    // "a" and the second adds "%40b", giving the username "a%40b" and leaving "h"
                    // for the host.
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        // The first colon splits username from password and is dropped; later ones
                        // are password text.
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_byte(password_token_seen ? url.password : url.username,
                                            static_cast<unsigned char>(ch), PercentEncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail(UrlParseError::EmptyHost);
                    // Goes back to just before the buffered text, so Host reads it from its first
                    // character. The count is right because the buffer holds unchanged input bytes
                    // since the last "@". For "h:80/" the position moves back five from the slash,
                    // and the loop adds one.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // Colons inside brackets are part of an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    // A port without a host is refused for non-special schemes too.
                    if (buffer.empty()) return fail(UrlParseError::EmptyHost);
                    auto host = url_host_parse(buffer, !special);
                    if (!host) return fail(host.error());
                    set_host(url, std::move(host).value());
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    // PathStart has to see the delimiter itself, to tell a path from a query or
                    // fragment.
                    --p;
                    if (special && buffer.empty()) return fail(UrlParseError::EmptyHost);
                    auto host = url_host_parse(buffer, !special);
                    if (!host) return fail(host.error());
                    set_host(url, std::move(host).value());
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Testing after each digit also keeps the sum from overflowing on long
                            // input; leading zeros are harmless, so "00080" is 80.
                            if (port > 65535) return fail(UrlParseError::InvalidPort);
                        }
                        if (url_default_port(url.scheme) == port) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(UrlParseError::InvalidPort);
                }
                break;

            case State::File:
                // Set here for input that arrives through NoScheme; the empty host is the default
                // until a base or FileHost supplies another.
                url.scheme = "file";
                url.host.emplace();
                url.host_kind = UrlHostKind::Empty;
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.host_kind = base->host_kind;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    } else if (c != kEnd) {
                        url.query.reset();
                        if (!starts_with_windows_drive_letter(rest_from(p))) shorten_path(url);
                        else url.path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        url.host_kind = base->host_kind;
                        if (!starts_with_windows_drive_letter(rest_from(p)) && !base->path.empty() &&
                            is_normalized_windows_drive_letter(base->path[0]))
                            url.path.push_back(base->path[0]);
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
                    // Done once for all the branches below, whose next states each need the
                    // delimiter again.
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // "file://C|/x": the drive letter is the path's, and
                        // the path state goes on with the buffer as it is.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host.emplace();
                        url.host_kind = UrlHostKind::Empty;
                        state = State::PathStart;
                    } else {
                        auto host = url_host_parse(buffer, false);
                        if (!host) return fail(host.error());
                        if (host->text == "localhost") *host = UrlHost{};
                        set_host(url, std::move(host).value());
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEnd) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path: {
                const bool slash = c == '/' || (special && c == '\\');
                if (c == kEnd || slash || c == '?' || c == '#') {
                    if (is_double_dot_segment(buffer)) {
                        shorten_path(url);
                        // Without a following slash, an empty segment keeps the trailing slash:
                        // "/a/b/.." becomes "/a/", while "/a/../b" becomes "/b".
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot_segment(buffer)) {
                        // A single dot adds nothing, except that at the end "/a/." becomes "/a/".
                        if (!slash) url.path.emplace_back();
                    } else {
                        // Just the first segment can be a drive; "C|" is stored as "C:" so that
                        // later drive checks recognise it.
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // Encoded on the way in, so the buffer can be stored as a finished segment.
                    percent_encode_byte(buffer, static_cast<unsigned char>(c), PercentEncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?') {
                    url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded,
                    // so that serialising and parsing again keeps it.
                    const int next = at(p + 1);
                    // Of several spaces the last alone is encoded: "a  ?q" gives "a %20?q". Spaces
                    // at the very end of the input were trimmed beforehand.
                    url.path[0] += next == '?' || next == '#' ? "%20" : " ";
                } else if (c != kEnd) {
                    percent_encode_byte(url.path[0], static_cast<unsigned char>(c), PercentEncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#' || c == kEnd) {
                    // Encoding waits until the whole query is collected; the state that switched
                    // here has already created the query, so dereferencing it is valid.
                    percent_encode_append(*url.query, buffer,
                                          special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                // No character leaves this state, so a further "#" is ordinary fragment text.
                if (c != kEnd) percent_encode_byte(*url.fragment, static_cast<unsigned char>(c), PercentEncodeSet::Fragment);
                break;
        }
        // Tested after the step, so the end is handled by a state before the loop stops. A step
        // back at the end leaves the position below the size, which gives the next state its turn.
        if (p >= size) break;
    }
    return url;
}

Result<UrlRecord, UrlParseError> url_parse_with_base(std::string_view input, std::string_view base_text) {
    auto base = url_parse(base_text);
    // A base that does not parse fails the whole call with the base's own error, even if the input
    // is absolute.
    if (!base) return base;
    return url_parse(input, &base.value());
}

}  // namespace qv
