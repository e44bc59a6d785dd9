// One request on a client from the pool: the plan made from a Reqwest
// value on the script's thread, and the answer as plain texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "net/http_client/http_client.h"
#include "net/http_client/reqwest_request.h"
#include "runtime/io_runtime.h"

namespace qv {

// Header values may hold visible bytes, space, tab and obs-text; never a
// line break or another control byte, which would split the request.
bool is_header_value(std::string_view text);

struct HttpRequestPlan {
    std::string url;
    std::string method;
    TextPairs headers;
    TextPairs query;
    enum class BodyKind : std::uint8_t { None, Text, Json, Form, Multipart };
    BodyKind body_kind = BodyKind::None;
    Result<std::string> body = std::string();  // the text or JSON text; a JSON conversion error
    TextPairs form;
    MultipartParts parts;
    HttpClientKey key;
    std::uint64_t limit_ms = 30000;
};

// The plan of a request description; the JSON body is converted here, on
// the thread that owns its value.
HttpRequestPlan http_request_plan(const RequestSpec& spec);

struct HttpAnswer {
    std::int64_t status = 0;
    std::string body;    // decoded text
    TextPairs headers;   // lower-case names, first place, last value
};

// Performs the request; `cancel` stops it when the caller's time limit
// has run out.
Result<HttpAnswer> http_client_request(const HttpRequestPlan& plan, const IoCancellation& cancel);

// Takes an answer's body as it arrives, for transfers that must not hold it
// whole. `head` comes once, before the first chunk (after the transfer, for
// an empty body), with the final answer's status and announced length; an
// error text from either stops the transfer and becomes its result.
class HttpBodySink {
public:
    virtual ~HttpBodySink() = default;
    virtual Result<void> head(std::int64_t status, std::optional<std::uint64_t> length) = 0;
    virtual Result<void> chunk(std::string_view bytes) = 0;
};

// Why a streamed transfer ended early: before an answer (Send), while its
// body came (Read), because the sink said so (Sink: its text), or at the
// plan's time limit (TimedOut: "Asynchronous I/O task execution exceeded {}
// milliseconds"). `text` is the client's reason for the first two.
struct HttpStreamFailure {
    enum class Stage : std::uint8_t { Send, Read, Sink, TimedOut };
    Stage stage;
    std::string text;
};

// Performs the request on `client` (taken from no pool) with the body
// given to `sink`; `cancel` stops it as for http_client_request.
Result<void, HttpStreamFailure> http_client_stream(HttpClient& client, const HttpRequestPlan& plan,
                                                   const IoCancellation& cancel, HttpBodySink& sink);

}  // namespace qv
