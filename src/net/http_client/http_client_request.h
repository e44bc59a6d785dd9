// One request on a client from the pool: the plan made from a Reqwest
// value on the script's thread, and the answer as plain texts.
#pragma once

#include <cstdint>
#include <string>

#include "lang/result.h"
#include "net/http_client/http_client.h"
#include "net/http_client/reqwest_request.h"
#include "runtime/io_runtime.h"

namespace qv {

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

}  // namespace qv
