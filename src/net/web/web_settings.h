// The limits the web server's request path works under, read once from the
// environment and kept (or kept as the reading's error text), the two
// settings the server itself reads when a service starts (the session
// signing key and the header read time limit), and who sees error reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lang/result.h"

namespace qv {

struct WebSettings {
    std::uint64_t request_body_limit = 16777216;   // QV_WEB_REQUEST_BODY_LIMIT
    std::uint64_t response_body_limit = 67108864;  // QV_WEB_RESPONSE_BODY_LIMIT
    std::uint64_t header_count_limit = 128;        // QV_WEB_HEADER_COUNT_LIMIT
    std::uint64_t header_bytes_limit = 65536;      // QV_WEB_HEADER_BYTES_LIMIT
    std::uint64_t upload_file_limit = 33554432;    // QV_WEB_UPLOAD_FILE_LIMIT
    std::uint64_t form_field_limit = 5000;         // QV_WEB_FORM_FIELD_LIMIT: values of a form's fields
    std::uint64_t upload_count_limit = 100;        // QV_WEB_UPLOAD_COUNT_LIMIT: files of one request
};

// The settings of the process: read on the first call (from any thread, once),
// the first invalid variable's "{} must be an integer between {} and {}" ever after.
const Result<WebSettings>& web_settings();
// One reading of the environment as it is now (the process keeps the first).
Result<WebSettings> web_settings_from_env();

// The length a session key must have.
inline constexpr std::size_t kWebSessionKeyLength = 64;

// The key that signs session cookies: QV_WEB_SESSION_KEY, which must be 64
// characters long, or when it is unset a random key made once per process
// (its sessions end with the process). The error names the variable.
Result<std::string> web_session_key();

// How long a connection may take to send a request's header (and the TLS
// handshake before the first one): QV_WEB_HEADER_TIMEOUT_MS, 1 or more,
// default 30000. Read at each service start.
Result<std::chrono::milliseconds> web_header_timeout();

// Who is shown the whole report of a request that failed (500), with the
// script's source lines: clients on the loopback interface ("local", the
// default), every client ("all") or none ("none"). QV_WEB_ERROR_DETAIL,
// read once per process; other texts are an error naming the variable.
enum class WebErrorDetail { Local, All, None };
const Result<WebErrorDetail>& web_error_detail();

}  // namespace qv
