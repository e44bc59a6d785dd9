// Streamed HTTP requests against real peers on 127.0.0.1 (a Python server
// of the tests' own): the option checks, the events in order, cancellation,
// the limits and the bearer credential's rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "app/commands/credentials.h"
#include "app/commands/http_streams.h"
#include "background_test_support.h"
#include "platform/child_process.h"

namespace qv {
namespace {

using testing::RecordedEvent;

// The two peers of stream_server.py, for the whole suite.
struct Peers {
    ChildStart child;
    // Both stay 0 until SetUpTestSuite has read them from the server's output.
    int ports[2] = {0, 0};
};
// Made in SetUpTestSuite and deleted in TearDownTestSuite, so base() may be called only between
// the two. The derived suite at the end inherits both functions and gets a server of its own.
Peers* peers = nullptr;

// The two ports make two different origins on one host, which the redirect test at the end needs.
std::string base(int which = 0) { return "http://127.0.0.1:" + std::to_string(peers->ports[which]); }

// A test starts a request with call(), whose answer begins with "{" when the request was accepted
// and with "!" when it was refused. What happens afterwards arrives as events in the sink, where
// requests are told apart by their request_id.
class HttpStreams : public testing::BackgroundCommandsTest {
protected:
    static void SetUpTestSuite() {
        peers = new Peers;
        ChildSpec spec;
        spec.program = "python3";
        spec.args = {QV_TEST_HELPERS "/stream_server.py"};
        for (char** e = environ; *e; ++e) spec.environment.emplace_back(*e);
        // The pipe to the server's input is held open for the whole suite, since closing it is how
        // the server is told to end.
        spec.stdin_mode = ChildStdio::Pipe;
        spec.stdout_mode = ChildStdio::Pipe;
        ASSERT_EQ(child_spawn(spec, peers->child), 0);
        std::FILE* out = ::fdopen(peers->child.stdout_fd, "r");
        ASSERT_NE(out, nullptr);
        // This read blocks until the server has printed both ports, so no test can ask for a URL
        // before they are known.
        ASSERT_EQ(std::fscanf(out, "%d %d", &peers->ports[0], &peers->ports[1]), 2);
        // fdopen took over stdout_fd, so fclose closes that descriptor too and the teardown must
        // not close it again.
        std::fclose(out);
    }
    static void TearDownTestSuite() {
        close_descriptor(peers->child.stdin_fd);  // the server ends with its input
        // The kill is only for a server that does not end by itself in time. child_wait follows in
        // both cases, and the pidfd is closed last because all these calls need it.
        if (!child_await_end(peers->child.pidfd, 5000)) pidfd_signal(peers->child.pidfd, SIGKILL);
        ChildExit exit;
        child_wait(peers->child.pidfd, exit);
        close_descriptor(peers->child.pidfd);
        delete peers;
    }

    // A stream ends with exactly one of these kinds; start, headers and chunk events leave it
    // open. wait_final depends on this list, so a new final kind has to be added here.
    static bool is_final(const boost::json::object& p) {
        const auto kind = p.at("kind").as_string();
        return kind == "done" || kind == "error" || kind == "cancelled";
    }

    // The events of one request, once its final event came.
    std::vector<boost::json::object> events_of(const std::string& id) {
        // The sink holds the events of all requests together; the copy keeps their order and picks
        // out one request's.
        std::vector<boost::json::object> out;
        for (const RecordedEvent& e : sink.events())
            if (e.payload.at("request_id").as_string() == id) out.push_back(e.payload);
        return out;
    }
    std::vector<boost::json::object> wait_final(const std::string& id) {
        // The predicate looks through everything recorded so far, so an event that came before the
        // wait began also counts. When the wait runs out the test is marked failed but goes on,
        // and the list returned may be empty or lack a final event.
        EXPECT_TRUE(sink.wait_for([&](const std::vector<RecordedEvent>& all) {
            for (const RecordedEvent& e : all)
                if (e.payload.at("request_id").as_string() == id && is_final(e.payload)) return true;
            return false;
        })) << id;
        return events_of(id);
    }
    // Starts the request and gives its events once it ended.
    std::vector<boost::json::object> run(const std::string& id, const std::string& options) {
        // `options` is JSON text pasted in as it stands, so a caller can pass malformed or unusual
        // options too.
        const std::string started = call("http_stream_start", R"({"options":)" + options + "}");
        // Without this check a refused start would show only as a wait that never sees a final
        // event; here its text is printed.
        EXPECT_EQ(started.front(), '{') << started;
        return wait_final(id);
    }
    // Each kind is followed by a space, the last one too, so the expected strings end in a space.
    static std::string kinds(const std::vector<boost::json::object>& events) {
        std::string out;
        for (const auto& e : events) out += std::string(e.at("kind").as_string()) + " ";
        return out;
    }
};

// Each case has a single fault, and the refusal is the command's direct answer. The checks after
// the loop make sure that a refused start leaves neither a registered stream nor an event behind.
TEST_F(HttpStreams, StartRefusesBadOptionsInTheirOrder) {
    const std::string ok_url = "\"url\":\"" + base() + "/\"";
    std::string many_headers;
    // 33 headers, h0 to h32, are one more than the 32 allowed.
    for (int i = 0; i < 33; ++i) many_headers += (i ? "," : "") + ("\"h" + std::to_string(i) + "\":\"v\"");
    // Options that cannot be decoded at all, by a missing or unknown field, get this prefix;
    // values that decode but break a rule have a text of their own.
    const std::string prefix = "!invalid args `options` for command `http_stream_start`: ";
    // The limits are tried one step outside: a body of 4194305 bytes is 4 MiB plus one, and
    // timeouts of 999 and 600001 lie just beyond 1000..600000. "AUTHORIZATION" shows that header
    // names are compared without regard to case.
    const struct {
        std::string options;
        std::string answer;
    } cases[] = {
        {"{" + ok_url + "}", prefix + "missing field `request_id`"},
        {R"({"request_id":"r",)" + ok_url + R"(,"timeoutMs":5})",
         prefix + "unknown field `timeoutMs`, expected one of `request_id`, `url`, `method`, `headers`, `body`, "
                  "`credential_id`, `timeout_ms`, `max_response_bytes`"},
        {R"({"request_id":"a/b",)" + ok_url + "}", "!Invalid request_id format"},
        {R"({"request_id":"r","url":"not a url"})", "!Invalid streaming request URL"},
        {R"({"request_id":"r","url":"ftp://127.0.0.1/x"})", "!Streaming request URL must be an absolute HTTP/HTTPS URL"},
        {R"({"request_id":"r",)" + ok_url + R"(,"method":"GE T"})", "!Invalid streaming request method"},
        {R"({"request_id":"r",)" + ok_url + R"(,"method":"ABCDEFGHIJKLMNOPQ"})", "!Invalid streaming request method"},
        {R"({"request_id":"r",)" + ok_url + R"(,"headers":{)" + many_headers + "}}",
         "!Streaming requests cannot have more than 32 headers"},
        {R"({"request_id":"r",)" + ok_url + R"(,"headers":{"x":"a\nb"}})",
         "!Invalid streaming request header name or value"},
        {R"({"request_id":"r",)" + ok_url + R"(,"headers":{"AUTHORIZATION":"x"}})",
         "!Sensitive request headers must be injected by the native secure credential layer"},
        {R"({"request_id":"r",)" + ok_url + R"(,"headers":{"Cookie":"x"}})",
         "!Sensitive request headers must be injected by the native secure credential layer"},
        {R"({"request_id":"r",)" + ok_url + R"(,"body":")" + std::string(4194305, 'b') + "\"}",
         "!Streaming request body cannot exceed 4 MiB"},
        {R"({"request_id":"r",)" + ok_url + R"(,"timeout_ms":999})",
         "!Streaming request timeout_ms must be within 1000..600000"},
        {R"({"request_id":"r",)" + ok_url + R"(,"timeout_ms":600001})",
         "!Streaming request timeout_ms must be within 1000..600000"},
        {R"({"request_id":"r",)" + ok_url + R"(,"credential_id":"a b"})", "!Invalid credential_id format"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("http_stream_start", R"({"options":)" + c.options + "}"), c.answer);
    EXPECT_TRUE(lock_production_state(state).value()->http_streams.empty());
    EXPECT_TRUE(sink.events().empty());
}

// The two bytes of "\xC3\xA9" arrive in different chunks. Each chunk is decoded alone, so both
// halves turn into U+FFFD, while done decodes the whole body and has the real character.
// received_bytes counts the bytes from the network, 4 and then 6, not the length of the replaced
// text.
TEST_F(HttpStreams, ACharacterSplitBetweenChunksIsReplacedInEachAndWholeInDone) {
    // The array form: the values in field order.
    const std::string answer = call("http_stream_start", R"({"options":["split",")" + base() + R"(/split","GET"]})");
    // No limit was given, so the answer shows the default of 4000000 bytes.
    EXPECT_EQ(answer, R"({"request_id":"split","active_limit":8,"max_response_bytes":4000000})");
    const auto events = wait_final("split");
    // This has to be an ASSERT: the loop below uses the event's index in a table of five rows.
    ASSERT_EQ(kinds(events), "start headers chunk chunk done ");
    // The columns are sequence, status, data, received_bytes and kind. Sequence numbers start at
    // 1, and the status is 0 until the headers have come.
    const std::string expected[][5] = {
        {"1", "0", "", "0", "start"},
        {"2", "200", "", "0", "headers"},
        {"3", "200", "caf\xEF\xBF\xBD", "4", "chunk"},
        {"4", "200", "\xEF\xBF\xBD!", "6", "chunk"},
        {"5", "200", "caf\xC3\xA9!", "6", "done"},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        EXPECT_EQ(std::to_string(e.at("sequence").to_number<std::uint64_t>()), expected[i][0]);
        EXPECT_EQ(std::to_string(e.at("status").to_number<int>()), expected[i][1]);
        EXPECT_EQ(e.at("data").as_string(), expected[i][2]);
        EXPECT_EQ(std::to_string(e.at("received_bytes").to_number<std::uint64_t>()), expected[i][3]);
        EXPECT_EQ(e.at("message").as_string(), "");
    }
    std::vector<std::string> keys;
    for (const auto& member : events[0]) keys.emplace_back(member.key());
    // Boost.JSON objects keep the order of insertion, so this comparison fixes the order of the
    // fields as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "sequence", "kind", "status", "data", "message",
                                              "received_bytes"}));
    for (const RecordedEvent& e : sink.events()) {
        // call() was given no window here; the cancel test names "other" and finds that name in
        // its event.
        EXPECT_EQ(e.window, "main");
        EXPECT_EQ(e.name, "qv://http/stream");
    }
}

// An HTTP error status is still an answer: 404 ends in done. A limit of 0 acts as 1, so one byte
// passes and two fail, with received_bytes still 0 because the chunk over the limit is not
// counted. An empty method passes the start and fails as an event, unlike "GE T", which the start
// refuses. The missing credential is asked for on loopback, as a plain http host elsewhere is
// refused with a text about HTTPS.
TEST_F(HttpStreams, AnswersOfEveryKindEndAsThePartSays) {
    const struct {
        std::string id, options, kinds, last_data, last_message;
        int status;
        std::uint64_t received;
    } cases[] = {
        {"notfound", R"({"request_id":"notfound","url":")" + base() + R"(/missing","method":"GET"})",
         "start headers chunk done ", "not here", "", 404, 8},
        {"put", R"({"request_id":"put","url":")" + base() + R"(/echo","method":"PUT","body":"hello"})",
         "start headers chunk done ", "PUT hello", "", 200, 9},
        {"invalid", R"({"request_id":"invalid","url":")" + base() + R"(/invalid","method":"GET"})",
         "start headers chunk done ", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "", 200, 4},
        {"nomethod", R"({"request_id":"nomethod","url":")" + base() + R"(/","method":""})", "start error ", "",
         "Invalid streaming request method", 0, 0},
        {"onebyte", R"({"request_id":"onebyte","url":")" + base() + R"(/bytes?n=1","max_response_bytes":0})",
         "start headers chunk done ", "x", "", 200, 1},
        {"twobytes", R"({"request_id":"twobytes","url":")" + base() + R"(/bytes?n=2","max_response_bytes":0})",
         "start headers error ", "", "Streaming response exceeds the 1-byte limit", 200, 0},
        {"nocredential",
         R"({"request_id":"nocredential","url":")" + base() + R"(/","credential_id":"absent"})", "start error ", "",
         "Application credential does not exist or cannot be read", 0, 0},
        {"plainhttp", R"({"request_id":"plainhttp","url":"http://example.invalid/","credential_id":"api"})",
         "start error ", "", "Secure credential can only be sent over HTTPS or to a loopback host", 0, 0},
    };
    for (const auto& c : cases) {
        const auto events = run(c.id, c.options);
        // back() below needs at least one event, and a wait that ran out may have returned none.
        ASSERT_FALSE(events.empty()) << c.id;
        EXPECT_EQ(kinds(events), c.kinds) << c.id;
        const auto& last = events.back();
        EXPECT_EQ(last.at("data").as_string(), c.last_data) << c.id;
        EXPECT_EQ(last.at("message").as_string(), c.last_message) << c.id;
        EXPECT_EQ(last.at("status").to_number<int>(), c.status) << c.id;
        EXPECT_EQ(last.at("received_bytes").to_number<std::uint64_t>(), c.received) << c.id;
    }
    // A stream's entry is gone once its final event has been seen, however it ended.
    EXPECT_TRUE(lock_production_state(state).value()->http_streams.empty());
}

TEST_F(HttpStreams, FailuresOfTheNetworkAreErrorEvents) {
    const auto reset = run("reset", R"({"request_id":"reset","url":")" + base() + R"(/reset","method":"GET"})");
    // Only the first 14 characters, "start headers ", are compared, because the seven bytes before
    // the break may or may not come as one chunk.
    ASSERT_EQ(kinds(reset).substr(0, 14), "start headers ");
    EXPECT_EQ(reset.back().at("kind").as_string(), "error");
    // An error after the headers keeps the status and the byte count reached so far; one before
    // them, as in the refused connection below, has status 0.
    EXPECT_EQ(reset.back().at("status").to_number<int>(), 200);
    EXPECT_EQ(reset.back().at("received_bytes").to_number<int>(), 7);
    EXPECT_FALSE(reset.back().at("message").as_string().empty());

    // A port nobody listens on (ours, just closed).
    const auto refused = run("refused", R"({"request_id":"refused","url":"http://127.0.0.1:1/"})");
    EXPECT_EQ(kinds(refused), "start error ");
    EXPECT_EQ(refused.back().at("status").to_number<int>(), 0);
    const std::string message(refused.back().at("message").as_string());
    EXPECT_FALSE(message.empty());
    // The message is a single line; the HttpStreamText test below shows how it is cut.
    EXPECT_EQ(message.find('\n'), std::string::npos);

    // Only http and https are followed.
    const auto scheme = run("scheme", R"({"request_id":"scheme","url":")" + base() +
                                          R"(/redirect?to=file:///etc/passwd","method":"GET"})");
    // The redirect itself causes no headers event: a target with another scheme ends the request
    // before any answer is reported.
    EXPECT_EQ(kinds(scheme), "start error ");
    EXPECT_FALSE(scheme.back().at("message").as_string().empty());

    // One byte over the default limit.
    const auto big = run("big", R"({"request_id":"big","url":")" + base() + R"(/bytes?n=4000001"})");
    EXPECT_EQ(big.back().at("message").as_string(), "Streaming response exceeds the 4000000-byte limit");
    // The exact count depends on how the body was split into chunks, but it never passes the
    // limit.
    EXPECT_LE(big.back().at("received_bytes").to_number<std::uint64_t>(), 4000000u);
}

TEST_F(HttpStreams, CancelEndsTheStreamWithNothingAfterIt) {
    call("http_stream_start", R"({"options":{"request_id":"slow","url":")" + base() + R"(/slow","method":"GET"}})");
    // Waiting for these three fixes what follows: the cancelled event must be the fourth, with
    // sequence 4.
    ASSERT_TRUE(sink.wait_for([](const auto& all) { return all.size() >= 3; }));  // start, headers, "first"
    // Any window may cancel a stream by its id, and the cancelled event goes to the window that
    // asked, not to the one that started it.
    EXPECT_EQ(call("http_stream_cancel", R"({"requestId":"slow"})", "other"), "true");
    // The first cancel removed the id, so a second one finds nothing, just like an id never used.
    // A malformed id is an error instead of false.
    EXPECT_EQ(call("http_stream_cancel", R"({"requestId":"slow"})"), "false");
    EXPECT_EQ(call("http_stream_cancel", R"({"requestId":"never"})"), "false");
    EXPECT_EQ(call("http_stream_cancel", R"({"requestId":"a b"})"), "!Invalid request_id format");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the transfer notices within about a second
    const auto all = sink.events();
    // Still four after the sleep: whatever the transfer did before it noticed the cancel was not
    // sent on.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].window, "other");
    EXPECT_EQ(all[3].payload.at("kind").as_string(), "cancelled");
    EXPECT_EQ(all[3].payload.at("sequence").to_number<std::uint64_t>(), 4u);
    EXPECT_EQ(all[3].payload.at("message").as_string(), "Request cancelled; subsequent events have been disabled");
}

// The slow address keeps each stream open while the starts are made, so s0 to s7 fill all eight
// places and s8 is refused.
TEST_F(HttpStreams, AtMostEightAtOnceAndAnEndedIdMayBeUsedAgain) {
    const auto start = [&](const std::string& id) {
        return call("http_stream_start",
                    R"({"options":{"request_id":")" + id + R"(","url":")" + base() + R"(/slow?s=20","method":"GET"}})");
    };
    for (int i = 0; i < 8; ++i) EXPECT_EQ(start("s" + std::to_string(i)).front(), '{');
    EXPECT_EQ(start("s8"), "!At most 8 streaming requests may run concurrently");
    EXPECT_EQ(call("http_stream_cancel", R"({"requestId":"s0"})"), "true");
    // With s0 cancelled there is a free place, so this refusal is about the id, which is still
    // running.
    EXPECT_EQ(start("s1"), "!Streaming request_id already exists");
    // Cancelling frees both the place and the id at once, without waiting for the old transfer to
    // stop.
    EXPECT_EQ(start("s0").front(), '{');
}

TEST_F(HttpStreams, TheEndOfTheApplicationCancelsEveryStreamWithoutEvents) {
    for (const char* id : {"a", "b"})
        call("http_stream_start",
             std::string(R"({"options":{"request_id":")") + id + R"(","url":")" + base() + R"(/slow?s=20","method":"GET"}})");
    // Two streams with start, headers and a first chunk each make six events, so both are in the
    // middle of their bodies when the cleanup comes.
    ASSERT_TRUE(sink.wait_for([](const auto& all) { return all.size() >= 6; }));
    background->exit_cleanup();
    // Unlike http_stream_cancel, the cleanup sends no cancelled event; it only empties the list of
    // streams.
    for (const RecordedEvent& e : sink.events()) EXPECT_FALSE(is_final(e.payload));
    EXPECT_TRUE(lock_production_state(state).value()->http_streams.empty());
}

// A message with an empty first line gets the general text, even when a second line has words. The
// cut is at 500 characters, not bytes: 600 two-byte letters leave 1000 bytes.
TEST(HttpStreamText, ErrorMessagesAreTheirFirstLineCut) {
    EXPECT_EQ(stream_error_message(""), "Streaming HTTP request failed");
    EXPECT_EQ(stream_error_message("\r\nsecond line"), "Streaming HTTP request failed");
    EXPECT_EQ(stream_error_message("one\r\ntwo"), "one");
    EXPECT_EQ(stream_error_message(std::string(600, 'x')), std::string(500, 'x'));
    std::string wide;
    for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(stream_error_message(wide).size(), 1000u);  // 500 characters
}

TEST(HttpStreamText, BearerTokensGoOverHttpsOrToLoopbackOnly) {
    for (const char* url : {"https://example.com/", "http://127.0.0.1:8/", "http://127.9.9.9/", "http://[::1]:80/",
                            "http://localhost/"})
        EXPECT_TRUE(bearer_allowed_for(url)) << url;
    for (const char* url : {"http://example.com/", "http://10.0.0.1/", "http://localhost.example.com/"})
        EXPECT_FALSE(bearer_allowed_for(url)) << url;
}

// Needs a Secret Service for the stored credential: run by
// credentials_secret_service beside one of its own.
class HttpStreamsWithSecretService : public HttpStreams {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the fixture's own SetUp and the test's body are not
        // run.
        if (!std::getenv("QV_TEST_SECRET_SERVICE")) GTEST_SKIP() << "needs tests/helpers/with_secret_service.sh";
        HttpStreams::SetUp();
    }
};

// The first server redirects to the second one's port, which is another origin. The request
// carries the token to the first, and following the redirect must drop it. Afterwards each server
// is asked what it saw.
TEST_F(HttpStreamsWithSecretService, TheBearerTokenReachesTheOriginButNotARedirectElsewhere) {
    // The request names the credential only by its id, "api"; the token itself is never part of
    // the options.
    ASSERT_TRUE(credential_store(testing::fixed_data_name("com.example.notes"), "api", "s3cr3t").ok());
    const std::string target = base(1) + "/landing";
    const auto events = run("auth", R"({"request_id":"auth","url":")" + base() + "/redirect?to=" + target +
                                        R"(","method":"GET","credential_id":"api"})");
    EXPECT_EQ(events.back().at("kind").as_string(), "done");
    // Every event is searched as a whole, so the token may not turn up in a message or in the data
    // either.
    for (const auto& e : events) EXPECT_EQ(boost::json::serialize(e).find("s3cr3t"), std::string::npos);
    // Asks a server which Authorization value came with an earlier request to the given path; the
    // reply is the data of the final event. Each call needs an id of its own, since events_of
    // would mix the events of two requests with the same one.
    const auto seen = [&](const std::string& id, const std::string& url) {
        return std::string(run(id, R"({"request_id":")" + id + R"(","url":")" + url + R"(","method":"GET"})")
                               .back()
                               .at("data")
                               .as_string());
    };
    EXPECT_EQ(seen("seen1", base() + "/seen?path=/redirect"), "Bearer s3cr3t");
    EXPECT_EQ(seen("seen2", base(1) + "/seen?path=/landing"), "(none)");
}

}  // namespace
}  // namespace qv
