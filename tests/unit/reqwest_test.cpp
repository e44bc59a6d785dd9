// The reqwest module's pieces: builder messages, the settings reader, the
// pool's idle sweep, URL texts, charsets, MIME types, the JSON body, and
// the send failures, some against a small loopback server of this file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "net/http_client/http_body_text.h"
#include "net/http_client/http_client_pool.h"
#include "net/http_client/http_client_settings.h"
#include "net/http_client/http_mime.h"
#include "net/http_client/http_url_text.h"
#include "net/http_client/reqwest_json.h"
#include "net/http_client/reqwest_module.h"
#include "runtime_child.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Answers a few fixed paths on 127.0.0.1, one thread per connection.
class LoopbackServer {
public:
    LoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listener_);
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
    std::string base() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd >= 0 && connections_.size() < 32) connections_.emplace_back([this, fd] { serve(fd); });
            else if (fd >= 0) ::close(fd);
        }
    }
    void send_text(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }
    void serve(int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const auto start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        if (path == "/redirect") {
            send_text(fd, "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (path.starts_with("/slow")) {
            std::this_thread::sleep_for(30ms);
            send_text(fd, ok);
        } else if (path == "/hang") {
            for (int i = 0; i < 300 && !stop_; ++i) std::this_thread::sleep_for(10ms);
        } else if (path == "/short") {
            send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");
        } else {
            send_text(fd, ok);
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

RequestSpec spec_for(std::string url) {
    RequestSpec spec;
    spec.url = std::move(url);
    return spec;
}

std::string send_error(const RequestSpec& spec) {
    auto sent = reqwest_send(spec);
    return sent ? std::string("(sent)") : sent.error();
}

TEST(ReqwestBuilder, MessagesOfUnusableArguments) {
    const Value object = value_object_from_map(ObjectMap{});
    struct Case {
        std::string_view method;
        std::vector<Value> args;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"header", {}, "reqwest.header() requires object or key/value parameters"},
        {"header", {Value::string("X-A")}, "reqwest.header() requires object or key/value parameters"},
        {"form", {}, "reqwest.form() requires an object argument"},
        {"form", {Value::integer(1)}, "The argument must be an object"},
        {"query", {Value::string("a=1")}, "The argument must be an object"},
        {"multipart", {}, "reqwest.multipart() requires an object argument"},
        {"multipart", {Value::string("x")}, "reqwest.multipart() requires an object argument"},
        {"redirect_policy", {Value::string("-1")},
         "reqwest.redirect_policy() accepts `default`, `none`, or a maximum redirect count"},
    };
    const RequestSpec spec = spec_for("http://x/");
    for (const Case& c : cases) {
        auto args = c.args;
        auto result = reqwest_builder_call(spec, c.method, args);
        ASSERT_TRUE(result.has_value()) << c.method;
        ASSERT_FALSE(result->ok()) << c.method;
        EXPECT_EQ(result->error(), c.message) << c.method;
    }
    EXPECT_FALSE(reqwest_builder_call(spec, "sned", {}).has_value());
    EXPECT_TRUE(reqwest_builder_call(spec, "form", {object}).value().ok());
}

TEST(ReqwestBuilder, RedirectPolicies) {
    using Kind = RedirectPolicy::Kind;
    struct Case {
        Value arg;
        RedirectPolicy policy;
    };
    const std::vector<Case> cases = {
        {Value::integer(0), {Kind::None, 0}},        {Value::integer(-3), {Kind::None, 0}},
        {Value::integer(4), {Kind::Limited, 4}},     {Value::number(0.0), {Kind::None, 0}},
        {Value::number(2.7), {Kind::Limited, 2}},    {Value::number(1e30), {Kind::Limited, UINT64_MAX}},
        {Value::string("0"), {Kind::Limited, 0}},    {Value::string(" NONE "), {Kind::None, 0}},
        {Value::string(""), {Kind::Default, 0}},     {Value::string("Default"), {Kind::Default, 0}},
        {Value::string("+7"), {Kind::Limited, 7}},   {Value::boolean(true), {Kind::Default, 0}},
    };
    for (const Case& c : cases) {
        if (c.arg.is_bool()) {
            // "true" is no policy word.
            EXPECT_FALSE(reqwest_builder_call(spec_for("u"), "redirect_policy", {c.arg}).value().ok());
            continue;
        }
        auto built = reqwest_builder_call(spec_for("u"), "redirect_policy", {c.arg}).value();
        ASSERT_TRUE(built.ok()) << value_to_string(c.arg);
        EXPECT_EQ(request_spec_of(built.value()).redirect, c.policy) << value_to_string(c.arg);
    }
}

TEST(ReqwestSettings, ReadFromTheEnvironment) {
    struct Case {
        std::string_view name, value;
        std::string_view error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"QV_HTTP_CLIENT_POOL", " On ", ""},
        {"QV_HTTP_CLIENT_POOL", "maybe", "QV_HTTP_CLIENT_POOL must be true/false or 1/0"},
        {"QV_HTTP_CLIENT_POOL_LIMIT", "1024", ""},
        {"QV_HTTP_CLIENT_POOL_LIMIT", "0", "QV_HTTP_CLIENT_POOL_LIMIT must be an integer between 1 and 1024"},
        {"QV_HTTP_CLIENT_POOL_LIMIT", "1025", "QV_HTTP_CLIENT_POOL_LIMIT must be an integer between 1 and 1024"},
        {"QV_HTTP_CLIENT_IDLE_TTL_MS", "0", ""},
        {"QV_HTTP_CLIENT_IDLE_TTL_MS", "-1", "QV_HTTP_CLIENT_IDLE_TTL_MS must be an integer not less than 0"},
        {"QV_HTTP_SLOW_MS", "soon", "QV_HTTP_SLOW_MS must be an integer not less than 0"},
    };
    for (const Case& c : cases) {
        const std::string name(c.name);
        ::setenv(name.c_str(), std::string(c.value).c_str(), 1);
        auto read = http_client_settings_from_env();
        ::unsetenv(name.c_str());
        if (c.error.empty()) {
            EXPECT_TRUE(read.ok()) << name << "=" << c.value;
        } else {
            ASSERT_FALSE(read.ok()) << name << "=" << c.value;
            EXPECT_EQ(read.error(), c.error);
        }
    }
    ::setenv("QV_HTTP_CLIENT_POOL", "off", 1);
    ::setenv("QV_HTTP_CLIENT_POOL_LIMIT", "7", 1);
    auto read = http_client_settings_from_env();
    ::unsetenv("QV_HTTP_CLIENT_POOL");
    ::unsetenv("QV_HTTP_CLIENT_POOL_LIMIT");
    ASSERT_TRUE(read.ok());
    EXPECT_FALSE(read.value().enabled);
    EXPECT_EQ(read.value().pool_limit, 7u);
    EXPECT_EQ(read.value().idle_ttl_ms, 300000u);
    EXPECT_EQ(read.value().slow_ms, 0u);
}

TEST(ReqwestPool, IdleSweepRemovesEntriesAtTheirIdleTime) {
    const auto now = HttpPoolClock::now();
    auto entries_idle_for = [&](std::initializer_list<int> ages_ms) {
        HttpPoolMap map;
        std::uint64_t n = 0;
        for (int age : ages_ms) {
            HttpClientKey key;
            key.proxy = "p" + std::to_string(n++);
            map.emplace(key, HttpPoolEntry{nullptr, now - std::chrono::milliseconds(age)});
        }
        return map;
    };
    const std::uint64_t evicted = http_client_counters().evicted.load();
    auto map = entries_idle_for({0, 99, 100, 5000, -20});
    http_client_pool_sweep_idle(map, now, 100);
    EXPECT_EQ(map.size(), 3u);  // 0, 99 and the one used "after" now
    EXPECT_EQ(http_client_counters().evicted.load() - evicted, 2u);
    auto kept = entries_idle_for({0, 1000000});
    http_client_pool_sweep_idle(kept, now, 0);  // 0: never by age
    EXPECT_EQ(kept.size(), 2u);
}

TEST(ReqwestUrls, RedactionQueryAndSlowCallForms) {
    EXPECT_EQ(redact_url_credentials("http://user:pw@h.example/p?q=1"), "http://***:***@h.example/p?q=1");
    EXPECT_EQ(redact_url_credentials("http://user@h.example"), "http://***@h.example/");
    EXPECT_EQ(redact_url_credentials("http://:pw@h.example/"), "http://:***@h.example/");
    EXPECT_EQ(redact_url_credentials("not a url"), "not a url");
    // A text that does not parse keeps its credentials out of sight too,
    // and its control characters cannot act on a terminal or a log.
    EXPECT_EQ(redact_url_credentials("http://user:pw@h.example:99999/p"), "http://***:***@h.example:99999/p");
    EXPECT_EQ(redact_url_credentials("user:pw@[::1"), "***:***@[::1");
    EXPECT_EQ(redact_url_credentials("http://:pw@[::1/a@b"), "http://:***@[::1/a@b");
    EXPECT_EQ(redact_url_credentials("http://u:@[::1"), "http://***:@[::1");
    EXPECT_EQ(redact_url_credentials("http://[::1\x1b]\r\n\t/"), "http://[::1\\x1b]\\r\\n\\t/");
    EXPECT_EQ(slow_call_url_text("https://u:p@h.example:8443/a/b?secret=1#top"), "https://***:***@h.example:8443/a/b");
    EXPECT_EQ(slow_call_url_text("::"), "<invalid-url>");
    EXPECT_EQ(slow_call_line("GE\r\nT\x7f", "http://u:p@h/x?q", 12), "Slow QV HTTP call: GE\\r\\nT\\x7f http://***:***@h/x took 12 milliseconds\n");

    EXPECT_EQ(request_url_with_query("not a url", {}).value(), "not a url");
    EXPECT_EQ(request_url_with_query("http://h/p", {{"a", "1"}, {"a", "x y"}}).value(), "http://h/p?a=1&a=x+y");
    EXPECT_EQ(request_url_with_query("http://h/p?k=v#f", {{"&", "é"}}).value(), "http://h/p?k=v&%26=%C3%A9#f");
    EXPECT_EQ(request_url_with_query("http://h/?", {{"a", ""}}).value(), "http://h/?a=");
    EXPECT_EQ(request_url_with_query("http://u:p@h:99999/", {{"a", "1"}}).error(),
              "Invalid URL `http://***:***@h:99999/`: invalid port number");
}

TEST(ReqwestBodies, CharsetsAndByteOrderMarks) {
    struct Case {
        std::string_view body, charset, text;
    };
    const std::vector<Case> cases = {
        {"caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
        {"\x80", "latin1", "\xE2\x82\xAC"},  // web content's Latin-1 is Windows-1252
        {"a\xFF" "b", "", "a\xEF\xBF\xBD" "b"},
        {"\xC3\xA9", "no-such-charset", "\xC3\xA9"},
        {"\xC3\xA9", "UTF-8//TRANSLIT", "\xC3\xA9"},
        {"\xEF\xBB\xBFhi", "iso-8859-1", "hi"},
        {"\xFF\xFEh\0i\0"sv, "", "hi"},
        {"\xFE\xFF\0h\0i"sv, "utf-8", "hi"},
        {"\x93\xFA\x96\x7B", "Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"h\0\xD8"sv, "utf-16le", "h\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_body_text(c.body, c.charset), c.text) << c.charset;

    EXPECT_EQ(content_type_charset("text/html; charset=\"koi8-r\"").value(), "koi8-r");
    EXPECT_EQ(content_type_charset("text/html;CHARSET=utf-8").value(), "utf-8");
    EXPECT_FALSE(content_type_charset("text/html").has_value());
    EXPECT_FALSE(content_type_charset("text; charset=latin1").has_value());
}

TEST(ReqwestBodies, MimeTypes) {
    EXPECT_TRUE(parse_mime_type("image/svg+xml").ok());
    EXPECT_TRUE(parse_mime_type("text/plain; charset=utf-8; format=\"a b\"").ok());
    for (std::string_view bad : {"", "text", "text/", "/plain", "text/plain; x", "te xt/plain", "text/plain; a=\"b"})
        EXPECT_FALSE(parse_mime_type(bad).ok()) << bad;
    EXPECT_EQ(mime_type_for_path("dir.d/photo.JPG"), "image/jpeg");
    EXPECT_EQ(mime_type_for_path("a/b/notes.txt"), "text/plain");
    EXPECT_EQ(mime_type_for_path("woff2.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for_path("zip.zip"), "application/zip");
    EXPECT_EQ(mime_type_for_path("7z.7z"), "application/x-7z-compressed");
    for (std::string_view none : {"README", ".profile", "a.unknown", "dir.txt/file"})
        EXPECT_EQ(mime_type_for_path(none), "application/octet-stream") << none;
}

TEST(ReqwestBodies, JsonOfScriptValues) {
    ObjectMap inner;
    inner.set("z", Value::number(std::nan("")));
    inner.set("a", Value::empty());
    ObjectMap outer;
    outer.set("b", value_object_from_map(std::move(inner)));
    outer.set("B", value_array_from({Value::integer(1), Value::number(2.5), Value::boolean(false)}));
    outer.set("\xC3\xA9", Value::module(ValueKind::Math));
    EXPECT_EQ(reqwest_value_to_json(value_object_from_map(std::move(outer))),
              "{\"B\":[1,2.5,false],\"b\":{\"a\":null,\"z\":null},\"\xC3\xA9\":\"Math\"}");
    Value loop = Value::new_array();
    loop.as_array().items.push_back(loop);
    EXPECT_THROW(reqwest_value_to_json(loop), ValueDepthError);
    loop.as_array().items.clear();
}

TEST(ReqwestSend, FailuresBeforeAnyConnection) {
    RequestSpec bad_method = spec_for("http://127.0.0.1:1/");
    bad_method.method = "";
    EXPECT_EQ(send_error(bad_method), "Invalid HTTP method ``: invalid HTTP method");
    bad_method.method = "GE T";
    EXPECT_EQ(send_error(bad_method), "Invalid HTTP method `GE T`: invalid HTTP method");
    bad_method.method = "GET\r\nX-Evil: 1";
    EXPECT_EQ(send_error(bad_method), "Invalid HTTP method `GET\\r\\nX-Evil: 1`: invalid HTTP method");

    RequestSpec bad_url = spec_for("http://u:secret@[::1/");
    bad_url.query = {{"a", "1"}};
    EXPECT_EQ(send_error(bad_url), "Invalid URL `http://***:***@[::1/`: invalid IPv6 address");

    RequestSpec missing_file = spec_for("http://127.0.0.1:1/");
    missing_file.body = MultipartBody{{{"f", MultipartFile{"/no/such/file.txt", std::nullopt, std::nullopt}}}};
    EXPECT_EQ(send_error(missing_file),
              "failed to read multipart file `/no/such/file.txt`: No such file or directory (os error 2)");
    RequestSpec bad_mime = spec_for("http://127.0.0.1:1/");
    bad_mime.body = MultipartBody{{{"f", MultipartFile{"/etc/hostname", std::nullopt, std::string("text")}}}};
    EXPECT_EQ(send_error(bad_mime),
              "Invalid multipart MIME type `text`: a slash (/) is missing between the type and subtype");

    // A header cannot split the request, and only HTTP is spoken.
    RequestSpec injected = spec_for("http://127.0.0.1:1/");
    injected.headers = {{"X-A", "1\r\nX-Evil: 2"}};
    EXPECT_EQ(send_error(injected), "HTTP request `http://127.0.0.1:1/` failed: invalid HTTP header value for `X-A`");
    injected.headers = {{"Bad Name", "1"}};
    EXPECT_EQ(send_error(injected), "HTTP request `http://127.0.0.1:1/` failed: invalid HTTP header name `Bad Name`");
    injected.headers = {{"Bad\x1bName", "1"}};
    EXPECT_EQ(send_error(injected), "HTTP request `http://127.0.0.1:1/` failed: invalid HTTP header name `Bad\\x1bName`");
    // The client frames the body: a framing of the script's own would let
    // the body run on into the next request of a pooled connection.
    for (const char* framing : {"Content-Length", "transfer-encoding"}) {
        RequestSpec framed = spec_for("http://127.0.0.1:1/");
        framed.headers = {{framing, "5"}};
        framed.body = TextBody{"0123456789"};
        EXPECT_EQ(send_error(framed), "HTTP request `http://127.0.0.1:1/` failed: the `" + std::string(framing) +
                                          "` header is set by the HTTP client from the body, not by a script");
    }
    const std::string file_error = send_error(spec_for("file:///etc/hostname"));
    EXPECT_TRUE(file_error.starts_with("HTTP request `file:///etc/hostname` failed: ")) << file_error;

    RequestSpec bad_proxy = spec_for("http://127.0.0.1:1/");
    bad_proxy.proxy = "ftp://u:p@proxy.example";
    EXPECT_EQ(send_error(bad_proxy), "Invalid HTTP proxy `ftp://***:***@proxy.example/`: unknown proxy scheme `ftp`");
    bad_proxy.proxy = "u:secret@[::1";
    EXPECT_EQ(send_error(bad_proxy), "Invalid HTTP proxy `***:***@[::1`: unknown proxy scheme `u`");
}

TEST(ReqwestSend, ProxySetups) {
    EXPECT_EQ(http_proxy_setup("127.0.0.1:3128").value().url, "http://127.0.0.1:3128");
    EXPECT_EQ(http_proxy_setup("socks5://h.example").value().url, "socks5://h.example:1080");
    EXPECT_EQ(http_proxy_setup("socks5h://h.example:9").value().url, "socks5h://h.example:9");
    EXPECT_EQ(http_proxy_setup("http://h.example").value().url, "http://h.example:80");
    const auto with_user = http_proxy_setup("https://a%40b:p%3A@h.example").value();
    EXPECT_EQ(with_user.url, "https://h.example:443");
    EXPECT_EQ(with_user.username, "a@b");
    EXPECT_EQ(with_user.password, "p:");
}

TEST(ReqwestSend, RedirectLimitsTimeLimitAndCutBodies) {
    LoopbackServer server;
    RequestSpec follow = spec_for(server.url("/redirect"));
    auto followed = reqwest_send(follow);
    ASSERT_TRUE(followed.ok()) << followed.error();
    EXPECT_EQ(followed.value().as_object().map.find("body")->text(), "ok");

    follow.redirect = RedirectPolicy{RedirectPolicy::Kind::Limited, 0};
    const std::string refused = send_error(follow);
    EXPECT_TRUE(refused.starts_with("HTTP request `" + server.url("/redirect") + "` failed: ")) << refused;
    EXPECT_NE(refused.find("redirects"), std::string::npos) << refused;

    RequestSpec hang = spec_for(server.url("/hang"));
    hang.timeout_ms = 200;
    EXPECT_EQ(send_error(hang), "Asynchronous I/O task execution exceeded 200 milliseconds");

    EXPECT_TRUE(send_error(spec_for(server.url("/short"))).starts_with("failed to read HTTP response: "));
}

TEST(ReqwestSendChild, SlowCallLine) {
    if (!test::in_runtime_child()) GTEST_SKIP() << "runs in a child process";
    LoopbackServer server;
    RequestSpec slow = spec_for("http://user:pw@" + server.base() + "/slow?token=secret#part");
    slow.method = "PATCH";
    ASSERT_TRUE(reqwest_send(slow).ok());
    EXPECT_EQ(http_client_counters().slow_calls.load(), 1u);
}

TEST(ReqwestSend, SlowCallLine) {
    const test::ChildOutput child = test::run_test_in_child("ReqwestSendChild.SlowCallLine", {{"QV_HTTP_SLOW_MS", "1"}});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    const std::regex line(R"(Slow QV HTTP call: PATCH http://\*\*\*:\*\*\*@127\.0\.0\.1:\d+/slow took \d+ milliseconds\n)");
    EXPECT_TRUE(std::regex_search(child.err, line)) << child.err;
}

}  // namespace
}  // namespace qv
