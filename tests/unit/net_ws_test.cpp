// WebSocket servers and connections from the native side: a client and a
// server of the same process, a ping that the protocol layer answers
// without the script, the client's URL rules, a full write queue, the ids
// and the limit of the connection table, and a poisoned table lock.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "net/websocket/ws_client.h"
#include "net/websocket/ws_server.h"
#include "net/websocket/ws_socket.h"
#include "net/websocket/ws_state_table.h"
#include "net_test_support.h"
#include "runtime_child.h"

namespace qv {
namespace {

using namespace test;

std::string handshake_request(std::uint16_t port, const std::string& path = "/ws") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A client frame: FIN, the opcode, a mask of zeros (so the payload reads as
// it is), a payload of under 126 bytes.
std::string masked_frame(std::uint8_t opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    frame += static_cast<char>(0x80 | payload.size());
    frame += std::string(4, '\0');
    return frame + payload;
}

// A raw peer that has done the opening handshake with the server.
struct RawClient {
    explicit RawClient(std::uint16_t port) : peer(port) {
        peer.send(handshake_request(port));
        answer = peer.receive_until("\r\n\r\n");
    }
    Peer peer;
    std::string answer;
};

std::uint64_t id_of(const Value& handle) { return net_handle_of(handle).id; }

struct NetWs : testing::Test {
    void SetUp() override {
        drop_queued_events();
        auto listened = ws_listen("127.0.0.1:0", "/ws");
        ASSERT_TRUE(listened) << listened.error();
        server = listened.value();
    }
    void TearDown() override {
        EXPECT_TRUE(ws_server_close(id_of(server)));
        EXPECT_TRUE(services_end());
    }
    std::string url(const std::string& path = "/ws") {
        return "ws://127.0.0.1:" + std::to_string(port_of(server)) + path;
    }
    Value server;
};

TEST_F(NetWs, AClientAndAServerOfOneProcessTalk) {
    auto client = ws_connect(url());
    ASSERT_TRUE(client) << client.error();
    const std::uint64_t mine = id_of(client.value());
    auto accepted = next_event();
    ASSERT_TRUE(accepted && accepted->kind == NetEventKind::WsAccepted);
    EXPECT_EQ(accepted->server, id_of(server));
    const std::uint64_t theirs = *accepted->connection;
    EXPECT_NE(theirs, mine);

    ASSERT_TRUE(ws_socket_send(mine, {text("to the server")}));
    auto data = next_event();
    ASSERT_TRUE(data && data->kind == NetEventKind::WsData);
    EXPECT_EQ(data->connection, theirs);
    EXPECT_EQ(payload_text(*data), "to the server");
    ASSERT_TRUE(ws_socket_send(theirs, {bytes_value({0, 255})}));
    data = next_event();
    ASSERT_TRUE(data && data->kind == NetEventKind::WsData);
    EXPECT_EQ(data->connection, mine);
    EXPECT_EQ(data->payload, (std::vector<std::uint8_t>{0, 255}));

    // The client's close: the server's side ends with its close event, the
    // client's side posts none.
    EXPECT_TRUE(ws_socket_close(mine));
    auto closed = next_event();
    ASSERT_TRUE(closed && closed->kind == NetEventKind::WsClosed);
    EXPECT_EQ(closed->connection, theirs);
    EXPECT_FALSE(next_event(300ms));
    EXPECT_EQ(ws_socket_send(mine, {text("late")}).error(), "ws.send: socket is closed");
}

TEST_F(NetWs, APingIsAnsweredByTheProtocolLayerWithoutAnEvent) {
    RawClient c(port_of(server));
    ASSERT_TRUE(c.answer.starts_with("HTTP/1.1 101 ")) << c.answer;
    auto accepted = next_event();
    ASSERT_TRUE(accepted && accepted->kind == NetEventKind::WsAccepted);
    c.peer.send(masked_frame(0x9, "p1"));
    EXPECT_EQ(c.peer.receive(4), std::string("\x8A\x02p1", 4));
    EXPECT_FALSE(next_event(200ms));
    EXPECT_TRUE(ws_socket_close(*accepted->connection));
    // The close frame carries no status code.
    EXPECT_EQ(c.peer.receive(2), std::string("\x88\x00", 2));
}

TEST(NetWsClient, TargetsOfTheUrlRules) {
    auto target = ws_client_target("ws://127.0.0.1");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target.value().address, "127.0.0.1:80");
    EXPECT_EQ(target.value().host_header, "127.0.0.1");
    EXPECT_EQ(target.value().request_target, "/");
    target = ws_client_target("WS://user:secret@example.com:81/a/b?c=d");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target.value().address, "example.com:81");
    EXPECT_EQ(target.value().host_header, "example.com:81");
    EXPECT_EQ(target.value().request_target, "/a/b?c=d");
    EXPECT_EQ(target.value().url, "WS://user:secret@example.com:81/a/b?c=d");
    // The default port is not named in the Host field.
    target = ws_client_target("ws://example.com:80/x");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target.value().address, "example.com:80");
    EXPECT_EQ(target.value().host_header, "example.com");
    EXPECT_EQ(ws_client_target("wss://example.com/").error(),
              "net.connect(ws): URL scheme `wss` is not supported; only `ws` is currently available");
    EXPECT_EQ(ws_client_target("ws://").error(), "net.connect(ws): invalid URL `ws://`: empty host");
}

// The limits a process reads once: each case runs in a child with its own.
TEST(NetWsChild, AFullWriteQueueRefusesTheMessage) {
    if (!test::in_runtime_child()) {
        test::expect_child_passes("NetWsChild.AFullWriteQueueRefusesTheMessage", {{"QV_NET_WRITE_QUEUE", "1"}});
        GTEST_SKIP() << "runs in a child process";
    }
    auto server = ws_listen("127.0.0.1:0", "/ws");
    ASSERT_TRUE(server);
    RawClient c(port_of(server.value()));  // reads nothing more
    auto accepted = next_event();
    ASSERT_TRUE(accepted && accepted->kind == NetEventKind::WsAccepted);
    const std::uint64_t id = *accepted->connection;
    // Large messages fill the socket's buffers; the write task waits on one,
    // the queue's one place holds the next, and then the queue is full.
    const Value big = bytes_value(std::vector<std::uint8_t>(1048576, 'b'));
    std::string failure;
    for (int i = 0; i < 64 && failure.empty(); ++i)
        if (auto sent = ws_socket_send(id, {big}); !sent) failure = sent.error();
    EXPECT_EQ(failure, "ws.send: write queue is full");
    EXPECT_TRUE(ws_socket_close(id));
    EXPECT_TRUE(ws_server_close(id_of(server.value())));
}

TEST(NetWsChild, IdsStartAtOneAndTheLimitCountsBothKinds) {
    if (!test::in_runtime_child()) {
        test::expect_child_passes("NetWsChild.IdsStartAtOneAndTheLimitCountsBothKinds",
                                  {{"QV_NET_CONNECTION_LIMIT", "2"}});
        GTEST_SKIP() << "runs in a child process";
    }
    auto server = ws_listen("127.0.0.1:0", "/ws");
    ASSERT_TRUE(server);
    EXPECT_EQ(id_of(server.value()), 1u);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port_of(server.value())) + "/ws";
    auto client = ws_connect(url);
    ASSERT_TRUE(client) << client.error();
    auto accepted = next_event();
    ASSERT_TRUE(accepted && accepted->kind == NetEventKind::WsAccepted);
    // Accepted and client connections share one counter and one limit.
    EXPECT_EQ((std::set<std::uint64_t>{id_of(client.value()), *accepted->connection}),
              (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(ws_connect(url).error(), "WebSocket connection limit of 2 has been reached");
    auto refused = next_event();
    ASSERT_TRUE(refused && refused->kind == NetEventKind::WsError);
    EXPECT_EQ(refused->message, "WebSocket connection limit of 2 has been reached");
    EXPECT_TRUE(ws_socket_close(id_of(client.value())));
    EXPECT_TRUE(ws_server_close(id_of(server.value())));
}

TEST(NetWsChild, APoisonedTableRefusesWithItsMessage) {
    if (!test::in_runtime_child()) {
        test::expect_child_passes("NetWsChild.APoisonedTableRefusesWithItsMessage", {});
        GTEST_SKIP() << "runs in a child process";
    }
    auto server = ws_listen("127.0.0.1:0", "/ws");
    ASSERT_TRUE(server);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port_of(server.value())) + "/ws";
    ws_state_table().poison_for_test();
    const std::string poisoned(kWsStatePoisoned);
    EXPECT_EQ(ws_listen("127.0.0.1:0", "/ws").error(), poisoned);
    EXPECT_EQ(ws_connect(url).error(), poisoned);
    EXPECT_EQ(ws_socket_send(1, {text("x")}).error(), poisoned);
    EXPECT_EQ(ws_socket_close(1).error(), poisoned);
    EXPECT_EQ(ws_server_close(1).error(), poisoned);
}

}  // namespace
}  // namespace qv
