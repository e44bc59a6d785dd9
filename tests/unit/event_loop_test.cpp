// Callback delivery on the script thread: network events of every kind
// through the channel the network runtime feeds, the wait rule, and task
// completions whose notice was lost.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "compile_support.h"
#include "runtime/event_loop.h"
#include "net/runtime/net_runtime_state.h"
#include "runtime/net_events.h"
#include "vm/vm.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Scripts' callbacks write what they receive into the global `log`.
const char* const kCallbacks = R"(
let log = []
fn on_connect(c) { log.push("connect " + type(c) + " " + c.addr + " " + c.type) }
fn on_message(c, d) { log.push("message " + c.addr + " " + type(d) + " " + string(d)) }
fn on_close(c) { log.push("close " + type(c) + " " + c.addr) }
fn on_error(m) { log.push("error " + m) }
fn udp_message(d, from) { log.push("udp " + d + " " + string(from)) }
fn own_message(d) { log.push("own message " + d) }
fn own_close() { log.push("own close") }
fn done(r, e, s) { log.push(s + ": " + e) }
fn failing(c) { let z = {} - 1 }
fn quits(c) {
  exit(3)
  log.push("after exit")
}
)";

struct LoopFixture : testing::Test {
    Vm vm;
    // Running the script once defines the callbacks and the empty log as globals. ASSERT stops a
    // test whose script did not run, since fn and log depend on those globals.
    void SetUp() override {
        chunk = compile_test_source(kCallbacks);
        ASSERT_TRUE(vm.run_main(*chunk).ok());
        vm.output.clear();
    }
    void TearDown() override { net_runtime_install_hooks(); }
    // The lookup result is dereferenced unchecked, so the name must be one that kCallbacks
    // defines.
    Value fn(const char* name) { return *vm.lookup_global(name); }
    // Reads the script's own array after the callbacks have run, so the order of the lines is the
    // order of delivery.
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        for (const Value& v : vm.globals["log"].as_array().items) lines.push_back(value_to_string(v));
        return lines;
    }
    Ref<Chunk> chunk;
};

// Builds an event with just the fields its kind needs. The text holds the peer's address, the
// payload the received bytes, copied one by one so that invalid UTF-8 survives, and the message an
// error's text.
NetEvent event(NetEventKind kind, std::optional<std::uint64_t> server, std::optional<std::uint64_t> connection,
               std::string text = {}, std::string payload = {}, std::string message = {}) {
    NetEvent e;
    e.kind = kind;
    e.server = server;
    e.connection = connection;
    e.text = std::move(text);
    e.payload.assign(payload.begin(), payload.end());
    e.message = std::move(message);
    return e;
}

// Events are produced while any is queued: the loop drains the channel and ends.
bool events_queued() {
    // There may be no channel yet, hence the null check.
    NetEventChannel* net = net_event_channel();
    return net && net->channel.size() > 0;
}

// Queues a fixed run of events, lets the loop drain them and compares the script's log. Accept
// events name the server and the connection; later data and close events carry the connection
// alone, so they reach the right callbacks through the link made at accept. Connection 11, for
// example, leads to server 1, while data for the unknown connection 99 is dropped.
TEST_F(LoopFixture, NetworkEventsReachTheirCallbacks) {
    VmEvents& e = vm.events;
    // The handlers stand in the order connect, message, close, error. The final flag selects
    // binary data: server 1 receives a String, while server 2 receives Bytes, so "raw" is logged
    // as its hexadecimal form 726177.
    e.tcp_server_callbacks[1] = {fn("on_connect"), fn("on_message"), fn("on_close"), fn("on_error"), false};
    e.tcp_server_callbacks[2] = {std::nullopt, fn("on_message"), std::nullopt, std::nullopt, true};
    e.tcp_server_callbacks[3] = {fn("failing"), std::nullopt, std::nullopt, std::nullopt, false};
    e.tcp_server_callbacks[4] = {fn("quits"), std::nullopt, std::nullopt, std::nullopt, false};
    // UDP events carry the socket's number in the connection field, so the events for connection 5
    // below look up this entry.
    e.udp_socket_callbacks[5] = {fn("udp_message"), fn("on_error"), false};
    e.ws_server_callbacks[7] = {fn("on_connect"), fn("on_message"), fn("on_close"), fn("on_error"), false};
    // Entries here belong to one socket and come before its server's callbacks. Socket 73 has an
    // entry without handlers, so its data and its error fall through to server 7, which accepted
    // it.
    e.ws_socket_callbacks[70] = {fn("own_message"), fn("own_close"), fn("on_error"), false};
    e.ws_socket_callbacks[73] = {std::nullopt, std::nullopt, std::nullopt, false};  // an entry with no handler

    using K = NetEventKind;
    const NetEvent events[] = {
        event(K::TcpAccepted, 1, 11, "10.0.0.1:5000"),
        event(K::TcpData, std::nullopt, 11, "10.0.0.1:5000", "hi\xFF"),
        event(K::TcpAccepted, 2, 21, "b:1"),
        event(K::TcpData, std::nullopt, 21, "b:1", "raw"),
        event(K::TcpData, std::nullopt, 99, "unknown:1", "dropped"),
        event(K::TcpError, std::nullopt, 11, {}, {}, "boom"),
        event(K::TcpClosed, std::nullopt, 11, "10.0.0.1:5000"),
        event(K::TcpError, 1, 11, {}, {}, "after close"),  // the connection is gone: its server answers
        event(K::TcpError, 99, std::nullopt, {}, {}, "nobody listens"),
        event(K::UdpData, std::nullopt, 5, "127.0.0.1:9000", "ping"),
        event(K::UdpData, std::nullopt, 5, "[::1]:53", "six"),
        event(K::UdpData, std::nullopt, 5, "not an address", "odd"),
        event(K::UdpError, std::nullopt, 5, {}, {}, "udp down"),
        event(K::Wake, std::nullopt, std::nullopt),
        event(K::WsAccepted, 7, 71, "ws-a"),
        event(K::WsData, std::nullopt, 71, "ws-a", "hello"),
        event(K::WsData, std::nullopt, 70, "ws-own", "mine"),
        event(K::WsError, 7, 72, {}, {}, "ws trouble"),
        event(K::WsAccepted, 7, 73, "ws-b"),
        event(K::WsData, std::nullopt, 73, "ws-b", "to the server"),
        event(K::WsError, std::nullopt, 73, {}, {}, "ws-b trouble"),
        event(K::WsClosed, std::nullopt, 73, "ws-b"),  // its own entry closes it: nothing is called
        event(K::WsClosed, std::nullopt, 70, "ws-own"),
        event(K::WsClosed, std::nullopt, 71, "ws-a"),
        event(K::TcpAccepted, 3, 31, "c:1"),
        event(K::TcpAccepted, 4, 41, "d:1"),
        event(K::TcpAccepted, 1, 12, "after:1"),
    };
    // All 27 events are queued before the loop starts, so the channel needs room for them at once;
    // 64 places leave some spare.
    NetEventChannel& net = net_event_channel_create(64, 67108864);
    // The counter is compared as a difference, so the test does not depend on its starting value.
    const std::uint64_t sent_before = net.sent.load();
    for (const NetEvent& ev : events) ASSERT_TRUE(net_event_push(ev));
    // Set after the pushes because these hooks answer from the queue: with an empty queue they
    // would report nothing to wait for, and the loop could end early.
    set_net_service_hooks({events_queued, events_queued, nullptr});

    // Both streams are captured around the loop because failures are reported on stderr while the
    // script's exit writes to stdout.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    run_event_loop(vm);
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();

    // The order matches the order of the pushes. An address that can be split gives ip and port,
    // with the brackets removed from "[::1]:53"; one that cannot is kept whole as the ip, with a
    // null port. The last line shows that neither the failing callback nor the one that called
    // exit stopped later events.
    const std::vector<std::string> expected = {
        "connect TcpClient 10.0.0.1:5000 tcp",
        "message 10.0.0.1:5000 String hi\xEF\xBF\xBD",
        "message b:1 Bytes 726177",
        "error boom",
        "close TcpClient 10.0.0.1:5000",
        "error after close",
        "udp ping {\"ip\":\"127.0.0.1\",\"port\":9000,\"addr\":\"127.0.0.1:9000\"}",
        "udp six {\"ip\":\"::1\",\"port\":53,\"addr\":\"[::1]:53\"}",
        "udp odd {\"ip\":\"not an address\",\"port\":null,\"addr\":\"not an address\"}",
        "error udp down",
        "connect WsSocket ws-a ws",
        "message ws-a String hello",
        "own message mine",
        "error ws trouble",
        "connect WsSocket ws-b ws",
        "message ws-b String to the server",
        "error ws-b trouble",
        "own close",
        "close WsSocket ws-a",
        "connect TcpClient after:1 tcp",
    };
    EXPECT_EQ(log(), expected);
    // An error event nobody listens to, and a failing callback: their texts alone.
    EXPECT_EQ(errors.substr(0, errors.find('\n')), "nobody listens");
    EXPECT_NE(errors.find("VM error"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Callback execution failed"), std::string::npos) << errors;
    // `exit` ended only its callback; the Vm has no exit value afterwards.
    EXPECT_FALSE(vm.exit_value.has_value());
    EXPECT_EQ(printed, "3");  // what `exit` writes
    // Dropped and failed events count as taken too, so nothing may remain queued.
    EXPECT_EQ(net.queued.load(), 0u);
    EXPECT_EQ(net.sent.load() - sent_before, std::size(events));
    // The close event removed the link of connection 11. Connection 12 was accepted last and not
    // closed, so its link to server 1 must still be there.
    EXPECT_EQ(vm.events.tcp_connection_servers.count(11), 0u);
    EXPECT_EQ(vm.events.tcp_connection_servers.at(12), 1u);
    // Closing 70 and 73 removed their entries, with or without a close handler. The links of 71
    // and 73 to server 7 went with their close events.
    EXPECT_TRUE(vm.events.ws_socket_callbacks.empty());
    EXPECT_TRUE(vm.events.ws_connection_servers.empty());
}

TEST_F(LoopFixture, BinaryPayloadsPassTheByteLimit) {
    // Over the byte-length limit (QV_BYTES_LIMIT, 16 MiB by default) the
    // event fails and is reported.
    vm.events.tcp_server_callbacks[2] = {std::nullopt, fn("on_message"), std::nullopt, std::nullopt, true};
    // Takes the place of an accept event, so the data below finds server 2.
    vm.events.tcp_connection_servers[21] = 2;
    testing::internal::CaptureStderr();
    // Dispatched directly, without the channel. The size is one byte above the default 16777216,
    // so the test expects QV_BYTES_LIMIT not to be raised in the environment.
    net_event_dispatch(vm, event(NetEventKind::TcpData, std::nullopt, 21, "b:1", std::string(16'777'217, 'x')));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("exceeds QV_BYTES_LIMIT"), std::string::npos) << errors.substr(0, 200);
    EXPECT_TRUE(log().empty());
}

TEST_F(LoopFixture, EventsPostedBeforeTheLastServiceEndedAreDelivered) {
    // A connection posts its close and then lowers the service count: the
    // script still sees the close, and its callback may start a new service.
    vm.events.ws_socket_callbacks[80] = {fn("own_message"), fn("own_close"), fn("on_error"), false};
    NetEventChannel& net = net_event_channel_create(8, 67108864);
    ASSERT_TRUE(net_event_push(event(NetEventKind::WsData, std::nullopt, 80, "p", "last words")));
    ASSERT_TRUE(net_event_push(event(NetEventKind::WsClosed, std::nullopt, 80, "p")));
    // Both activity hooks say no from the start, so delivery has to come from looking at the queue
    // itself and not from waiting on a service.
    set_net_service_hooks({[] { return false; }, [] { return false; }, []() -> Result<void> { return {}; }});
    keep_script_alive(vm);
    EXPECT_EQ(log(), (std::vector<std::string>{"own message last words", "own close"}));
    EXPECT_EQ(net.queued.load(), 0u);
}

TEST(NetEventChannel, BytesHeldAreBoundedAsTheCountIs) {
    // Room for four events, but for 3000 payload bytes: a third 1000-byte
    // event is refused until one is taken; a single event larger than the
    // whole limit still passes an empty queue.
    NetEventChannel net(4, 3000);
    auto data = [](std::size_t bytes) {
        NetEvent e;
        e.kind = NetEventKind::TcpData;
        e.connection = 1;
        e.payload.assign(bytes, 'x');
        return e;
    };
    EXPECT_TRUE(net_event_channel_push(net, data(1000)));
    EXPECT_TRUE(net_event_channel_push(net, data(1000)));
    EXPECT_FALSE(net_event_channel_push(net, data(1000)));
    // A refused push is counted as rejected, and the two queued events stay as they were.
    EXPECT_EQ(net.rejected.load(), 1u);
    // Taking one event gives back its share of the bytes, so the same push that was refused now
    // passes.
    ASSERT_TRUE(net_event_channel_take(net, std::nullopt));
    EXPECT_TRUE(net_event_channel_push(net, data(1000)));
    ASSERT_TRUE(net_event_channel_take(net, std::nullopt));
    // A deadline that has already come does not prevent taking an event that is waiting.
    ASSERT_TRUE(net_event_channel_take(net, std::chrono::steady_clock::now()));
    // Three pushes were accepted and three events taken, so both counters must return to exactly
    // zero; a remainder would slowly use up the channel's room.
    EXPECT_EQ(net.bytes_held.load(), 0u);
    EXPECT_EQ(net.queued.load(), 0u);
    // Without this exception for an empty queue, an event of 5000 bytes could not pass a 3000-byte
    // limit at all. While it is held, even one more byte is refused.
    EXPECT_TRUE(net_event_channel_push(net, data(5000)));
    EXPECT_FALSE(net_event_channel_push(net, data(1)));
}

TEST_F(LoopFixture, OnlyQuietServicesLeftMeansWaitingForThem) {
    // With the first hook false and the second true, keep_script_alive goes on to the third, which
    // waits. Making that hook fail shows that it was called, because its error text is then
    // printed to stdout.
    set_net_service_hooks({[] { return false; }, [] { return true; },
                           []() -> Result<void> { return fail("The network runtime state lock is poisoned"); }});
    testing::internal::CaptureStdout();
    keep_script_alive(vm);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "The network runtime state lock is poisoned\n");
}

TEST_F(LoopFixture, WaitTimeFollowsTimersAndTaskCallbacks) {
    using Clock = std::chrono::steady_clock;
    // With neither timers nor task callbacks there is nothing to wake up for, so no limit is
    // given.
    EXPECT_FALSE(event_loop_wait_time(vm).has_value());

    // The handle is left unfinished, so its callback stays pending and limits the wait to 200 ms.
    // That gives the loop regular chances to look at the task again.
    auto pending = std::make_shared<TaskHandle>();
    vm.events.task_done_callbacks[1] = {fn("on_error"), pending, std::make_shared<std::atomic<bool>>(true)};
    EXPECT_EQ(event_loop_wait_time(vm), std::chrono::nanoseconds(200ms));

    vm.events.timer_table[5] = ScriptTimer{fn("on_error"), Clock::now() + 10s, nullptr, 5, 10000, false, false};
    EXPECT_EQ(event_loop_wait_time(vm), std::chrono::nanoseconds(200ms));  // callbacks bound the wait
    vm.events.task_done_callbacks.clear();
    // With the callbacks gone the timer alone decides. A little of its 10 s has passed since it
    // was set, so the wait is checked as a range and not as an exact value.
    auto wait = event_loop_wait_time(vm);
    ASSERT_TRUE(wait.has_value());
    EXPECT_GT(*wait, 9s);
    EXPECT_LE(*wait, 10s);

    // This timer was due a second ago. The wait comes out as 1 ms, not as zero or a negative time,
    // and the earlier of the two timers decides.
    vm.events.timer_table[6] = ScriptTimer{fn("on_error"), Clock::now() - 1s, nullptr, 6, 1, false, false};
    EXPECT_EQ(event_loop_wait_time(vm), std::chrono::nanoseconds(1ms));
    // A timer whose callback is running has no due time.
    vm.events.timer_table[6].next_due.reset();
    // With timer 6 out of the reckoning, the wait goes back to what is left of timer 5's 10 s.
    EXPECT_GT(*event_loop_wait_time(vm), 9s);
    vm.events.timer_table.clear();
}

TEST_F(LoopFixture, FinishedTaskWithoutNoticeIsStillDelivered) {
    auto handle = std::make_shared<TaskHandle>();
    // Finishes the handle directly and posts nothing, so the drain can learn of the end just by
    // examining the handles of the registered callbacks.
    task_handle_finish(*handle, TaskOutcome::failed("no notice was posted"));
    vm.events.task_done_callbacks[9] = {fn("done"), handle, std::make_shared<std::atomic<bool>>(true)};
    drain_task_completions(vm);
    // The entry must be gone after delivery, or a later drain would call the callback a second
    // time.
    EXPECT_TRUE(vm.events.task_done_callbacks.empty());
    // (result, error, status): the error text and "failed" reach the callback.
    EXPECT_EQ(log(), std::vector<std::string>{"failed: no notice was posted"});
}

}  // namespace
}  // namespace qv
