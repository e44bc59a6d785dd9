/*
 * Answers HTTP requests with files from a folder. web_static_answer decodes and checks the path,
 * opens it beneath the folder and branches on what it finds. A regular file goes to answer_file,
 * which may swap in a pre-compressed sibling, and on to web_file_answer; a folder is redirected to
 * its form with a final slash, then tries the default file, then the listing, and otherwise gives
 * 404. web_file_answer works out validators, conditions and range from the metadata of the open
 * descriptor, and hands that same descriptor to the response as its body.
 */
#include "net/web/web_static_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "libs/html/html_module.h"
#include "libs/url/url_percent.h"
#include "net/http_client/http_mime.h"
#include "net/web/web_http_date.h"
#include "net/web/web_open_beneath.h"
#include "net/web/web_route_pattern.h"

namespace qv {
namespace {

// Pre-compressed siblings, in the order they are preferred.
struct Encoding {
    std::string_view coding;  // as Accept-Encoding and Content-Encoding name it
    std::string_view suffix;  // of the sibling's file name
};
constexpr std::array<Encoding, 4> kEncodings = {{
    {"br", "br"},
    {"zstd", "zst"},
    {"gzip", "gz"},
    {"deflate", "deflate"},
}};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) { return web_header_name_equals(a, b); }

std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        if (std::string_view item = trim(text.substr(0, comma)); !item.empty()) items.push_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

// An open descriptor and what it is.
struct OpenedFile {
    std::shared_ptr<WebOpenFile> file;
    struct stat st {};
};

std::optional<OpenedFile> open_inside(const std::string& folder, const std::string& relative) {
    const int fd = web_open_beneath(folder, relative);
    if (fd < 0) return std::nullopt;
    // Handed over before the checks: from here the shared WebOpenFile holds the descriptor, and
    // the returns below do not deal with it themselves.
    OpenedFile opened{std::make_shared<WebOpenFile>(fd), {}};
    if (::fstat(fd, &opened.st) != 0) return std::nullopt;
    // Only files and folders pass, so the callers may take whatever is not a regular file for a
    // folder.
    if (!S_ISREG(opened.st.st_mode) && !S_ISDIR(opened.st.st_mode)) return std::nullopt;
    return opened;
}

// The decoded path inside the folder, "/"-joined; none when a segment would
// leave the folder or names a hidden file.
std::optional<std::string> confined_relative_path(std::string_view rest) {
    std::string relative;
    for (std::string_view raw : web_path_segments(rest)) {
        // Decoded after the split, so "a%2Fb" is one segment that turns into "a/b" and is refused,
        // not two folders.
        const std::string segment = percent_decode(raw);
        if (segment == ".") continue;
        // The dot test covers ".." along with hidden names. The length 3 is needed because the NUL
        // would otherwise end the set.
        if (segment.starts_with('.') || segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
            return std::nullopt;
        if (!relative.empty()) relative += '/';
        relative += segment;
    }
    return relative;
}

// Whether the client takes the content coding `coding` (q above 0).
bool accepts(std::string_view accept_encoding, std::string_view coding) {
    // A coding named outright beats "*", wherever either stands: with "*;q=0, br" br is taken and
    // gzip is not. A coding matched by neither is refused.
    std::optional<bool> wildcard;
    for (std::string_view item : split_commas(accept_encoding)) {
        const std::size_t semi = item.find(';');
        const std::string_view name = trim(item.substr(0, semi));
        bool positive = true;
        if (semi != std::string_view::npos) {
            std::string_view params = item.substr(semi + 1);
            while (!params.empty()) {
                const std::size_t next = params.find(';');
                const std::string_view param = trim(params.substr(0, next));
                if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
                    const std::string_view q = param.substr(2);
                    // Any digit but 0 makes the weight positive, so no number is parsed: "0.000"
                    // refuses, "0.5" accepts.
                    positive = q.find_first_not_of("0.") != std::string_view::npos;
                }
                if (next == std::string_view::npos) break;
                params.remove_prefix(next + 1);
            }
        }
        if (iequals(name, coding) || (coding == "gzip" && iequals(name, "x-gzip"))) return positive;
        if (name == "*") wildcard = positive;
    }
    return wildcard.value_or(false);
}

std::string hex(std::uint64_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[n & 15]);
        n >>= 4;
    } while (n != 0);
    return out;
}

// Built from the modification time in nanoseconds and the size, both in hex: one second past the
// epoch, 255 bytes and suffix "br" give "3b9aca00-ff-br" in quotes. The suffix keeps a compressed
// sibling's tag apart from the plain file's even with equal times and sizes.
std::string entity_tag(const struct stat& st, std::string_view suffix) {
    const auto mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                          static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    std::string tag = "\"" + hex(mtime_ns) + "-" + hex(static_cast<std::uint64_t>(st.st_size));
    if (!suffix.empty()) tag += "-" + std::string(suffix);
    return tag + "\"";
}

// Drops the weak mark from a client's tag; tags made here never carry one, so only the header's
// side needs it.
std::string_view opaque_tag(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// If-None-Match: any tag equal by the weak comparison ("*" for any).
bool none_match_fails(std::string_view header, std::string_view tag) {
    for (std::string_view item : split_commas(header))
        if (item == "*" || opaque_tag(item) == tag) return true;
    return false;
}

// If-Match: some tag equal by the strong comparison ("*" for any).
bool match_holds(std::string_view header, std::string_view tag) {
    for (std::string_view item : split_commas(header))
        if (item == "*" || (!item.starts_with("W/") && item == tag)) return true;
    return false;
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
// read_range fills its ByteRange for Part alone; Whole means the header is ignored, and
// Unsatisfiable leads to 416.
enum class RangeAnswer { Whole, Part, Unsatisfiable };

// One "bytes=" range of a file of `size` bytes; several ranges or a range
// that cannot be read answer the whole file.
RangeAnswer read_range(std::string_view header, std::uint64_t size, ByteRange& out) {
    header = trim(header);
    if (!header.starts_with("bytes=")) return RangeAnswer::Whole;
    const std::vector<std::string_view> ranges = split_commas(header.substr(6));
    if (ranges.size() != 1) return RangeAnswer::Whole;
    const std::string_view one = ranges[0];
    const std::size_t dash = one.find('-');
    if (dash == std::string_view::npos) return RangeAnswer::Whole;
    auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        text = trim(text);
        // Nineteen digits reach at most 9999999999999999999, which fits 64 bits, so the loop below
        // cannot overflow. A longer number counts as unreadable.
        if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        std::uint64_t n = 0;
        for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        return n;
    };
    const std::string_view first_text = trim(one.substr(0, dash));
    const std::string_view last_text = trim(one.substr(dash + 1));
    if (first_text.empty()) {  // the last n bytes
        const auto n = number(last_text);
        if (!n) return RangeAnswer::Whole;
        if (*n == 0 || size == 0) return RangeAnswer::Unsatisfiable;
        // Of 1000 bytes, "-300" gives length 300 from offset 700; "-5000" is cut to the whole 1000
        // from offset 0.
        out.length = std::min(*n, size);
        out.first = size - out.length;
        return RangeAnswer::Part;
    }
    const auto first = number(first_text);
    if (!first) return RangeAnswer::Whole;
    // The end is inclusive and is cut to the last byte: "900-2000" of 1000 bytes gives last 999
    // and length 100. For an empty file size - 1 would wrap, hence the 0.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto given = number(last_text);
        if (!given || *given < *first) return RangeAnswer::Whole;
        last = std::min(last, *given);
    }
    if (*first >= size) return RangeAnswer::Unsatisfiable;
    out.first = *first;
    out.length = last - *first + 1;
    return RangeAnswer::Part;
}

// If-Range: the range applies while the validator still names this file.
bool range_condition_holds(std::string_view header, std::string_view tag, std::int64_t modified) {
    header = trim(header);
    // A weak tag never matches, as the file's own tag starts with a quote. A date must equal the
    // modification second exactly; a later one is not enough.
    if (header.starts_with('"') || header.starts_with("W/")) return header == tag;
    const auto date = http_date_parse(header);
    return date && *date == modified;
}

void not_found(WebResponse& response) {
    response.status = 404;
    response.body.clear();
    response.file.reset();
}

// An HTML page of the folder's visible entries, folders first.
std::string listing_page(const OpenedFile& folder, std::string_view shown_path) {
    std::vector<std::pair<bool, std::string>> entries;  // (not a folder, name)
    // closedir also closes the descriptor given to fdopendir, so it gets a duplicate and the
    // folder's own stays open. If either call fails the page lists no entries.
    if (DIR* dir = ::fdopendir(::dup(folder.file->fd()))) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.starts_with('.')) continue;
            struct stat st {};
            // Links are followed, so a link to a folder shows as a folder; an entry that cannot be
            // examined is listed as a file.
            const bool is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            entries.emplace_back(!is_dir, name);
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end());
    const std::string title = html_escape("Index of " + percent_decode(shown_path));
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head>\n<body><h1>" + title + "</h1>\n<ul>\n";
    for (const auto& [is_file, name] : entries) {
        std::string href;
        // The name is encoded for the link and escaped separately for the text: a space becomes
        // "%20" in the link but stays a space in the text.
        percent_encode_append(href, name, PercentEncodeSet::Component);
        const std::string slash = is_file ? "" : "/";
        page += "<li><a href=\"" + href + slash + "\">" + html_escape(name) + slash + "</a></li>\n";
    }
    return page + "</ul></body></html>\n";
}

// The pre-compressed sibling the client takes, if there is one.
std::optional<std::pair<OpenedFile, const Encoding*>> compressed_sibling(const WebStaticFolder& folder,
                                                                         const std::string& relative,
                                                                         const WebRequest& request) {
    const std::string* accept = request.headers.find("accept-encoding");
    if (!accept) return std::nullopt;
    // The table's order decides, not the client's weights: "gzip;q=1, br;q=0.1" gets the br
    // sibling if there is one.
    for (const Encoding& encoding : kEncodings) {
        if (!accepts(*accept, encoding.coding)) continue;
        auto sibling = open_inside(folder.path, relative + "." + std::string(encoding.suffix));
        if (sibling && S_ISREG(sibling->st.st_mode)) return std::make_pair(std::move(*sibling), &encoding);
    }
    return std::nullopt;
}

void answer_file(const WebStaticFolder& folder, const WebRequest& request, const std::string& relative,
                 OpenedFile opened, WebResponse& response) {
    std::string_view suffix;
    if (auto sibling = compressed_sibling(folder, relative, request)) {
        opened = std::move(sibling->first);
        suffix = sibling->second->suffix;
        response.headers.set("Content-Encoding", std::string(sibling->second->coding));
        response.headers.set("Vary", "Accept-Encoding");
    }
    // The name stays that of the requested file, so "app.js.br" is sent with the type of "app.js".
    const WebFileAnswer answer{std::move(opened.file), opened.st, relative, suffix, folder.chunk_size, false};
    web_file_answer(request, answer, response);
}

}  // namespace

void web_file_answer(const WebRequest& request, const WebFileAnswer& answer, WebResponse& response) {
    const struct stat& st = answer.st;
    const std::string tag = entity_tag(st, answer.tag_suffix);
    const std::int64_t modified = st.st_mtim.tv_sec;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Set before the conditions are checked, so the 304 and 412 answers carry both validators as
    // well.
    response.headers.set("ETag", tag);
    response.headers.set("Last-Modified", http_date(modified));

    const WebHeaders& h = request.headers;
    // The order of evaluation of RFC 9110, section 13.2.2.
    if (const std::string* if_match = h.find("if-match")) {
        if (!match_holds(*if_match, tag)) return void(response.status = 412);
    } else if (const std::string* since = h.find("if-unmodified-since")) {
        // Looked at only without If-Match. Dates have whole seconds, so the file's nanoseconds are
        // left out; a date that cannot be read is ignored.
        if (auto date = http_date_parse(trim(*since)); date && modified > *date) return void(response.status = 412);
    }
    if (const std::string* none_match = h.find("if-none-match")) {
        if (none_match_fails(*none_match, tag)) return void(response.status = 304);
    } else if (const std::string* since = h.find("if-modified-since")) {
        if (auto date = http_date_parse(trim(*since)); date && modified <= *date) return void(response.status = 304);
    }

    if (!answer.keep_type || !response.headers.has("Content-Type"))
        response.headers.set("Content-Type", web_content_type_for(answer.name));
    response.headers.set("Accept-Ranges", "bytes");
    WebFileBody body{answer.file, 0, size, answer.chunk_size.value_or(0)};
    const std::string* range = h.find("range");
    const std::string* if_range = h.find("if-range");
    // A range counts for GET alone, and a failed If-Range falls back to the whole file instead of
    // an error.
    if (range && request.method == "GET" && (!if_range || range_condition_holds(*if_range, tag, modified))) {
        ByteRange part;
        switch (read_range(*range, size, part)) {
            case RangeAnswer::Whole: break;
            case RangeAnswer::Unsatisfiable:
                response.headers.remove("Content-Type");
                response.headers.set("Content-Range", "bytes */" + std::to_string(size));
                response.status = 416;
                return;
            case RangeAnswer::Part:
                response.status = 206;
                // The end is inclusive: offset 700 and length 300 of 1000 give "bytes
                // 700-999/1000". A Part never has length 0, so the subtraction cannot wrap.
                response.headers.set("Content-Range", "bytes " + std::to_string(part.first) + "-" +
                                                          std::to_string(part.first + part.length - 1) + "/" +
                                                          std::to_string(size));
                body.offset = part.first;
                body.length = part.length;
                break;
        }
    }
    // Zero means no status was chosen yet; one set by the caller stays, though a partial answer
    // has already replaced it with 206.
    if (response.status == 0) response.status = 200;
    response.file = std::move(body);
}

std::string web_content_type_for(std::string_view file_name) {
    std::string type(mime_type_for_path(file_name));
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    return type;
}

void web_static_answer(const WebStaticFolder& folder, const WebRequest& request, std::string_view rest,
                       WebResponse& response) {
    const std::optional<std::string> relative = confined_relative_path(rest);
    if (!relative) return not_found(response);
    std::optional<OpenedFile> opened = open_inside(folder.path, *relative);
    if (!opened) return not_found(response);
    if (S_ISREG(opened->st.st_mode)) return answer_file(folder, request, *relative, std::move(*opened), response);

    // A folder: its links are relative to a path that ends with "/". The
    // target begins with one "/" alone: "//x" (or "/\x") would name another host.
    if (!request.path.ends_with('/')) {
        std::string_view path = request.path;
        while (path.starts_with('/') || path.starts_with('\\')) path.remove_prefix(1);
        response.status = 301;
        // For "//docs" with the query "a=1" this gives "/docs/?a=1".
        response.headers.set("Location",
                             "/" + std::string(path) + "/" + (request.query.empty() ? "" : "?" + request.query));
        return;
    }
    const std::string index = relative->empty() ? folder.default_file : *relative + "/" + folder.default_file;
    // The default name does not pass through confined_relative_path, so a slash or a leading dot
    // rules it out here.
    if (!folder.default_file.empty() && folder.default_file.find('/') == std::string::npos &&
        !folder.default_file.starts_with('.')) {
        if (auto file = open_inside(folder.path, index); file && S_ISREG(file->st.st_mode))
            return answer_file(folder, request, index, std::move(*file), response);
    }
    if (!folder.list) return not_found(response);
    response.status = 200;
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    // Read from the folder already opened, not by path again, so it lists the folder that was
    // checked.
    response.body = listing_page(*opened, request.path);
}

}  // namespace qv
