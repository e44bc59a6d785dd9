// TCP servers and connections from the native side: the events an accept
// loop and its connection tasks post, writes through the write task and
// their limits, closes from either side, and the texts of the net module's
// configuration errors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lang/value.h"
#include "net/module/net_module.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_runtime_state.h"
#include "net/tcp/tcp_client.h"
#include "net/tcp/tcp_server.h"
#include "net/tcp/tcp_state_table.h"
#include "runtime/net_handle.h"
#include "net_test_support.h"
#include "runtime_child.h"

namespace qv {
namespace {

using namespace test;

// Runs servers and clients over real loopback sockets, with a plain socket as the other end, and
// checks both the results of the calls and the events they leave in the network event queue. The
// fixture gives each server case an emptied queue and a listening server, then closes the server
// and waits until its service is gone. A case usually connects a peer, takes the accepted event
// through accept_one and uses the connection id from it for writes and closes. Events are taken in
// order from one shared queue, so an event nobody reads would meet the next reader.
struct NetTcpServer : testing::Test {
    void SetUp() override {
        // The queue belongs to the whole process, and an event left by an earlier case would be
        // taken for one of this server's.
        drop_queued_events();
        // Port 0 lets the system choose a free port; the handle's address carries the real one.
        auto listened = tcp_listen("127.0.0.1:0");
        ASSERT_TRUE(listened) << listened.error();
        server = listened.value();
        server_id = net_handle_of(server).id;
    }
    void TearDown() override {
        // One case closes the server itself before this runs, so closing it a second time must
        // succeed as well.
        EXPECT_TRUE(tcp_server_close(server_id));
        // The accept loop ends within its poll and takes the service with it.
        EXPECT_TRUE(services_end());
    }
    // The peer's connect can succeed before the accept loop has taken the connection, so the id is
    // known only once the accepted event has arrived. The call uses up that event.
    std::uint64_t accept_one(Peer& peer) {
        EXPECT_TRUE(peer.connected());
        auto accepted = next_event();
        EXPECT_TRUE(accepted && accepted->kind == NetEventKind::TcpAccepted);
        // A function that returns a value cannot use the ASSERT macros, so a missing event ends it
        // with 0 after the failed expectation.
        if (!accepted) return 0;
        EXPECT_EQ(accepted->server, server_id);
        // The event's text is the peer's address. Its port is chosen by the system, so just the
        // host part is compared.
        EXPECT_TRUE(accepted->text.starts_with("127.0.0.1:"));
        return *accepted->connection;
    }
    Value server;
    std::uint64_t server_id = 0;
};

TEST_F(NetTcpServer, EventsOfAConnectionThatThePeerEnds) {
    EXPECT_TRUE(net_event_services_running());
    Peer peer(port_of(server));
    const std::uint64_t id = accept_one(peer);
    peer.send("ping");
    auto data = next_event();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->kind, NetEventKind::TcpData);
    EXPECT_EQ(data->connection, id);
    EXPECT_EQ(payload_text(*data), "ping");
    auto written = tcp_client_write(id, bytes_of("pong"));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written.value(), 4u);
    EXPECT_EQ(peer.receive(4), "pong");
    // Data on an accepted connection arrives as events, as seen above, so a direct read is refused
    // even while the connection is open.
    EXPECT_EQ(tcp_client_read(id).error(), "tcp.read: use on_message to receive data from a server-accepted connection");
    peer.close();
    auto closed = next_event();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, NetEventKind::TcpClosed);
    EXPECT_EQ(closed->connection, id);
    // The peer's end closes the connection on this side too: once the closed event is out, a write
    // is refused.
    EXPECT_EQ(tcp_client_write(id, bytes_of("late")).error(), "tcp.write: connection is closed");
}

TEST_F(NetTcpServer, TheScriptsCloseEndsTheConnectionWithoutAClosedEvent) {
    Peer peer(port_of(server));
    const std::uint64_t id = accept_one(peer);
    EXPECT_TRUE(tcp_client_close(id));
    // Closing a connection that is already closed is no error.
    EXPECT_TRUE(tcp_client_close(id));
    // True for an orderly end only: a reset, or a connection still open when the receive limit
    // runs out, would give false.
    EXPECT_TRUE(peer.at_end());
    peer.close();
    // A second connection's events come next: nothing was posted for the first.
    Peer second(port_of(server));
    // accept_one expects the very next event to be an accepted one, so a closed event of the first
    // connection would fail here.
    accept_one(second);
}

TEST_F(NetTcpServer, ManyWritersOnOneConnectionEachGetTheirAnswer) {
    Peer peer(port_of(server));
    const std::uint64_t id = accept_one(peer);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> writers;
    // Counted from several threads at once, hence atomic. A write counts when it reports all of
    // its 10 bytes.
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto written = tcp_client_write(id, bytes_of("0123456789"));
                if (written && written.value() == 10) ++answered;
            }
        });
    }
    // Reading goes on while the writers run, so they do not depend on the socket's buffers holding
    // everything. The total is 4 * 50 * 10 = 2000 bytes.
    const std::string all = peer.receive(kThreads * kEach * 10);
    for (auto& w : writers) w.join();
    EXPECT_EQ(answered.load(), kThreads * kEach);
    EXPECT_EQ(all.size(), std::size_t(kThreads * kEach * 10));
    EXPECT_TRUE(tcp_client_close(id));
}

// Writes go to the socket at once while it takes them and through the write
// task when it is full; either way each write's bytes stay together and in
// the order of their writer.
TEST_F(NetTcpServer, WritesStayWholeAndInOrderWhenTheSocketFillsUp) {
    Peer peer(port_of(server));
    const std::uint64_t id = accept_one(peer);
    constexpr int kThreads = 4;
    constexpr int kEach = 20;
    // 80 chunks of 200000 bytes make 16000000 bytes, meant to be more than the socket takes while
    // the peer is not reading.
    constexpr std::size_t kSize = 200000;
    std::vector<std::thread> writers;
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every chunk is filled with its own mark, from 0 to 4 * 20 - 1 = 79, which fits
                // in a byte. No two chunks look alike, so a mixed or split chunk can be told from
                // a whole one.
                const std::vector<std::uint8_t> chunk(kSize, static_cast<std::uint8_t>(t * kEach + i));
                auto written = tcp_client_write(id, chunk);
                if (written && written.value() == kSize) ++answered;
            }
        });
    }
    // The peer starts reading late, so that the socket's buffers fill.
    std::this_thread::sleep_for(200ms);
    // The reading has to start before the join: writers held up by a full socket need it to go on.
    const std::string all = peer.receive(kThreads * kEach * kSize);
    for (auto& w : writers) w.join();
    EXPECT_EQ(answered.load(), kThreads * kEach);
    ASSERT_EQ(all.size(), kThreads * kEach * kSize);
    std::vector<int> next(kThreads, 0);
    for (std::size_t at = 0; at < all.size(); at += kSize) {
        const auto mark = static_cast<unsigned char>(all[at]);
        // The first byte that differs from this chunk's mark must be the first byte of the next
        // chunk: 200000 for the first chunk, and none at all for the last. An earlier one would
        // mean that two writes were mixed.
        ASSERT_EQ(all.find_first_not_of(all[at], at), at + kSize < all.size() ? at + kSize : std::string::npos);
        // Undoes the mark: 45 is thread 45 / 20 = 2 and its write 45 % 20 = 5.
        const int t = mark / kEach;
        // Stops the test before a wrong mark could index past the end of the vector.
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(mark % kEach, next[t]++);
    }
    EXPECT_TRUE(tcp_client_close(id));
}

// A peer that resets the connection makes the next direct write fail with
// the system's text and an error event, and the connection closed.
TEST_F(NetTcpServer, AWriteToAResetConnectionFailsWithAnErrorEvent) {
    Peer peer(port_of(server));
    const std::uint64_t id = accept_one(peer);
    peer.reset();
    // The reset reaches the read task or the writer first; both close.
    std::optional<Result<std::uint64_t>> failed;
    // A write may still succeed before the reset is noticed, so it is repeated for about a second,
    // until the first failure.
    for (int i = 0; i < 100 && !failed; ++i) {
        auto written = tcp_client_write(id, bytes_of("x"));
        if (!written) failed = std::move(written);
        else std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(failed);
    const std::string& text = failed->error();
    EXPECT_TRUE(text == "tcp.write: connection is closed" || text.starts_with("tcp.write: ")) << text;
    auto event = next_event();
    ASSERT_TRUE(event);
    // Which kind arrives depends on whether the reader or the writer meets the reset first, so
    // both are accepted.
    EXPECT_TRUE(event->kind == NetEventKind::TcpError || event->kind == NetEventKind::TcpClosed);
    EXPECT_EQ(event->connection, id);
    // Whatever text the first failure had, from then on the connection counts as closed.
    EXPECT_EQ(tcp_client_write(id, bytes_of("x")).error(), "tcp.write: connection is closed");
}

TEST_F(NetTcpServer, AClosedServerRefusesNewConnectionsAndKeepsItsOwn) {
    Peer peer(port_of(server));
    const std::uint64_t id = accept_one(peer);
    EXPECT_TRUE(tcp_server_close(server_id));
    // The accept loop needs a moment to end, so the refusal of new connections is tested after the
    // service is gone.
    EXPECT_TRUE(services_end());
    EXPECT_FALSE(Peer(port_of(server)).connected());
    // The accepted connection does not depend on its server: it still delivers events and takes
    // writes, and has to be closed on its own.
    peer.send("still");
    auto data = next_event();
    ASSERT_TRUE(data);
    EXPECT_EQ(payload_text(*data), "still");
    EXPECT_TRUE(tcp_client_write(id, bytes_of("yes")));
    EXPECT_EQ(peer.receive(3), "yes");
    EXPECT_TRUE(tcp_client_close(id));
}

// A plain listening socket on a free loopback port, as an independent peer;
// `address` is where it listens.
struct Listener {
    // The descriptor is opened first and closed by the destructor. The backlog limits how many
    // connections may wait to be accepted.
    explicit Listener(int backlog = 4) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof where;
        // The port is still 0 at the bind, so the system picks one, and getsockname writes it back
        // into the address. The chain stops at the first failure, and a test has to check the flag
        // before it uses the listener.
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, backlog) == 0 &&
             ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0;
        address = "127.0.0.1:" + std::to_string(ntohs(where.sin_port));
    }
    ~Listener() { ::close(fd); }
    // Blocks until a connection is there. The descriptor returned belongs to the caller, who
    // closes it.
    int accept() const { return ::accept(fd, nullptr, nullptr); }
    int fd;
    sockaddr_in where{};
    bool ok = false;
    std::string address;
};

TEST(NetTcpClient, ConnectReadWriteAndTheEndOfTheStream) {
    const Listener listener;
    ASSERT_TRUE(listener.ok);
    const std::string& address = listener.address;

    // Succeeds before accept is called, because the system completes the connection from the
    // listener's backlog. That is why one thread is enough for both ends.
    auto client = tcp_connect(address, 2000ms);
    ASSERT_TRUE(client) << client.error();
    const std::uint64_t id = net_handle_of(client.value()).id;
    EXPECT_EQ(std::string(net_handle_of(client.value()).address->view()), address);
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(tcp_client_write(id, bytes_of("abc")).value(), 3u);
    char got[3];
    // A stream may deliver the three bytes in pieces; the flag makes the call wait for all of
    // them.
    ASSERT_EQ(::recv(accepted, got, 3, MSG_WAITALL), 3);
    ASSERT_EQ(::send(accepted, "xyz", 3, 0), 3);
    auto read = tcp_client_read(id);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::string(read.value().begin(), read.value().end()), "xyz");
    // The peer's end reads as nothing, as often as it is read.
    ::close(accepted);
    // The end of the stream is a successful read of no bytes, which sets it apart from the error
    // after this side's own close below.
    EXPECT_TRUE(tcp_client_read(id).value().empty());
    EXPECT_TRUE(tcp_client_read(id).value().empty());
    EXPECT_TRUE(tcp_client_close(id));
    EXPECT_EQ(tcp_client_read(id).error(), "tcp.read: connection is closed");
}

TEST(NetTcpClient, AReadBeyondTheTimeLimitLeavesTheConnectionUsable) {
    const Listener listener;
    ASSERT_TRUE(listener.ok);
    // The limit given at the connect also bounds each later read, as the 150 milliseconds in the
    // error text show.
    auto client = tcp_connect(listener.address, 150ms);
    ASSERT_TRUE(client) << client.error();
    const std::uint64_t id = net_handle_of(client.value()).id;
    const int accepted = listener.accept();
    EXPECT_EQ(tcp_client_read(id).error(), "Asynchronous I/O task execution exceeded 150 milliseconds");
    ASSERT_EQ(::send(accepted, "late", 4, 0), 4);
    // The bytes sent after the timeout must reach this read, so the abandoned one may not have
    // swallowed them.
    auto read = tcp_client_read(id);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::string(read.value().begin(), read.value().end()), "late");
    EXPECT_TRUE(tcp_client_close(id));
    ::close(accepted);
}

// A listener whose queue is full answers no further connection attempt: the
// connect ends with one of its two time limits, which have the same length.
TEST(NetTcpClient, AConnectThatGetsNoAnswerEndsAtItsTimeLimit) {
    const Listener listener(0);
    ASSERT_TRUE(listener.ok);
    // Eight connection attempts that nobody accepts fill the listener's queue. The sockets do not
    // block, so the results of the connects are ignored, and they stay open until the measured
    // attempt is over to keep the queue occupied.
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        (void)::connect(held.back(), reinterpret_cast<const sockaddr*>(&listener.where), sizeof listener.where);
    }
    // Gives those attempts time to settle before the measured one begins.
    std::this_thread::sleep_for(200ms);
    const std::string& address = listener.address;
    const auto started = Clock::now();
    auto client = tcp_connect(address, 300ms);
    const auto waited = Clock::now() - started;
    ASSERT_FALSE(client);
    // Two timers of equal length race, so either text may win.
    EXPECT_TRUE(client.error() == "Asynchronous I/O task execution exceeded 300 milliseconds" ||
                client.error() == "net.connect(tcp): Connection `" + address + "` timed out, waited 300 milliseconds")
        << client.error();
    // The lower bound leaves 10 milliseconds of slack for timer rounding; the upper one shows that
    // the given limit ended the attempt and not the system's own, much longer one.
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 3s);
    for (int fd : held) ::close(fd);
}

TEST(NetModule, ConfigurationErrorsInTheirOrder) {
    struct Case {
        bool listen;
        std::vector<Value> args;
        const char* error;
    };
    const Value tcp = text("tcp");
    // Each row gets past the checks of the rows before it and fails at the next: configuration,
    // then type, then the fields that type needs. An empty type counts as missing, and the type is
    // matched by exact case. Port 65536 is one above the largest port.
    const Case cases[] = {
        {true, {}, "net.listen() requires a configuration object"},
        {true, {text("tcp")}, "net.listen() missing `type` field"},
        {true, {object({{"type", text("")}})}, "net.listen() missing `type` field"},
        {true, {object({{"type", tcp}})}, "net.listen() missing `bind` field"},
        {true, {object({{"type", text("TCP")}, {"bind", text("127.0.0.1:0")}})},
         "net.listen() does not support protocol type `TCP`"},
        {true, {object({{"type", text("web")}})},
         "net.listen({type:'web'}) requires at least one site configuration"},
        {false, {}, "net.connect() requires a configuration object"},
        {false, {object({{"host", text("h")}})}, "net.connect() missing `type` field"},
        {false, {object({{"type", tcp}, {"port", Value::integer(1)}})}, "net.connect() missing `host` field"},
        {false, {object({{"type", tcp}, {"host", text("h")}})}, "net.connect() missing `port` field"},
        {false, {object({{"type", tcp}, {"host", text("h")}, {"port", Value::integer(65536)}})},
         "net.connect(): invalid port `65536`"},
        {false, {object({{"type", tcp}, {"host", text("h")}, {"port", Value::number(-1.5)}})},
         "net.connect(): invalid port `-1.5`"},
        {false, {object({{"type", text("sctp")}})}, "net.connect() does not support protocol type `sctp`"},
    };
    for (const Case& c : cases) {
        auto result = c.listen ? net_listen(c.args, ".", ".") : net_connect(c.args);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(net_module_methods("nope", {}).error(), "net has no method `nope`");
    EXPECT_EQ(tcp_client_method(1, "nope", {}).error(), "tcp client has no method `nope`");
    // An id that no connection has gives the same answer as a closed connection.
    EXPECT_EQ(tcp_client_write(UINT64_MAX, bytes_of("x")).error(), "tcp.write: connection is closed");
    // No connection is opened in this test, yet the size is what gets reported, at one byte over
    // the limit of 1048576.
    EXPECT_EQ(tcp_client_write(1, std::vector<std::uint8_t>(1048577)).error(),
              "tcp.write: message size of 1048577 bytes exceeds the 1048576-byte limit");
}

// The limits a process reads once: each case runs in a child with its own.
TEST(NetTcpChild, AFullWriteQueueAndAWriteThatOutlastsTheTimeLimit) {
    // In the normal run this starts the same test again in a child process with its own variables
    // and then skips. The code below runs in the child. The name passed on has to match this
    // test's, as it selects what the child runs.
    if (!test::in_runtime_child()) {
        test::expect_child_passes("NetTcpChild.AFullWriteQueueAndAWriteThatOutlastsTheTimeLimit",
                                  {{"QV_NET_WRITE_QUEUE", "1"}, {"QV_IO_TIMEOUT_MS", "300"}});
        GTEST_SKIP() << "runs in a child process";
    }
    auto server = tcp_listen("127.0.0.1:0");
    ASSERT_TRUE(server);
    Peer peer(port_of(server.value()));  // never reads
    auto accepted = next_event();
    ASSERT_TRUE(accepted && accepted->kind == NetEventKind::TcpAccepted);
    const std::uint64_t id = *accepted->connection;
    // Large writes fill the socket's buffers until one keeps the write task
    // busy past the time limit.
    const std::vector<std::uint8_t> big(1048576, 'b');
    std::string failure;
    // How much the socket's buffers hold depends on the system, so writes are repeated until one
    // fails, at most 64 of them or 64 MiB.
    for (int i = 0; i < 64 && failure.empty(); ++i)
        if (auto written = tcp_client_write(id, big); !written) failure = written.error();
    EXPECT_EQ(failure, "tcp.write: operation timed out after 300 milliseconds");
    // The next waits in the queue's one slot; a third finds it full.
    std::thread waiting([&] { (void)tcp_client_write(id, big); });
    // Long enough for the other thread to queue its write, and shorter than the 300 milliseconds
    // after which that write gives up.
    std::this_thread::sleep_for(100ms);
    // A single byte is refused too: the queue's limit counts writes, not bytes.
    EXPECT_EQ(tcp_client_write(id, bytes_of("x")).error(), "tcp.write: write queue is full");
    // The thread uses the buffer and the id by reference, so it has to end before they go out of
    // scope.
    waiting.join();
    EXPECT_TRUE(tcp_client_close(id));
    EXPECT_TRUE(tcp_server_close(net_handle_of(server.value()).id));
}

TEST(NetTcpChild, PoisonedStatesRefuseWithTheirOwnMessages) {
    // A poisoned state stays poisoned for the rest of the process and would fail the other tests,
    // so this runs in a child.
    if (!test::in_runtime_child()) {
        test::expect_child_passes("NetTcpChild.PoisonedStatesRefuseWithTheirOwnMessages", {});
        GTEST_SKIP() << "runs in a child process";
    }
    // The TCP table is poisoned first and alone, so that its message can be told from the runtime
    // state's, which is poisoned afterwards.
    tcp_state_table().poison_for_test();
    EXPECT_EQ(tcp_listen("127.0.0.1:0").error(), "The TCP state lock is poisoned");
    EXPECT_EQ(tcp_client_close(1).error(), "The TCP state lock is poisoned");
    EXPECT_EQ(tcp_server_close(1).error(), "The TCP state lock is poisoned");
    EXPECT_EQ(tcp_client_read(1).error(), "The TCP state lock is poisoned");
    net_runtime_state().poison_for_test();
    EXPECT_EQ(net_wait_for_web_services().error(), "The network runtime state lock is poisoned");
    EXPECT_EQ(net_stop_services().error(), "The network runtime state lock is poisoned");
    EXPECT_EQ(net_web_service_close(1).error(), "The network runtime state lock is poisoned");
    // A plain yes or no has no room for an error, so a poisoned state answers that nothing runs.
    EXPECT_FALSE(net_services_running());
    // The start has no result to report the poisoned lock with; it must return quietly, and no
    // service is counted.
    net_event_service_started();
    EXPECT_FALSE(net_event_services_running());
}

}  // namespace
}  // namespace qv
