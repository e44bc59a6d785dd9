// libFuzzer target: a request's path and headers, as a client may write
// them, through the static file handler, the session layer and the route
// pattern. Nothing crashes, and a file the handler sends lies inside the
// static folder (its descriptor's real path says so).
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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
                (void)qv::http_date_parse(value);
                request.headers.add(std::move(name), std::move(value));
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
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
