/*
 * Connects, reads, writes and closes TCP connections for scripts, as blocking calls laid over
 * asynchronous Boost.Asio work. ConnectAttempt resolves an address and yields a TcpStreamHolder,
 * which tcp_connect puts into the connection table; later calls find it again by id. An operation
 * on a client stream runs on the socket's strand and takes the holder's lock first, so that
 * operations on one stream follow one another while the calling thread waits in io_block_on. Ids
 * of server-accepted connections arrive here too: their writes and closes go to the connection's
 * write side, and reading them is refused.
 */
#include "net/tcp/tcp_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <functional>

#include "lang/value_text.h"
#include "libs/bytes/bytes_support.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_messages.h"
#include "net/runtime/net_settings.h"
#include "net/runtime/socket_address.h"
#include "net/tcp/tcp_server.h"
#include "net/tcp/tcp_state_table.h"
#include "net/tcp/tcp_stream_options.h"
#include "runtime/io_runtime.h"
#include "runtime/net_handle.h"

namespace qv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// A client connection's stream. Its reads, writes and close take the lock
// in turn; the lock, like the socket, is used only on the socket's strand.
struct TcpStreamHolder {
    explicit TcpStreamHolder(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Stays true while the lock passes from one operation to the next; only stream_unlock with
    // nobody waiting clears it.
    bool busy = false;
    // Operations in order of arrival. Each holds a reference to this holder, so the stream lives
    // until they have had their turn.
    std::deque<std::function<void()>> waiting;
    std::uint64_t serial = 0;  // the operation that holds the lock now
    // Bytes a read received after its caller had stopped waiting (its time
    // limit passed before the cancel reached the socket): the next read's.
    Bytes unread;
};

namespace {

// The most that one read returns; a longer message from the peer takes several reads.
constexpr std::size_t kReadChunk = 8192;

// Runs `work` on the strand once the lock is free; `work` ends by calling
// stream_unlock.
void with_stream_lock(const std::shared_ptr<TcpStreamHolder>& h, std::function<void()> work) {
    // The post brings the test of busy and the push onto the strand, which is why neither needs a
    // mutex. Work that ended without stream_unlock would leave busy set, and later operations on
    // the stream would queue for good.
    asio::post(h->socket.get_executor(), [h, work = std::move(work)]() mutable {
        if (h->busy) {
            h->waiting.push_back(std::move(work));
            return;
        }
        h->busy = true;
        work();
    });
}

void stream_unlock(TcpStreamHolder& h) {
    // Makes a late cancel miss. If a read held the lock as serial 4, its end makes this 5, and a
    // cancel posted for 4 leaves the write that runs now alone.
    ++h.serial;
    if (h.waiting.empty()) {
        h.busy = false;
        return;
    }
    // busy stays true during the handover, so an operation that arrives before the posted one runs
    // still queues behind it.
    std::function<void()> next = std::move(h.waiting.front());
    h.waiting.pop_front();
    asio::post(h.socket.get_executor(), std::move(next));
}

// An operation that lost to its time limit stops its socket work, unless
// the lock has passed to another operation meanwhile.
void cancel_when_told(const std::shared_ptr<TcpStreamHolder>& h, const std::shared_ptr<IoCancellation>& cancel) {
    // The serial is read while the caller holds the lock, so this must be called after the lock is
    // taken and before the socket work starts.
    cancel->on_cancel([h, serial = h->serial] {
        asio::post(h->socket.get_executor(), [h, serial] {
            boost::system::error_code ignored;
            if (h->busy && h->serial == serial) h->socket.cancel(ignored);
        });
    });
}

// Gives up once the operation lost to its time limit while it waited for the lock.
bool gave_up(TcpStreamHolder& h, const IoCancellation& cancel) {
    // When this returns true the lock is already released: the caller must only report the failure
    // and must not unlock again.
    if (!cancel.cancelled()) return false;
    stream_unlock(h);
    return true;
}

// Reads what is there now without waiting for the reactor; waits for it
// only when nothing is. (A stream whose end was read once reports its end
// again at once: the reactor would wait for a readiness change that never
// comes.)
template <class Handler>
void read_now_or_later(tcp::socket& socket, asio::mutable_buffer buffer, Handler handler) {
    boost::system::error_code ec;
    // Without non-blocking mode the read_some below could hold up the strand's thread until the
    // peer sends something.
    socket.non_blocking(true, ec);
    std::size_t n = 0;
    if (!ec) n = socket.read_some(buffer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return socket.async_read_some(buffer, std::move(handler));
    // Posted rather than called, so the handler runs after the caller has returned, as it does on
    // the asynchronous path. Errors, the end of the stream included, take this way too.
    asio::post(socket.get_executor(), [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
}

IoOperation<Bytes> stream_read(std::shared_ptr<TcpStreamHolder> holder, std::size_t size) {
    return [holder, size](IoContext&, const std::shared_ptr<IoCancellation>& cancel, IoDone<Bytes> done) {
        with_stream_lock(holder, [holder, size, cancel, done] {
            if (gave_up(*holder, *cancel)) return done(fail(std::string("cancelled")));
            // Bytes left over from a cancelled read come before anything new from the socket, or
            // the stream's order would break. With 8192 bytes kept and a size of 1000, this read
            // returns 1000 and leaves 7192 for the next; the socket is not touched.
            if (!holder->unread.empty()) {
                const std::size_t n = std::min(size, holder->unread.size());
                Bytes bytes(holder->unread.begin(), holder->unread.begin() + static_cast<std::ptrdiff_t>(n));
                holder->unread.erase(holder->unread.begin(), holder->unread.begin() + static_cast<std::ptrdiff_t>(n));
                stream_unlock(*holder);
                return done(std::move(bytes));
            }
            cancel_when_told(holder, cancel);
            // Shared with the handler, since the buffer must outlive this function while the read
            // is pending.
            auto buffer = std::make_shared<Bytes>(size);
            read_now_or_later(
                holder->socket, asio::buffer(*buffer),
                [holder, buffer, cancel, done](const boost::system::error_code& ec, std::size_t n) {
                    // The caller has already gone, so the bytes are kept instead of being lost.
                    // unread was empty when this read began and the lock was held since, so
                    // appending keeps the order; the unlock comes after it, so the next operation
                    // finds the bytes there.
                    if (!ec && n > 0 && cancel->cancelled()) {
                        holder->unread.insert(holder->unread.end(), buffer->begin(),
                                              buffer->begin() + static_cast<std::ptrdiff_t>(n));
                        stream_unlock(*holder);
                        return done(fail(std::string("cancelled")));
                    }
                    stream_unlock(*holder);
                    // The peer's end of stream is no error: the caller sees it as an empty result.
                    if (ec == asio::error::eof) return done(Bytes{});
                    if (ec) return done(fail(net_op_error_text("tcp.read", net_io_error(ec))));
                    buffer->resize(n);
                    done(std::move(*buffer));
                });
        });
    };
}

IoOperation<std::uint64_t> stream_write(std::shared_ptr<TcpStreamHolder> holder, std::shared_ptr<const Bytes> data) {
    return [holder, data](IoContext&, const std::shared_ptr<IoCancellation>& cancel, IoDone<std::uint64_t> done) {
        with_stream_lock(holder, [holder, data, cancel, done] {
            if (gave_up(*holder, *cancel)) return done(fail(std::string("cancelled")));
            cancel_when_told(holder, cancel);
            // async_write completes when all of the data is written or an error occurs, so on
            // success n is the full size. The handler holds data to keep the bytes alive until
            // then.
            asio::async_write(holder->socket, asio::buffer(*data),
                              [holder, data, done](const boost::system::error_code& ec, std::size_t n) {
                                  stream_unlock(*holder);
                                  if (ec) return done(fail(net_op_error_text("tcp.write", net_io_error(ec))));
                                  done(static_cast<std::uint64_t>(n));
                              });
        });
    };
}

// Shuts the sending side down; the stream closes with the holder's last reference.
IoOperation<std::monostate> stream_close(std::shared_ptr<TcpStreamHolder> holder) {
    return [holder](IoContext&, const std::shared_ptr<IoCancellation>&, IoDone<std::monostate> done) {
        // The cancellation is not consulted: a close whose caller stopped waiting still shuts the
        // stream down when its turn comes. It queues like the others, behind a read that is still
        // running.
        with_stream_lock(holder, [holder, done] {
            boost::system::error_code ignored;
            holder->socket.shutdown(tcp::socket::shutdown_send, ignored);
            stream_unlock(*holder);
            done(std::monostate{});
        });
    };
}

template <class T>
Result<T> run_within(std::optional<std::chrono::milliseconds> limit, IoOperation<T> operation) {
    // Without a limit the calling thread waits for as long as the operation takes.
    if (limit) return io_block_on<T>(with_io_timeout<T>(*limit, std::move(operation)));
    return io_block_on<T>(std::move(operation));
}

// One connect: the address text resolved, then each address tried in turn
// until one connects, all within the time limit when there is one.
class ConnectAttempt : public std::enable_shared_from_this<ConnectAttempt> {
public:
    // Must be created through make_shared, since start and try_next take shared_from_this; the
    // pending handlers then keep the attempt alive.
    ConnectAttempt(IoContext& context, std::string address, std::optional<std::chrono::milliseconds> limit,
                   IoDone<std::shared_ptr<TcpStreamHolder>> done)
        : context_(context),
          strand_(asio::make_strand(context)),
          socket_(strand_),
          timer_(strand_),
          address_(std::move(address)),
          limit_(limit),
          done_(std::move(done)) {}

    void start(const std::shared_ptr<IoCancellation>& cancel) {
        auto self = shared_from_this();
        asio::post(strand_, [self, cancel] {
            // Armed before the resolving starts, so one limit covers the whole attempt. With 500
            // milliseconds, of which resolving and a first address use 400, the next address has
            // 100 left.
            if (self->limit_) {
                self->timer_.expires_after(*self->limit_);
                self->timer_.async_wait([self](const boost::system::error_code& ec) {
                    if (!ec) self->timed_out();
                });
            }
            // May fire after the attempt has ended; ended_ then makes finish return without
            // touching the socket that was moved out.
            cancel->on_cancel([self] { asio::post(self->strand_, [self] { self->finish(fail(std::string("cancelled"))); }); });
            address_text_resolve_async(self->context_, self->address_, [self](Result<ResolvedAddresses, NetIoError> r) {
                // Brings the answer onto the strand, where the attempt's state is changed without
                // a mutex.
                asio::post(self->strand_, [self, r = std::move(r)]() mutable { self->resolved(std::move(r)); });
            });
        });
    }

private:
    std::string connect_error(const NetIoError& error) const {
        return net_connect_error_text("tcp", address_, error);
    }

    void resolved(Result<ResolvedAddresses, NetIoError> r) {
        if (ended_) return;
        if (!r) return finish(fail(connect_error(r.error())));
        addresses_ = std::move(r.value());
        if (addresses_.empty()) return finish(fail(connect_error(no_address_error())));
        try_next();
    }

    void try_next() {
        if (ended_) return;
        // With the addresses used up, the error of the last one tried is reported.
        if (next_ >= addresses_.size()) return finish(fail(connect_error(last_error_)));
        const SocketAddress& a = addresses_[next_++];
        const auto endpoint = endpoint_of<tcp::endpoint>(a);
        boost::system::error_code ignored;
        // async_connect opens a closed socket for the endpoint's own protocol. Without the close,
        // an IPv4 address tried after an IPv6 one would get the socket of the wrong family.
        socket_.close(ignored);
        auto self = shared_from_this();
        socket_.async_connect(endpoint, [self](const boost::system::error_code& ec) {
            // finish closes the socket, which completes the pending connect with an error; this
            // check keeps that error from starting the next address.
            if (self->ended_) return;
            if (!ec) return self->connected();
            self->last_error_ = net_io_error(ec);
            self->try_next();
        });
    }

    void connected() {
        // Set first, so that a timer expiry or a cancel already queued on the strand finds the
        // attempt ended and cannot call done_ again.
        ended_ = true;
        timer_.cancel();
        tcp_stream_set_options(socket_.native_handle());
        // The moved socket keeps its executor, so this attempt's strand becomes the strand that
        // guards the stream from now on.
        done_(std::make_shared<TcpStreamHolder>(std::move(socket_)));
    }

    // Reads limit_ unchecked: it is called only by the timer, which is armed only when there is a
    // limit.
    void timed_out() {
        finish(fail("net.connect(tcp): Connection `" + address_ + "` timed out, waited " +
                    std::to_string(limit_->count()) + " milliseconds"));
    }

    // The first outcome wins. Time limit, cancellation and failure all come through here on the
    // strand, and done_ is called once however many of them arrive.
    void finish(Result<std::shared_ptr<TcpStreamHolder>> result) {
        if (ended_) return;
        ended_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        done_(std::move(result));
    }

    IoContext& context_;
    // Declared before the socket and the timer because both are constructed from it.
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    const std::string address_;
    const std::optional<std::chrono::milliseconds> limit_;
    IoDone<std::shared_ptr<TcpStreamHolder>> done_;
    ResolvedAddresses addresses_;
    std::size_t next_ = 0;
    // Starts with a real error, so there is something to report even before an address has failed.
    NetIoError last_error_ = no_address_error();
    bool ended_ = false;
};

// Bytes that are not valid UTF-8 do not make the read fail; read_bytes is the way to get them
// unchanged.
Result<Value> text_value(Result<Bytes> bytes) {
    if (!bytes) return fail(std::move(bytes).error());
    std::string text;
    text.reserve(bytes.value().size());
    append_utf8_lossy(text, bytes_as_text(bytes.value()));
    return Value::string(text);
}

}  // namespace

Result<Value> tcp_connect(const std::string& address, std::optional<std::chrono::milliseconds> limit) {
    IoOperation<std::shared_ptr<TcpStreamHolder>> operation =
        [address, limit](IoContext& context, const std::shared_ptr<IoCancellation>& cancel,
                         IoDone<std::shared_ptr<TcpStreamHolder>> done) {
            std::make_shared<ConnectAttempt>(context, address, limit, std::move(done))->start(cancel);
        };
    // The limit works at two levels: the attempt's own timer gives the error text that names the
    // address, and run_within bounds the wait of the calling thread.
    auto stream = run_within(limit, std::move(operation));
    if (!stream) return fail(std::move(stream).error());
    const Result<NetSettings>& settings = net_settings();
    // Failing here or at the insert below drops the stream, and with its last reference the new
    // connection closes.
    if (!settings) return fail(settings.error());
    TcpConnectionEntry entry;
    entry.kind = TcpConnectionKind::Client;
    entry.stream = std::move(stream.value());
    entry.time_limit = limit;
    entry.closed = make_closed_flag();
    auto id = tcp_connection_insert(std::move(entry), settings.value().connection_limit);
    if (!id) return fail(std::move(id).error());
    return net_handle_value(ValueKind::TcpClient, StringObject::make(address), id.value());
}

Result<Bytes> tcp_client_read(std::uint64_t id) {
    auto entry = tcp_connection_lookup(id, "tcp.read");
    if (!entry) return fail(std::move(entry).error());
    if (entry.value().closed->load()) return fail(net_closed_error_text("tcp.read", "connection"));
    // An accepted connection has no stream in its entry: its ReadTask consumes the data and posts
    // it as events.
    if (entry.value().kind == TcpConnectionKind::Accepted)
        return fail(std::string("tcp.read: use on_message to receive data from a server-accepted connection"));
    auto limit = net_message_limit();
    if (!limit) return fail(std::move(limit).error());
    // A message limit of 1000 gives reads of at most 1000 bytes, one of 100000 gives 8192.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit.value(), kReadChunk));
    return run_within(entry.value().time_limit, stream_read(entry.value().stream, size));
}

Result<std::uint64_t> tcp_client_write(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    auto limit = net_message_limit();
    if (!limit) return fail(std::move(limit).error());
    // Checked before the id is looked up, so an oversized write reports its size even when the
    // connection is gone.
    if (bytes.size() > limit.value()) return fail(net_message_too_large_text("tcp.write", bytes.size(), limit.value()));
    auto entry = tcp_connection_lookup(id, "tcp.write");
    if (!entry) return fail(std::move(entry).error());
    if (entry.value().closed->load()) return fail(net_closed_error_text("tcp.write", "connection"));
    if (entry.value().kind == TcpConnectionKind::Accepted) return tcp_accepted_write(id, entry.value(), bytes);
    // Copied because the operation can outlast this call once the time limit has passed, and the
    // span belongs to the caller.
    auto data = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    return run_within(entry.value().time_limit, stream_write(entry.value().stream, std::move(data)));
}

Result<Value> tcp_client_close(std::uint64_t id) {
    // Out of the table under its lock; the stream is shut down outside it,
    // so that no other connection waits for this one's I/O.
    auto taken = tcp_connection_take(id);
    if (!taken) return fail(std::move(taken).error());
    if (std::optional<TcpConnectionEntry>& entry = taken.value()) {
        // Set before the stream is shut down, so a caller that looked the entry up earlier sees
        // the connection as closed. For an accepted connection, WriteTask then answers the writes
        // still queued as closed instead of sending them.
        entry->closed->store(true);
        if (entry->kind == TcpConnectionKind::Accepted) {
            TcpWriteRequest close = TcpWriteClose{};
            (void)write_queue_try_send(entry->writer, close);
        } else {
            (void)io_block_on<std::monostate>(with_io_timeout<std::monostate>(io_default_timeout(),
                                                                              stream_close(entry->stream)));
        }
    }
    // Drops this call's references before the wake is posted.
    taken.value().reset();
    net_post_wake();
    return Value::boolean(true);
}

Result<Value> tcp_client_method(std::uint64_t id, std::string_view name, const std::vector<Value>& args) {
    if (name == "write" || name == "send") {
        // Without an argument the view stays empty, and the call writes nothing and returns 0 if
        // the connection is open.
        ByteView data;
        if (!args.empty()) {
            auto converted = value_to_byte_vec(args[0], "tcp.write");
            if (!converted) return fail(std::move(converted).error());
            data = std::move(converted.value());
        }
        auto written = tcp_client_write(id, data.bytes());
        if (!written) return fail(std::move(written).error());
        return Value::integer(static_cast<std::int64_t>(written.value()));
    }
    if (name == "read") return text_value(tcp_client_read(id));
    if (name == "read_bytes") {
        auto bytes = tcp_client_read(id);
        if (!bytes) return fail(std::move(bytes).error());
        return value_from_byte_vec(std::move(bytes.value()));
    }
    if (name == "close") return tcp_client_close(id);
    return fail("tcp client has no method `" + std::string(name) + "`");
}

}  // namespace qv
