// The record inside every Reqwest value: one HTTP request description. The
// builder methods copy it and change the copy; `send` turns it into a
// request. Nothing in it is shared between two builder values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lang/value.h"

namespace qv {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// How many redirects a request follows. SameOrigin (not a script's choice)
// follows up to the default count, and only to the request's own origin.
struct RedirectPolicy {
    enum class Kind : std::uint8_t { Default, None, Limited, SameOrigin };
    Kind kind = Kind::Default;
    std::uint64_t limit = 0;  // for Limited

    static constexpr std::uint64_t kDefaultLimit = 10;
    bool operator==(const RedirectPolicy&) const = default;
};

struct MultipartFile {
    std::string path;
    std::optional<std::string> file_name;
    std::optional<std::string> mime;
    bool operator==(const MultipartFile&) const = default;
};
// A text field or a file read when the request is sent.
using MultipartPart = std::variant<std::string, MultipartFile>;
using MultipartParts = std::vector<std::pair<std::string, MultipartPart>>;

struct TextBody {
    std::string text;
};
struct JsonBody {
    Value value;  // converted when sent
};
struct FormBody {
    TextPairs fields;  // insertion order, names unique
};
struct MultipartBody {
    MultipartParts parts;  // insertion order, names unique
};
using RequestBody = std::variant<std::monostate, TextBody, JsonBody, FormBody, MultipartBody>;

struct RequestSpec {
    std::string url;
    std::string method = "GET";
    TextPairs headers;  // a name set again keeps its place; names compare exactly
    TextPairs query;    // appended to the URL when sent; duplicates allowed
    RequestBody body;
    std::optional<std::uint64_t> timeout_ms;  // positive when present
    std::optional<std::string> proxy;
    RedirectPolicy redirect;
    bool cookie_store = false;
};

bool request_specs_equal(const RequestSpec& a, const RequestSpec& b);

struct ReqwestPayload final : ServicePayload {
    explicit ReqwestPayload(RequestSpec s) : ServicePayload(true), spec(std::move(s)) {}
    Ref<ServicePayload> clone() const override;
    bool equals(const ServicePayload& other) const override;
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;

    RequestSpec spec;
};

Value reqwest_value(RequestSpec spec);
const RequestSpec& request_spec_of(const Value& reqwest);

}  // namespace qv
