// libFuzzer target: any text, read as a page's bridge call, is a call with
// an object for arguments or a refusal, or no call; its head agrees with
// the call; and every reply built from it (the text as the command's JSON
// or as a failure) is one JSON object the page can read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json/parse.hpp>

#include "app/shell/bridge_messages.h"

namespace {

void check_reply(std::string_view id, bool ok, std::string_view text) {
    const std::string reply = qv::bridge_reply(id, ok, text);
    boost::system::error_code error;
    boost::json::parse_options options;
    options.max_depth = 8192;
    const boost::json::value read = boost::json::parse(reply, error, {}, options);
    if (error || !read.is_object() || !read.at("ok").is_bool() || read.at("ok").as_bool() != ok) std::abort();
    if (!ok && !read.at("error").is_string()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto head = qv::peek_bridge_head(text);
    if (head && head->command.find_first_of("\"\\") != std::string_view::npos) std::abort();
    const auto call = qv::read_bridge_call(text);
    if (head && !call) std::abort();
    std::string id = "null";
    if (call) {
        if (!call->refusal && !call->args.is_object()) std::abort();
        if (call->refusal && call->refusal->empty()) std::abort();
        id = call->id;
    }
    check_reply(id, true, text);
    check_reply(id, false, text);
    return 0;
}
