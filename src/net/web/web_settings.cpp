/*
 * Reads the web server's settings from environment variables and turns invalid ones into error
 * results. The request limits and the error detail are read once and kept for the process, errors
 * included. The session key and the header time limit are read anew at each call, but the random
 * key that stands in for an unset one is made once, so that services started later sign with the
 * same key.
 */
#include "net/web/web_settings.h"

#include <cstring>
#include <mutex>

#include "platform/secure_random.h"
#include "runtime/env_settings.h"

namespace qv {

Result<WebSettings> web_settings_from_env() {
    WebSettings s;
    // One row ties a variable to its field and its accepted range, so a new limit needs a field in
    // WebSettings and a row here.
    struct Limit {
        const char* variable;
        std::uint64_t WebSettings::*field;
        std::uint64_t least;
        std::uint64_t most;
    };
    // In the order they are read; the first invalid one is the answer.
    static constexpr Limit kLimits[] = {
        {"QV_WEB_REQUEST_BODY_LIMIT", &WebSettings::request_body_limit, 1024, 536870912},
        {"QV_WEB_RESPONSE_BODY_LIMIT", &WebSettings::response_body_limit, 1024, 1073741824},
        {"QV_WEB_HEADER_COUNT_LIMIT", &WebSettings::header_count_limit, 1, 4096},
        {"QV_WEB_HEADER_BYTES_LIMIT", &WebSettings::header_bytes_limit, 1024, 1048576},
        {"QV_WEB_UPLOAD_FILE_LIMIT", &WebSettings::upload_file_limit, 1024, 536870912},
        {"QV_WEB_FORM_FIELD_LIMIT", &WebSettings::form_field_limit, 1, 1000000},
        {"QV_WEB_UPLOAD_COUNT_LIMIT", &WebSettings::upload_count_limit, 1, 100000},
    };
    for (const Limit& limit : kLimits) {
        // The field still holds its default from WebSettings at this point and is passed along as
        // such.
        auto read = env_int_in_range(limit.variable, s.*limit.field, limit.least, limit.most);
        if (!read) return fail(std::move(read).error());
        s.*limit.field = read.value();
    }
    return s;
}

// The first call fixes the answer, so later changes to the environment have no effect.
// Initialisation of a local static lets one thread read while others wait.
const Result<WebSettings>& web_settings() {
    // Never freed: service threads read it while the process ends.
    static const Result<WebSettings>* kept = new Result<WebSettings>(web_settings_from_env());
    return *kept;
}

namespace {

// Made once per process when no key is configured.
Result<std::string> random_session_key() {
    static std::once_flag once;
    static Result<std::string>* made = nullptr;
    // A failure is kept as well: later calls return the same error and do not try again.
    std::call_once(once, [] {
        // Two hex digits per byte, so 32 bytes give the required 64 characters.
        unsigned char bytes[kWebSessionKeyLength / 2];
        if (int err = secure_random_bytes(bytes, sizeof bytes); err != 0) {
            made = new Result<std::string>(fail("QV_WEB_SESSION_KEY is unset and no random key could be made: " +
                                                std::string(std::strerror(err))));
            return;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string key;
        for (unsigned char b : bytes) {
            // The high four bits come first: 0xA7 becomes `a7`.
            key += kHex[b >> 4];
            key += kHex[b & 15];
        }
        made = new Result<std::string>(std::move(key));
    });
    return *made;
}

}  // namespace

Result<std::string> web_session_key() {
    std::optional<std::string> configured = env_setting_text("QV_WEB_SESSION_KEY");
    if (!configured) return random_session_key();
    // Characters of the (valid UTF-8) text: every byte but the continuation bytes.
    std::size_t characters = 0;
    // Continuation bytes have the form 10xxxxxx. `é` is 0xC3 0xA9 and counts once, so 64 such
    // letters pass although they take 128 bytes. A key of 64 characters thus has at least the 64
    // bytes WebSessionLayer::create asks for.
    for (unsigned char c : *configured) characters += (c & 0xC0) != 0x80;
    if (characters != kWebSessionKeyLength)
        return fail("QV_WEB_SESSION_KEY must be " + std::to_string(kWebSessionKeyLength) +
                    " characters long, not " + std::to_string(characters));
    return std::move(*configured);
}

Result<std::chrono::milliseconds> web_header_timeout() {
    auto ms = env_read_millis("QV_WEB_HEADER_TIMEOUT_MS", 30000);
    if (!ms) return fail(std::move(ms).error());
    // The cap keeps a huge unsigned value from turning negative in the signed count of
    // milliseconds.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms.value(), INT64_MAX / 2)));
}

// The texts are matched exactly, so `Local` is an error. The result is allocated and never freed,
// which keeps it readable for threads still running while the process ends.
const Result<WebErrorDetail>& web_error_detail() {
    static const Result<WebErrorDetail>* kept = [] {
        const std::optional<std::string> text = env_setting_text("QV_WEB_ERROR_DETAIL");
        if (!text || *text == "local") return new Result<WebErrorDetail>(WebErrorDetail::Local);
        if (*text == "all") return new Result<WebErrorDetail>(WebErrorDetail::All);
        if (*text == "none") return new Result<WebErrorDetail>(WebErrorDetail::None);
        return new Result<WebErrorDetail>(
            fail("QV_WEB_ERROR_DETAIL must be `local`, `all` or `none`, not `" + *text + "`"));
    }();
    return *kept;
}

}  // namespace qv
