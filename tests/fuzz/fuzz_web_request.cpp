// libFuzzer target: a request's path and headers, as a client may write
// them, through the HTTP/1.1 parser, the checks of a request's head, the
// static file handler, the session layer and the route pattern. Nothing
// crashes; the parser throws nothing but the length error the connection
// answers 431; a head the checks pass has one valid Host line, and its
// Transfer-Encoding, if any, names chunked; a file the handler sends lies
// inside the static folder (its descriptor's real path says so). A header
// value "*N" stands for N bytes (up to 200000), so that the long lines a
// parser cannot keep fit in a small input.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/web/web_http1_head.h"
#include "net/web/web_http_date.h"
#include "net/web/web_route_pattern.h"
#include "net/web/web_session.h"
#include "net/web/web_static_files.h"

namespace {

namespace fs = std::filesystem;

// A folder with a file, a pre-compressed sibling, a sub-folder and links
// pointing in and out, beside a secret the requests must never reach.
struct Site {
    Site() {
        char pattern[] = "/tmp/qv_fuzz_web_XXXXXX";
        base = ::mkdtemp(pattern);
        root = base / "static";
        fs::create_directories(root / "sub");
        std::ofstream(root / "a.txt") << "0123456789";
        std::ofstream(root / "a.txt.gz") << "gz";
        std::ofstream(root / "sub" / "index.html") << "<p>";
        std::ofstream(base / "secret") << "secret";
        fs::create_symlink(base / "secret", root / "out");
        fs::create_symlink("a.txt", root / "in");
        real_root = fs::canonical(root).string();
        folder = qv::WebStaticFolder{root.string(), "index.html", true, std::nullopt};
    }
    ~Site() { fs::remove_all(base); }
    fs::path base;
    fs::path root;
    std::string real_root;
    qv::WebStaticFolder folder;
};

const qv::WebSessionLayer& sessions() {
    static const qv::WebSessionLayer layer = qv::WebSessionLayer::create(std::string(64, 'k')).value();
    return layer;
}

// The head through Beast's parser, whole, as the connection feeds it.
void parse_head(const std::string& raw) {
    namespace http = boost::beast::http;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(1 << 20);
    boost::system::error_code ec;
    try {
        parser.put(boost::asio::buffer(raw), ec);
    } catch (const std::length_error&) {
        return;  // answered 431
    }
}

bool host_lines_ok(const qv::WebRequest& request) {
    std::size_t hosts = 0;
    for (const auto& [name, value] : request.headers.lines()) {
        if (name != "host") continue;
        ++hosts;
        std::string_view v = value;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!qv::web_host_text_valid(v)) return false;
    }
    return hosts == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Site site;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first line is the path; each further line a header "name: value".
    const std::size_t newline = text.find('\n');
    qv::WebRequest request;
    request.method = "GET";
    request.path = "/static/" + std::string(text.substr(0, newline));
    std::vector<std::string_view> cookies;
    int long_lines = 0;
    if (newline != std::string_view::npos) {
        std::string_view rest = text.substr(newline + 1);
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value(line.substr(colon + 1));
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (value.size() > 1 && value[0] == '*' &&
                    std::all_of(value.begin() + 1, value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    value = std::string(std::min<std::size_t>(std::stoul(value.substr(1, 7)), 200000), 'v');
                // At most two long lines, so that an input stays quick.
                if (value.size() > 4096 && ++long_lines > 2) value.resize(4096);
                (void)qv::http_date_parse(value);
                request.headers.add(std::move(name), std::move(value));
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    std::string raw = "GET " + request.path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers.lines()) raw += name + ": " + value + "\r\n";
    parse_head(raw + "\r\n");
    request.version = "HTTP/1.1";
    if (!qv::web_http1_head_fault(request)) {
        if (!host_lines_ok(request)) std::abort();
        std::string codings;
        for (const auto& [name, value] : request.headers.lines())
            if (name == "transfer-encoding") codings += value;
        for (char& c : codings) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!codings.empty() && codings.find("chunked") == std::string::npos) std::abort();
    }
    (void)qv::web_target_authority(request.path.substr(std::min<std::size_t>(8, request.path.size())));
    for (const auto& [name, value] : request.headers.lines())
        if (name == "cookie") cookies.push_back(value);
    (void)sessions().load(cookies, 1700000000);

    static const qv::WebRoutePattern pattern = qv::WebRoutePattern::parse("/static/{**}").value();
    const auto rest = pattern.match(request.path);
    if (!rest) return 0;
    qv::WebResponse response;
    qv::web_static_answer(site.folder, request, *rest, response);
    if (response.file) {
        char link[64];
        char target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", response.file->file->fd());
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0) std::abort();
        const std::string_view real(target, static_cast<std::size_t>(n));
        if (!real.starts_with(site.real_root + "/")) std::abort();
        if (response.file->offset + response.file->length > 10) std::abort();
    }
    return 0;
}
