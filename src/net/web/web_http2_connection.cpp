// HTTP/2 connections: the transport an HTTP/1.1 connection handed over,
// read into a WebHttp2Session whose output is written back one batch at a
// time. Each request goes through the routing tree as a WebExchange, as
// HTTP/1.1 requests do, and its answer goes back to the session on the
// connection's executor.
//
// Time limits: while no request is in work the header time limit runs
// (from the connection's start for its preface, and then as the idle
// limit), and when it passes the connection says GOAWAY and ends; the
// goodbye itself is bounded by the same limit. While a route waits for
// more of a request body, the same limit runs from the last bytes that
// came: past it the streams still waiting are reset. An answer whose body
// does not move on for the write time limit (the client keeps its window
// shut) has its stream reset; a write that makes no progress for as long
// closes the connection (the transport's own limit).
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <utility>

#include "net/web/web_connection.h"
#include "net/web/web_exchange.h"
#include "net/web/web_http2_session.h"
#include "net/web/web_router.h"
#include "net/web/web_transport.h"

namespace qv {
namespace {

constexpr std::size_t kReadSize = 32768;
// Output handed to one write.
constexpr std::size_t kWriteBatch = 65536;

class Http2Connection;

class Http2Exchange final : public WebExchange {
public:
    Http2Exchange(std::shared_ptr<WebTransport> transport, std::weak_ptr<Http2Connection> connection,
                  std::int32_t stream)
        : transport_(std::move(transport)), connection_(std::move(connection)), stream_(stream) {}
    void post(std::function<void()> work) override { transport_->post(std::move(work)); }
    IoContext& io_context() override { return transport_->io_context(); }
    void read_body(std::uint64_t limit, WebBodySink sink, WebBodyDone done) override;

private:
    std::shared_ptr<WebTransport> transport_;
    std::weak_ptr<Http2Connection> connection_;
    std::int32_t stream_;
};

class Http2Connection final : public WebConnection, public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(std::shared_ptr<const WebServeContext> context, const WebHttp2Start& start)
        : context_(std::move(context)),
          transport_(start.transport),
          id_(start.id),
          local_(start.local),
          remote_(start.remote),
          session_(WebHttp2Settings{context_->header_limit, transport_->tls()},
                   [this](std::int32_t stream, WebRequest request) { take(stream, std::move(request)); }),
          answer_timer_(transport_->io_context()) {}

    ~Http2Connection() override { context_->connections->remove(id_); }

    // The deadline HTTP/1.1 set at the connection's start still runs: the
    // handshake and the preface together have the header time limit.
    void start(std::string_view received) {
        transport_->on_deadline([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->deadline_passed();
        });
        if (!context_->connections->replace(id_, weak_from_this())) going_away();
        if (!received.empty()) feed(received.data(), received.size());
        flush();
        if (!failed_) read();
    }

    void close() override {
        transport_->post([self = shared_from_this()] { self->close_now(); });
    }

    void finish() override {
        transport_->post([self = shared_from_this()] {
            if (self->closed_) return;
            self->going_away();
            self->flush();
        });
    }

private:
    void read() {
        reading_ = true;
        transport_->read_some(in_.data(), in_.size(), [self = shared_from_this()](bool ok, std::size_t n) {
            self->reading_ = false;
            if (!ok || self->closed_) return self->close_now();
            if (self->ended_) return self->say_goodbye();
            self->feed(self->in_.data(), n);
            self->flush();
            if (!self->failed_ && !self->ended_) self->read();
        });
    }

    void feed(const char* data, std::size_t size) {
        receiving_ = true;
        if (!session_.receive(data, size)) failed_ = true;
        receiving_ = false;
        watch_idle(true);
    }

    // Writes what the session has to send, one batch at a time; ends the
    // connection once there is nothing more to say.
    void flush() {
        if (writing_ || receiving_ || ended_) return;
        out_.clear();
        session_.take_output(out_, kWriteBatch);
        if (out_.empty()) {
            if (failed_ || session_.finished()) return end();
            // The last answer may have gone: the idle limit runs from now.
            watch_idle();
            return watch_answers();
        }
        writing_ = true;
        transport_->write(out_.data(), out_.size(), [self = shared_from_this()](bool ok, std::size_t) {
            self->writing_ = false;
            if (!ok) return self->close_now();
            self->flush();
        });
    }

    void take(std::int32_t stream, WebRequest request) {
        auto exchange = std::make_shared<Http2Exchange>(transport_, weak_from_this(), stream);
        exchange->request = std::move(request);
        exchange->request.local = local_;
        exchange->request.remote = remote_;
        try {
            context_->router->serve(exchange, [self = shared_from_this(), stream, exchange] {
                self->transport_->dispatch([self, stream, exchange] { self->answer(stream, *exchange); });
            });
        } catch (const std::exception&) {
            exchange->response = WebResponse{};
            exchange->response.status = 500;
            web_catch_errors(exchange->request, exchange->response);
            answer(stream, *exchange);
        }
    }

public:
    // The body of a request taken on `stream`, on the executor.
    void read_body(std::int32_t stream, WebHttp2BodyReader reader) {
        if (closed_) return reader.end(false);
        session_.read_body(stream, std::move(reader));
        watch_idle();
        flush();
    }

private:
    void answer(std::int32_t stream, WebExchange& exchange) {
        if (ended_) return;
        session_.respond(stream, std::move(exchange.response));
        flush();
    }

    // The header time limit runs from the moment no request is in work.
    void watch_idle(bool arrived = false) {
        if (going_away_) return;
        const bool idle = session_.in_progress() == 0;
        const bool waiting = session_.bodies_waiting() > 0;
        if (idle == idle_ && waiting == waiting_ && !(waiting && arrived)) return;
        idle_ = idle;
        waiting_ = waiting;
        if (idle || waiting) transport_->set_deadline(WebTransport::Clock::now() + context_->header_timeout);
        else transport_->set_deadline(std::nullopt);
    }

    // While answers are being sent, each must move on within the write time
    // limit. The timer's own completion runs anywhere: it only posts.
    void watch_answers() {
        if (answer_timer_armed_ || closed_) return;
        const auto moved = session_.answers_moved();
        if (!moved) return;
        answer_timer_armed_ = true;
        answer_timer_.expires_at(*moved + context_->write_timeout);
        answer_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            self->transport_->dispatch([self, ec] {
                self->answer_timer_armed_ = false;
                if (ec || self->closed_) return;
                self->session_.expire_answers(WebTransport::Clock::now() - self->context_->write_timeout);
                self->flush();
                self->watch_answers();
            });
        });
    }

    void going_away() {
        going_away_ = true;
        session_.shut_down();
    }

    void deadline_passed() {
        if (closed_) return;
        if (ended_ || going_away_) return close_now();
        if (waiting_ && !idle_) {
            session_.expire_bodies();
            watch_idle();
            return flush();
        }
        going_away();
        transport_->set_deadline(WebTransport::Clock::now() + context_->header_timeout);
        flush();
    }

    // Says goodbye as the protocol has it, within the header time limit, and
    // closes. TLS reads while it says goodbye, so a read still waiting
    // (the client closes after GOAWAY) comes first.
    void end() {
        if (ended_) return;
        ended_ = true;
        transport_->set_deadline(WebTransport::Clock::now() + context_->header_timeout);
        if (!reading_) say_goodbye();
    }

    void say_goodbye() {
        transport_->shutdown([self = shared_from_this()] { self->close_now(); });
    }

    void close_now() {
        if (closed_) return;
        closed_ = ended_ = true;
        answer_timer_.cancel();
        transport_->close();
    }

    std::shared_ptr<const WebServeContext> context_;
    std::shared_ptr<WebTransport> transport_;
    std::uint64_t id_;
    std::optional<SocketAddress> local_;
    std::optional<SocketAddress> remote_;
    WebHttp2Session session_;
    std::array<char, kReadSize> in_{};
    std::string out_;
    boost::asio::steady_timer answer_timer_;
    bool answer_timer_armed_ = false;
    bool reading_ = false;
    bool receiving_ = false;   // inside the session: its output waits
    bool writing_ = false;
    bool idle_ = true;         // no request in work
    bool waiting_ = false;     // a route waits for more of a request body
    bool going_away_ = false;  // GOAWAY said (or to be said)
    bool failed_ = false;      // nothing more is read
    bool ended_ = false;       // saying goodbye
    bool closed_ = false;
};

// The session's pieces go to the sink, counted against the limit; the end
// is told on the executor after the session's call has returned.
void Http2Exchange::read_body(std::uint64_t limit, WebBodySink sink, WebBodyDone done) {
    struct Reading {
        std::uint64_t limit;
        WebBodySink sink;
        WebBodyDone done;
        std::uint64_t read = 0;
    };
    auto reading = std::make_shared<Reading>(Reading{limit, std::move(sink), std::move(done)});
    auto finish = [transport = transport_, reading](Result<void> outcome) {
        transport->post([reading, outcome = std::move(outcome)]() mutable {
            if (auto told = std::exchange(reading->done, nullptr)) told(std::move(outcome));
        });
    };
    WebHttp2BodyReader reader{
        [reading, finish](std::string_view piece) {
            reading->read += piece.size();
            Result<void> taken = reading->read > reading->limit ? fail(std::string(kWebBodyTooLarge))
                                                                : reading->sink(piece);
            if (taken) return true;
            finish(std::move(taken));
            return false;
        },
        [finish](bool whole) {
            finish(whole ? Result<void>() : fail(std::string("the connection has closed")));
        }};
    transport_->dispatch([connection = connection_, stream = stream_, reader = std::move(reader)]() mutable {
        auto live = connection.lock();
        if (!live) return reader.end(false);
        live->read_body(stream, std::move(reader));
    });
}

}  // namespace

void web_http2_serve(std::shared_ptr<const WebServeContext> context, WebHttp2Start start) {
    auto connection = std::make_shared<Http2Connection>(std::move(context), start);
    connection->start(start.received);
}

}  // namespace qv
