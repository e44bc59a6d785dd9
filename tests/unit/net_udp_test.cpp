// UDP sockets from the native side: datagrams with their senders and the
// answers, a connected socket, the close that ends the receive task, a
// datagram longer than the receive buffer, the ids and the limit of the
// socket table, and a poisoned table lock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/udp/udp_socket.h"
#include "net/udp/udp_state_table.h"
#include "net_test_support.h"
#include "platform/unique_fd.h"
#include "runtime_child.h"

namespace qv {
namespace {

using namespace test;

// A plain UDP socket on 127.0.0.1, as an independent peer.
class UdpPeer {
public:
    // Errors from these calls are not checked; a failed setup shows up later as a failed send or
    // an empty receive.
    UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        // Port 0 lets the kernel pick a free port, so peers never compete for a fixed number.
        sockaddr_in a = loopback(0);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        // getsockname overwrites the same structure with the bound address, which is the only way
        // to learn the port the kernel picked. The length goes in as the room available and comes
        // back as the size used.
        socklen_t length = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        // Five seconds bound each recv, so a datagram that never arrives fails an expectation
        // instead of hanging the run.
        timeval limit{5, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void send_to(std::uint16_t port, const std::string& data) {
        sockaddr_in a = loopback(port);
        // A failed ASSERT returns from this helper only; the calling test goes on and then fails
        // at its next wait for an event.
        ASSERT_EQ(::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  ssize_t(data.size()));
    }
    // The next datagram, or none within the wait.
    std::optional<std::string> receive() {
        // Larger than any UDP payload over IPv4 (65507 bytes), so recv cannot cut a datagram here.
        char buffer[65536];
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        // Zero is not a failure: an empty datagram comes back as an empty string, and only a
        // negative result, such as the timeout, gives nullopt.
        if (got < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

std::uint64_t id_of(const Value& handle) { return net_handle_of(handle).id; }

TEST(NetUdp, DatagramsComeWithTheirSenderAndAreAnswered) {
    // The checks below take events strictly in order, so one left by an earlier test would be
    // mistaken for the first datagram.
    drop_queued_events();
    auto socket = udp_listen("127.0.0.1:0");
    ASSERT_TRUE(socket) << socket.error();
    const std::uint64_t id = id_of(socket.value());
    EXPECT_TRUE(net_event_services_running());
    UdpPeer peer;
    peer.send_to(port_of(socket.value()), "hello");
    // A datagram without bytes is still a datagram: it must arrive as its own event with an empty
    // payload, not be taken for an end of data.
    peer.send_to(port_of(socket.value()), "");
    auto data = next_event();
    ASSERT_TRUE(data && data->kind == NetEventKind::UdpData);
    EXPECT_EQ(data->connection, id);
    // The sender comes as host:port, the same form that udp_socket_send takes as a destination, so
    // an answer can go straight back.
    EXPECT_EQ(data->text, peer.address());
    EXPECT_EQ(payload_text(*data), "hello");
    data = next_event();
    ASSERT_TRUE(data && data->kind == NetEventKind::UdpData);
    EXPECT_TRUE(data->payload.empty());

    EXPECT_EQ(udp_socket_send(id, bytes_of("echo"), peer.address()).value(), 4u);
    EXPECT_EQ(peer.receive(), "echo");
    // A listening socket has no default destination, so an empty address is an error here, while
    // the connected socket of the next test accepts it.
    EXPECT_EQ(udp_socket_send(id, bytes_of("x"), "").error(), "udp.send: destination address is required");

    // After the close nothing is delivered, and the receive task ends.
    EXPECT_TRUE(udp_socket_close(id));
    // Closing the same id again succeeds as well, so callers need not track whether they have
    // closed it.
    EXPECT_TRUE(udp_socket_close(id));
    // This comes before the late datagram, so that no receive task is left that could still pick
    // it up.
    EXPECT_TRUE(services_end());
    peer.send_to(port_of(socket.value()), "late");
    EXPECT_FALSE(next_event(200ms));
    EXPECT_EQ(udp_socket_send(id, bytes_of("x"), peer.address()).error(), "udp.send: socket is closed");
}

TEST(NetUdp, AConnectedSocketSendsToItsDestinationUnlessGivenAnother) {
    UdpPeer destination;
    UdpPeer other;
    auto socket = udp_connect(destination.address());
    ASSERT_TRUE(socket) << socket.error();
    const std::uint64_t id = id_of(socket.value());
    EXPECT_FALSE(net_event_services_running());  // it never receives
    // The empty address means the connected destination, and a count of 0 is success: the empty
    // datagram really arrives, as the next line checks.
    EXPECT_EQ(udp_socket_send(id, {}, "").value(), 0u);
    EXPECT_EQ(destination.receive(), "");
    EXPECT_EQ(udp_socket_send(id, bytes_of("elsewhere"), other.address()).value(), 9u);
    EXPECT_EQ(other.receive(), "elsewhere");
    EXPECT_TRUE(udp_socket_close(id));
}

// The limits a process reads once: each case runs in a child with its own.
TEST(NetUdpChild, ADatagramLongerThanTheBufferIsReportedAndLost) {
    // The parent process starts a child with the given environment and then skips; in the child
    // this condition is false and the body below runs. The name passed on must match the suite and
    // test name, so rename both together.
    if (!test::in_runtime_child()) {
        test::expect_child_passes("NetUdpChild.ADatagramLongerThanTheBufferIsReportedAndLost",
                                  {{"QV_NET_MESSAGE_LIMIT", "100"}});
        GTEST_SKIP() << "runs in a child process";
    }
    auto socket = udp_listen("127.0.0.1:0");
    ASSERT_TRUE(socket) << socket.error();
    const std::uint64_t id = id_of(socket.value());
    UdpPeer peer;
    peer.send_to(port_of(socket.value()), std::string(100, 'a'));
    // One byte over the limit of 100, straight after a datagram that just fits. The short one that
    // follows shows that the receive task survives the error.
    peer.send_to(port_of(socket.value()), std::string(101, 'b'));
    peer.send_to(port_of(socket.value()), "after");
    auto data = next_event();
    ASSERT_TRUE(data && data->kind == NetEventKind::UdpData);
    EXPECT_EQ(data->payload.size(), 100u);
    // Cut to the buffer's size the datagram would pass for a whole one.
    auto error = next_event();
    ASSERT_TRUE(error && error->kind == NetEventKind::UdpError);
    EXPECT_EQ(error->connection, id);
    // 90 is EMSGSIZE on Linux.
    EXPECT_EQ(error->message, "udp.recv: Message too long (os error 90)");
    data = next_event();
    ASSERT_TRUE(data && data->kind == NetEventKind::UdpData);
    EXPECT_EQ(payload_text(*data), "after");
    // Sending keeps the same inclusive limit: 101 bytes are refused and 100 go out.
    EXPECT_EQ(udp_socket_send(id, bytes_of(std::string(101, 'c')), peer.address()).error(),
              "udp.send: message size of 101 bytes exceeds the 100-byte limit");
    EXPECT_EQ(udp_socket_send(id, bytes_of(std::string(100, 'c')), peer.address()).value(), 100u);
    EXPECT_TRUE(udp_socket_close(id));
}

TEST(NetUdpChild, IdsStartAtOneAreNotReusedAndTheLimitHolds) {
    if (!test::in_runtime_child()) {
        test::expect_child_passes("NetUdpChild.IdsStartAtOneAreNotReusedAndTheLimitHolds",
                                  {{"QV_NET_CONNECTION_LIMIT", "2"}});
        GTEST_SKIP() << "runs in a child process";
    }
    UdpPeer peer;
    auto first = udp_listen("127.0.0.1:0");
    auto second = udp_connect(peer.address());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(id_of(first.value()), 1u);
    EXPECT_EQ(id_of(second.value()), 2u);
    // One listening and one connected socket fill the limit of 2 together, and both ways of
    // opening are then refused.
    EXPECT_EQ(udp_listen("127.0.0.1:0").error(), "UDP socket limit of 2 has been reached");
    EXPECT_EQ(udp_connect(peer.address()).error(), "UDP socket limit of 2 has been reached");
    // The close frees a place but not the number: the next socket gets id 3, not 1.
    EXPECT_TRUE(udp_socket_close(1));
    auto third = udp_connect(peer.address());
    ASSERT_TRUE(third);
    EXPECT_EQ(id_of(third.value()), 3u);
    EXPECT_TRUE(udp_socket_close(2));
    EXPECT_TRUE(udp_socket_close(3));
}

TEST(NetUdpChild, APoisonedTableRefusesWithItsMessage) {
    if (!test::in_runtime_child()) {
        test::expect_child_passes("NetUdpChild.APoisonedTableRefusesWithItsMessage", {});
        GTEST_SKIP() << "runs in a child process";
    }
    UdpPeer peer;
    // Done in a child because the table is shared by the whole process, and the poison would spoil
    // other tests.
    udp_state_table().poison_for_test();
    const std::string poisoned(kUdpStatePoisoned);
    EXPECT_EQ(udp_listen("127.0.0.1:0").error(), poisoned);
    EXPECT_EQ(udp_connect(peer.address()).error(), poisoned);
    // No socket with id 1 was ever opened, so getting this message shows that the poison is
    // reported ahead of an unknown id.
    EXPECT_EQ(udp_socket_send(1, bytes_of("x"), peer.address()).error(), poisoned);
    EXPECT_EQ(udp_socket_close(1).error(), poisoned);
}

}  // namespace
}  // namespace qv
