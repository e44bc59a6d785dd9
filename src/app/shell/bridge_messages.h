// The texts that cross the page bridge. A call is the JSON text the page
// wrote, {"id":…,"cmd":…,"args":{…}}, read once here; a reply is the JSON
// text the page reads, {"id":…,"ok":true,"value":…} or
// {"id":…,"ok":false,"error":"…"}, with the command's own JSON text put in
// as it is. Neither is decoded and encoded again on the way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace qv {

struct BridgeCall {
    std::string id;  // the id's JSON text, for the reply
    std::string command;
    boost::json::value args;  // an object (empty when the page sent none)
    // When set the call is answered with this text and runs no command.
    std::optional<std::string> refusal;
};

// None for a text that is not a call object (no reply can find its page
// promise; answer it with id "null").
std::optional<BridgeCall> read_bridge_call(std::string_view text);

// The id and command at the head of a call as the page's bridge writes it
// ({"id":<digits>,"cmd":"<name>"…), found without reading the rest; none
// for any other text.
struct BridgeHead {
    std::string_view id;
    std::string_view command;
};
std::optional<BridgeHead> peek_bridge_head(std::string_view text);

// The reply text for the call with `id`: `ok` with the command's JSON text
// (null when it is not JSON), or the failure's plain text.
std::string bridge_reply(std::string_view id, bool ok, std::string_view text);

// Whether `text` is one JSON value (nesting unlimited, nothing decoded).
bool is_json_text(std::string_view text);

}  // namespace qv
