// One request and its response as every route of the web server sees them,
// whatever protocol carried them: the connection fills the request, the
// routing tree's handlers fill the response, and the connection writes it.
// The per-request store (the site's state, the session) travels with them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lang/result.h"
#include "net/runtime/socket_address.h"
#include "net/web/web_session.h"
#include "net/web/web_site_state.h"
#include "runtime/io_runtime.h"

namespace qv {

// Header lines in their order; names compare without regard to ASCII case.
class WebHeaders {
public:
    using Line = std::pair<std::string, std::string>;

    const std::vector<Line>& lines() const noexcept { return lines_; }
    // The first value under `name`.
    const std::string* find(std::string_view name) const;
    bool has(std::string_view name) const { return find(name) != nullptr; }
    void add(std::string name, std::string value) { lines_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every line under `name` with one.
    void set(std::string_view name, std::string value);
    void remove(std::string_view name);

private:
    std::vector<Line> lines_;
};

bool web_header_name_equals(std::string_view a, std::string_view b) noexcept;
// A header name the server may send: one or more token characters.
bool web_header_name_valid(std::string_view name) noexcept;
// A header value the server may send: no byte below 32 but tab, and no 127.
bool web_header_value_valid(std::string_view value) noexcept;
// ASCII letters in lower case, as request header names are kept.
std::string web_lower_case(std::string_view text);

struct WebRequest {
    std::string method;
    std::string path;   // as received (percent-encoded), beginning with "/"
    std::string query;  // after "?", as received; empty without one
    std::string version;  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"
    std::string scheme;   // "http" or "https"
    std::optional<std::string> host;  // the Host header (or the authority), with its port
    WebHeaders headers;                // names in lower case
    std::optional<SocketAddress> local;
    std::optional<SocketAddress> remote;
};

// An open file the response sends part of; closed with its last holder.
class WebOpenFile {
public:
    explicit WebOpenFile(int fd) noexcept : fd_(fd) {}
    ~WebOpenFile();
    WebOpenFile(const WebOpenFile&) = delete;
    WebOpenFile& operator=(const WebOpenFile&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

struct WebFileBody {
    std::shared_ptr<WebOpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t chunk_size = 0;  // bytes read at a time; 0: the server's own size
};

struct WebResponse {
    std::uint16_t status = 0;  // 0: not set, answered as 200
    WebHeaders headers;
    std::string body;
    std::optional<WebFileBody> file;  // when set, sent in place of `body`
    // The body is the server's own error text, which the error catcher may replace.
    bool error_body = false;

    std::uint16_t status_or_ok() const noexcept { return status == 0 ? 200 : status; }
    std::uint64_t body_length() const noexcept { return file ? file->length : body.size(); }
};

// Called once when a handler has filled the response.
using WebDone = std::function<void()>;

// Takes the pieces of a request body in order; an error text stops the reading.
using WebBodySink = std::function<Result<void>(std::string_view piece)>;
// Told once how a body reading ended: at the body's end, or why it stopped
// (the sink's error text, kWebBodyTooLarge, or the connection's reason).
using WebBodyDone = std::function<void(Result<void>)>;
inline constexpr std::string_view kWebBodyTooLarge = "the body is larger than the limit";

class WebExchange {
public:
    virtual ~WebExchange() = default;

    WebRequest request;
    WebResponse response;
    // The per-request store.
    std::optional<SiteState> site;
    std::optional<WebSession> session;

    // Runs `work` on the connection's own executor (a handler that waited
    // elsewhere continues there).
    virtual void post(std::function<void()> work) = 0;
    // The context the connection runs on, for waits that deliver there.
    virtual IoContext& io_context() = 0;
    // Reads the request's body, at most `limit` bytes of it, into `sink`
    // piece by piece, then calls `done`, on the connection's executor. A
    // body the handler does not read is the connection's to dispose of
    // (it never reaches the handler of the next request).
    virtual void read_body(std::uint64_t limit, WebBodySink sink, WebBodyDone done) = 0;
};

}  // namespace qv
