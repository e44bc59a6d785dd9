// What every network service shares: the settings, the message texts, the
// address texts, the connection write queue, and the runtime state that
// counts services and waits for the web services.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_messages.h"
#include "net/runtime/net_runtime_state.h"
#include "net/runtime/net_settings.h"
#include "net/runtime/socket_address.h"
#include "net/runtime/write_queue.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Exercises the parts under the network services one at a time: environment variables become
// settings, error numbers become exact texts, address strings are parsed and resolved, and a
// bounded queue is driven by one and by several threads. The runtime cases register made-up tasks
// in the process-wide runtime state and check how closing, stopping and waiting treat them. They
// share that state, so each one leaves no web service behind for the next. A variable has to be
// set before the call that reads it and is removed again afterwards.
constexpr const char* kNetVariables[] = {"QV_NET_EVENT_QUEUE", "QV_NET_CONNECTION_LIMIT", "QV_NET_MESSAGE_LIMIT",
                                         "QV_NET_WRITE_QUEUE", "QV_NET_IDLE_TTL_MS"};

// Flattens success and failure into one string, so a table row needs a single expected text. The
// numbers stand for event queue, connections, message size, write queue and idle time, in that
// order. The byte limit of the event queue is not among them and is checked by its own lines
// below.
std::string settings_text(const Result<NetSettings>& s) {
    if (!s) return "error: " + s.error();
    const NetSettings& v = s.value();
    return std::to_string(v.event_queue_limit) + " " + std::to_string(v.connection_limit) + " " +
           std::to_string(v.message_limit) + " " + std::to_string(v.write_queue_limit) + " " +
           std::to_string(v.idle_ttl_ms);
}

TEST(NetSettings, ReadInOrderWithTheFirstErrorKept) {
    struct Case {
        const char* name;
        const char* value;
        const char* expected;
    };
    // The first row sets nothing and so states the defaults; each later row changes one variable
    // and expects the other numbers to stay at them. Spaces around a number and a leading plus are
    // accepted. The idle time takes 0 and the whole unsigned 64-bit range, up to
    // 18446744073709551615.
    const Case cases[] = {
        {nullptr, nullptr, "4096 4096 1048576 1024 0"},
        {"QV_NET_EVENT_QUEUE", " 128 ", "128 4096 1048576 1024 0"},
        {"QV_NET_EVENT_QUEUE", "+128", "128 4096 1048576 1024 0"},
        {"QV_NET_EVENT_QUEUE", "0", "error: QV_NET_EVENT_QUEUE must be an integer between 1 and 65536"},
        {"QV_NET_EVENT_QUEUE", "65537", "error: QV_NET_EVENT_QUEUE must be an integer between 1 and 65536"},
        {"QV_NET_CONNECTION_LIMIT", "65536", "4096 65536 1048576 1024 0"},
        {"QV_NET_CONNECTION_LIMIT", "many", "error: QV_NET_CONNECTION_LIMIT must be an integer between 1 and 65536"},
        {"QV_NET_MESSAGE_LIMIT", "16777217", "error: QV_NET_MESSAGE_LIMIT must be an integer between 1 and 16777216"},
        {"QV_NET_WRITE_QUEUE", "8193", "error: QV_NET_WRITE_QUEUE must be an integer between 1 and 8192"},
        {"QV_NET_IDLE_TTL_MS", "0", "4096 4096 1048576 1024 0"},
        {"QV_NET_IDLE_TTL_MS", "18446744073709551615", "4096 4096 1048576 1024 18446744073709551615"},
        {"QV_NET_IDLE_TTL_MS", "-1", "error: QV_NET_IDLE_TTL_MS must be an integer not less than 0"},
    };
    for (const Case& c : cases) {
        // The variable is removed again before the next row, or its value would show up there too.
        // A null name marks the row without a variable and must not reach setenv.
        if (c.name) ::setenv(c.name, c.value, 1);
        EXPECT_EQ(settings_text(net_settings_from_env()), c.expected) << (c.name ? c.name : "unset");
        if (c.name) ::unsetenv(c.name);
    }
    ::setenv("QV_NET_EVENT_QUEUE_BYTES", "17179869185", 1);
    // One above the upper bound: 17179869184 is 16 GiB.
    EXPECT_EQ(settings_text(net_settings_from_env()),
              "error: QV_NET_EVENT_QUEUE_BYTES must be an integer between 1 and 17179869184");
    ::setenv("QV_NET_EVENT_QUEUE_BYTES", "4096", 1);
    EXPECT_EQ(net_settings_from_env().value().event_queue_bytes_limit, 4096u);
    ::unsetenv("QV_NET_EVENT_QUEUE_BYTES");
    // With the variable gone the limit is back at 67108864 bytes, which is 64 MiB. This also shows
    // that the environment is read anew on each call.
    EXPECT_EQ(net_settings_from_env().value().event_queue_bytes_limit, 67108864u);
    // The first invalid variable in reading order is the one reported.
    ::setenv("QV_NET_WRITE_QUEUE", "0", 1);
    ::setenv("QV_NET_CONNECTION_LIMIT", "0", 1);
    // The write queue's bad value was set first, yet the connection limit is named: what counts is
    // the order of reading, not the order of setting.
    EXPECT_EQ(settings_text(net_settings_from_env()),
              "error: QV_NET_CONNECTION_LIMIT must be an integer between 1 and 65536");
    // Two invalid zeros are still set here and would turn later reads of the settings in this
    // process into errors.
    for (const char* name : kNetVariables) ::unsetenv(name);
}

TEST(NetMessages, ErrorKindsLeadTheSystemsText) {
    struct Case {
        int errnum;
        const char* lead;
    };
    const Case cases[] = {
        {ENOENT, "target does not exist ("},
        {EACCES, "permission denied ("},
        {EPERM, "permission denied ("},
        {ECONNREFUSED, "connection refused ("},
        {ECONNRESET, "connection was reset by the peer ("},
        {ECONNABORTED, "connection was aborted ("},
        {ENOTCONN, "connection was not established ("},
        {EADDRINUSE, "address is already in use ("},
        {EADDRNOTAVAIL, "address is not available ("},
        {EINVAL, "invalid address or parameters ("},
        {ETIMEDOUT, "operation timed out ("},
        {EPIPE, ""},  // no kind of its own: the system's text alone
    };
    for (const Case& c : cases) {
        const NetIoError error = NetIoError::from_errno(c.errnum);
        // The system's wording differs between platforms, so the expected text is built from the
        // error's own text. Just the suffix with the number and the lead are fixed here. A lead
        // opens a parenthesis, which is closed after the system's text.
        const std::string own = error.text;
        EXPECT_NE(own.find(" (os error " + std::to_string(c.errnum) + ")"), std::string::npos) << own;
        const std::string expected = *c.lead ? std::string(c.lead) + own + ")" : own;
        EXPECT_EQ(net_error_text(error), expected);
    }
    const NetIoError refused = NetIoError::from_errno(ECONNREFUSED);
    EXPECT_EQ(net_connect_error_text("tcp", "h:1", refused),
              "net.connect(tcp): failed to connect to `h:1`: " + net_error_text(refused));
    // This error has no error number behind it: its text stands without the os error suffix, but
    // its kind still supplies the lead.
    EXPECT_EQ(net_listen_error_text("tcp", "h:1", no_address_error()),
              "net.listen(tcp): Listening on `h:1` failed: invalid address or parameters (could not resolve to any "
              "address)");
    EXPECT_EQ(net_op_error_text("tcp.read", refused), "tcp.read: " + net_error_text(refused));
    EXPECT_EQ(net_closed_error_text("tcp.write", "connection"), "tcp.write: connection is closed");
    EXPECT_EQ(net_write_queue_full_text("tcp.write"), "tcp.write: write queue is full");
    EXPECT_EQ(net_message_too_large_text("tcp.write", 11, 10),
              "tcp.write: message size of 11 bytes exceeds the 10-byte limit");
    EXPECT_EQ(net_queue_full_text("tcp.accept"), "tcp.accept: network event queue is full");
    // The category name selects the prefix: a failure from the resolver's category is introduced
    // as a failed lookup, and no os error number is added.
    EXPECT_EQ(NetIoError::from_code(1, "asio.netdb", "Host not found (authoritative)").text,
              "failed to lookup address information: Host not found (authoritative)");
}

TEST(NetAddresses, AddressTextsParseAndShow) {
    struct Case {
        const char* text;
        const char* shown;  // null: not an IP socket address
    };
    const Case cases[] = {
        {"127.0.0.1:80", "127.0.0.1:80"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:8080", "[::1]:8080"},
        {"[::ffff:127.0.0.1]:5", "[::ffff:127.0.0.1]:5"},
        {"[fe80::1%2]:7", "[fe80::1%2]:7"},
        {"::1:80", nullptr},  // an IPv6 address needs its brackets
        {"127.0.0.1", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:-1", nullptr},
        {"localhost:80", nullptr},
        {"[::1]", nullptr},
    };
    for (const Case& c : cases) {
        auto parsed = socket_address_parse(c.text);
        // Both directions are checked: a text that should parse must, and one with a null must
        // not. The null rows then skip the comparison, as there is no address to show.
        ASSERT_EQ(parsed.has_value(), c.shown != nullptr) << c.text;
        if (parsed) EXPECT_EQ(parsed->text(), c.shown);
    }
    // A host and a port after the last colon; an IP literal without
    // brackets still counts as one.
    auto target = address_text_target("::1:9");
    ASSERT_TRUE(target);
    ASSERT_TRUE(target.value().literal);
    // The split at the last colon gives host ::1 and port 9, and the shown form puts the brackets
    // back.
    EXPECT_EQ(target.value().literal->text(), "[::1]:9");
    EXPECT_EQ(address_text_target("localhost:9").value().host, "localhost");
    EXPECT_EQ(address_text_target("localhost").error().text, "invalid socket address");
    // Two different failures: without a colon the whole text is invalid, while with one the part
    // after it has to be a number.
    EXPECT_EQ(address_text_target("localhost:http").error().text, "invalid port value");
    EXPECT_EQ(address_text_target("localhost:http").error().kind, NetIoError::Kind::InvalidInput);
    auto resolved = address_text_resolve("localhost:0");
    ASSERT_TRUE(resolved) << resolved.error().text;
    bool loopback = false;
    // A name may resolve to several addresses, an IPv6 one among them, in an order that depends on
    // the machine. So the IPv4 loopback address may stand anywhere in the list.
    for (const SocketAddress& a : resolved.value()) loopback = loopback || a.ip_text() == "127.0.0.1";
    EXPECT_TRUE(loopback);
}

TEST(WriteQueue, PutsNeverWaitAndTheEndComesWithTheLastSender) {
    auto [sender, receiver] = make_write_queue<int>(2);
    int one = 1, two = 2, three = 3;
    EXPECT_EQ(write_queue_try_send(sender, one), WriteQueueOutcome::Queued);
    EXPECT_EQ(write_queue_try_send(sender, two), WriteQueueOutcome::Queued);
    // The capacity is 2 and nothing has been taken yet, so the third put is refused at once
    // instead of waiting. Taking one item below frees the slot that the retry uses.
    EXPECT_EQ(write_queue_try_send(sender, three), WriteQueueOutcome::Full);
    EXPECT_EQ(three, 3);  // handed back
    EXPECT_EQ(receiver.try_take(), 1);
    EXPECT_EQ(write_queue_try_send(sender, three), WriteQueueOutcome::Queued);

    // The consumer's wait ends with an item, or with the last sender gone.
    bool woken = false;
    EXPECT_EQ(receiver.try_take(), 2);
    EXPECT_EQ(receiver.try_take(), 3);
    // The queue is empty but a sender still exists, so the callback must be kept and not run yet.
    receiver.when_ready([&] { woken = true; });
    EXPECT_FALSE(woken);
    {
        // The copy goes away at the end of this block while the original sender lives on. That
        // must not end the queue: the wake seen afterwards comes from the item.
        WriteQueueSender<int> copy = sender;
        int four = 4;
        EXPECT_EQ(write_queue_try_send(copy, four), WriteQueueOutcome::Queued);
    }
    EXPECT_TRUE(woken);
    EXPECT_EQ(receiver.try_take(), 4);
    woken = false;
    // Nothing is queued now, so this second wait can end just through the senders.
    receiver.when_ready([&] { woken = true; });
    EXPECT_FALSE(receiver.ended());
    // Assigning an empty sender releases the last real one, which both wakes the consumer and
    // marks the queue as ended.
    sender = WriteQueueSender<int>();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(receiver.ended());

    // A queue whose consumer left refuses puts.
    auto [other, gone] = make_write_queue<int>(4);
    gone.close();
    int five = 5;
    EXPECT_EQ(write_queue_try_send(other, five), WriteQueueOutcome::Closed);
}

TEST(WriteQueue, ManySendersOneConsumerKeepEachSendersOrder) {
    // With 64 slots for 8000 items the senders can run into a full queue, so the retry path is
    // open to them too.
    auto [sender, receiver] = make_write_queue<std::pair<int, int>>(64);
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread gets its own sender, copied while the lambda is created, and its own copy of
        // the loop variable, which goes on changing.
        threads.emplace_back([&, t, mine = sender] {
            // The counter moves on after a successful put only, so a refused item is offered again
            // and no number is skipped.
            for (int i = 0; i < kEach;) {
                std::pair<int, int> item{t, i};
                if (write_queue_try_send(mine, item) == WriteQueueOutcome::Queued) ++i;
                else std::this_thread::yield();
            }
        });
    }
    // The test's own sender has to go, or the queue could not end after the threads are done. The
    // threads already hold their copies.
    sender = WriteQueueSender<std::pair<int, int>>();
    std::vector<int> next(kThreads, 0);
    int taken = 0;
    while (taken < kThreads * kEach) {
        if (auto item = receiver.try_take()) {
            // Items of different threads may interleave freely, but within one thread the numbers
            // must rise without gaps: after {2, 4} the next item of thread 2 has to be {2, 5}.
            EXPECT_EQ(item->second, next[item->first]++);
            ++taken;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& t : threads) t.join();
    // Checked after the join, because a thread that has queued its last item may still hold its
    // sender.
    EXPECT_TRUE(receiver.ended());
}

// A web service task that runs until it is aborted, or ends as it is told.
std::shared_ptr<NetServiceTask> service_task(std::optional<NetServiceOutcome> ends_with) {
    auto task = std::make_shared<NetServiceTask>();
    if (ends_with) {
        // The detached thread holds its own reference to the task, so the task outlives the
        // caller's. The short delay gives the test time to register the task while it still runs.
        std::thread([task, outcome = *ends_with] {
            std::this_thread::sleep_for(20ms);
            task->finish(outcome);
        }).detach();
    } else {
        // The abort callback hands the finish to another thread and returns at once, so whoever
        // aborts the task has to wait for the end separately.
        task->on_abort([task] { std::thread([task] { task->finish({}); }).detach(); });
    }
    return task;
}

// Does the whole registration under one hold of the state lock: make sure there is a runtime, take
// an id, store the task. The runtime may be created here, so a worker count set through the
// environment must be in place before the call.
std::uint64_t add_web_service(std::shared_ptr<NetServiceTask> task) {
    auto state = net_runtime_state().lock();
    EXPECT_TRUE(state);
    EXPECT_TRUE(net_runtime_ensure(**state));
    const std::uint64_t id = net_take_service_id(**state);
    (*state)->web_services[id] = std::move(task);
    return id;
}

TEST(NetRuntime, ServicesAreCountedAndWebServicesWaitedFor) {
    net_event_service_started();
    EXPECT_TRUE(net_event_services_running());
    EXPECT_TRUE(net_services_running());
    // Read before the service ends, so that the event posted by the ending shows as a rise of the
    // counter.
    const std::uint64_t sent = net_event_queue().value()->sent.load();
    net_event_service_ended();
    EXPECT_FALSE(net_event_services_running());
    EXPECT_GE(net_event_queue().value()->sent.load(), sent + 1);  // the Wake
    // One ending more than there were starts. A count that fell below 0 would falsify what the
    // next start and end report.
    net_event_service_ended();  // never below 0
    EXPECT_FALSE(net_services_running());
    EXPECT_TRUE(net_wait_for_web_services());  // nothing to wait for

    // Closing a web service aborts its task and takes it out; the runner
    // waits for the others and reports how they failed.
    ::setenv("QV_WEB_WORKERS", "3", 1);
    auto aborted = service_task(std::nullopt);
    const std::uint64_t first = add_web_service(aborted);
    ::unsetenv("QV_WEB_WORKERS");
    {
        auto state = net_runtime_state().lock();
        // The variable is already unset; the runtime keeps the count it was created with.
        EXPECT_EQ(net_runtime_worker_count(*(*state)->runtime), 3u);
    }
    add_web_service(service_task(NetServiceOutcome{NetServiceOutcome::Kind::Failed, "the site failed"}));
    add_web_service(service_task(NetServiceOutcome{NetServiceOutcome::Kind::Fault, "it broke"}));
    EXPECT_TRUE(net_services_running());
    EXPECT_TRUE(net_web_service_close(first));
    // The task's callback finishes it with a default outcome, and after the close the wait is
    // expected to report it as aborted.
    EXPECT_EQ(aborted->wait().kind, NetServiceOutcome::Kind::Aborted);
    EXPECT_TRUE(net_web_service_close(first));  // an unknown id is no error
    // The reports go to standard error during the wait, so the capture has to begin before it. A
    // service's failure is printed and does not make the wait itself fail.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(net_wait_for_web_services());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "the site failed\nThe network background service exited unexpectedly: it broke\n");
    auto state = net_runtime_state().lock();
    EXPECT_TRUE((*state)->web_services.empty());
    // Once the web services are done the runtime is dropped too, so a later test can create one
    // with its own worker count.
    EXPECT_FALSE((*state)->runtime);
    // Three ids were taken, the last being at least first + 2, and the counter does not fall back
    // when services leave.
    EXPECT_GT((*state)->next_service_id, first + 2);
}

TEST(NetRuntime, EachLoopIsOneThreadAndConnectionsTakeTheLoopsInTurn) {
    ::setenv("QV_WEB_WORKERS", "3", 1);
    add_web_service(service_task(std::nullopt));
    ::unsetenv("QV_WEB_WORKERS");
    std::mutex mutex;
    std::condition_variable ran;
    std::vector<std::pair<IoContext*, std::thread::id>> seen;
    {
        auto state = net_runtime_state().lock();
        // Six picks over three loops reach every loop twice, which the check of one thread per
        // loop needs.
        for (int i = 0; i < 6; ++i) {
            IoContext& loop = net_runtime_next_loop(*(*state)->runtime);
            // The pointer to the loop is captured by value because the reference ends with this
            // round, while the handler may run later on another thread.
            boost::asio::post(loop, [&, loop = &loop] {
                std::lock_guard lock(mutex);
                seen.emplace_back(loop, std::this_thread::get_id());
                ran.notify_all();
            });
        }
    }
    {
        std::unique_lock lock(mutex);
        // The condition is tested under the mutex, so handlers that ran before this wait are not
        // missed. The limit turns a stuck loop into a failure instead of a hang.
        ASSERT_TRUE(ran.wait_for(lock, 10s, [&] { return seen.size() == 6; }));
    }
    std::map<IoContext*, std::thread::id> thread_of;
    std::set<std::thread::id> threads;
    for (const auto& [loop, thread] : seen) {
        // For a loop seen before, emplace leaves the stored entry alone and returns it, so the
        // second handler's thread is compared with the first one's.
        EXPECT_EQ(thread_of.emplace(loop, thread).first->second, thread);
        threads.insert(thread);
    }
    EXPECT_EQ(thread_of.size(), 3u);
    // Three loops and three distinct threads, with one thread per loop, leave no thread shared
    // between loops.
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_TRUE(net_stop_services());
}

TEST(NetRuntime, StopServicesAbortsThemAll) {
    auto one = service_task(std::nullopt);
    auto two = service_task(std::nullopt);
    add_web_service(one);
    add_web_service(two);
    EXPECT_TRUE(net_stop_services());
    // The tasks finish on threads of their own, so finding both finished right here means that the
    // stop waits for them and does not merely ask.
    EXPECT_TRUE(one->finished());
    EXPECT_TRUE(two->finished());
    EXPECT_FALSE(net_services_running());
}

TEST(NetRuntime, WebServicesWithoutRuntimeAreReported) {
    // The task goes into the table directly, without making sure of a runtime as add_web_service
    // does. This relies on the earlier cases having left none.
    auto task = service_task(NetServiceOutcome{});
    {
        auto state = net_runtime_state().lock();
        (*state)->web_services[999] = task;
    }
    EXPECT_EQ(net_wait_for_web_services().error(), "The network runner is not initialized");
    // The wait failed, so the made-up entry is removed by hand; otherwise later calls would count
    // it as a running service.
    auto state = net_runtime_state().lock();
    (*state)->web_services.clear();
}

}  // namespace
}  // namespace qv
