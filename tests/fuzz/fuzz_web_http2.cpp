// libFuzzer target: the frames a client may send an HTTP/2 connection,
// after its preface and an empty SETTINGS frame, through the web server's
// session, in pieces whose size the first byte picks. Requests are
// answered at once, one piece later, or never (their streams may be reset
// meanwhile), with bodies large enough to meet flow control; the bodies of
// some are read first (some readers stop early, some readings expire).
// Nothing crashes or leaks, no reading ends twice or goes on after its
// end, and no more requests are in work than the session allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/web/web_http2_session.h"

namespace {

qv::WebResponse answer_for(std::int32_t stream) {
    static const std::uint16_t kStatuses[] = {200, 204, 304, 404, 500};
    qv::WebResponse r;
    r.status = kStatuses[static_cast<std::uint32_t>(stream) / 3 % 5];
    r.headers.set("Content-Type", "text/plain");
    r.headers.add("X-Stream", std::to_string(stream));
    r.body.assign(stream % 7 == 0 ? 70000 : static_cast<std::size_t>(stream % 50), 'b');
    return r;
}

void drain(qv::WebHttp2Session& session) {
    for (int i = 0; i < 64; ++i) {
        std::string out;
        session.take_output(out, 1 << 20);
        if (out.empty()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64 * 16;
    std::vector<std::int32_t> now;
    std::vector<std::int32_t> later;
    std::vector<std::int32_t> readers;
    qv::WebHttp2Session session({4096, false}, [&](std::int32_t stream, qv::WebRequest request) {
        if (request.version != "HTTP/2.0") std::abort();
        if (stream % 5 == 1) readers.push_back(stream);
        switch (stream % 3) {
            case 0: now.push_back(stream); break;
            case 1: later.push_back(stream); break;
            default: break;  // never answered
        }
    });
    static const std::string kStart = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    session.receive(kStart.data(), kStart.size());
    drain(session);
    const char* rest = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    while (left > 0) {
        const std::size_t n = left < piece ? left : piece;
        const bool going_on = session.receive(rest, n);
        rest += n;
        left -= n;
        for (std::int32_t s : readers) {
            auto ended = std::make_shared<bool>(false);
            auto read = std::make_shared<std::size_t>(0);
            session.read_body(s, {[ended, read, s](std::string_view piece) {
                                      if (*ended) std::abort();
                                      *read += piece.size();
                                      return s % 4 != 0 || *read < 100;
                                  },
                                  [ended](bool) {
                                      if (*ended) std::abort();
                                      *ended = true;
                                  }});
        }
        readers.clear();
        if (n % 89 == 0) session.expire_bodies();
        std::vector<std::int32_t> due = std::move(later);
        later.clear();
        for (std::int32_t s : now) session.respond(s, answer_for(s));
        now.clear();
        for (std::int32_t s : due) session.respond(s, answer_for(s));
        if (session.in_progress() > qv::kWebHttp2MaxStreams) std::abort();
        if (n % 97 == 0) session.shut_down();
        drain(session);
        if (!going_on) break;
    }
    session.finished();
    return 0;
}
