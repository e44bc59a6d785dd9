/*
 * Reads the calls that pages send and writes the replies. read_bridge_call parses the whole text;
 * when that fails, peek_bridge_head looks for the id and command at its start, so that the page
 * can still be answered. bridge_reply puts the id in as JSON text, and a command's result too once
 * is_json_text has accepted it.
 */
#include "app/shell/bridge_messages.h"

#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "lang/json_sax_defaults.h"
#include "lang/value.h"

namespace qv {

namespace json = boost::json;

namespace {

// How deep a call's arguments may nest (the call object adds one level).
constexpr std::size_t kMaxArgsDepth = 64;

std::string args_refusal(std::string_view command) {
    return "invalid args for command `" + std::string(command) + "`: expected a JSON object";
}

// Reads JSON and keeps nothing.
struct Skipper : JsonSaxDefaults {
    // Each handler returns true, since false would stop the parser.
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t, json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t, json::error_code&) { return true; }
    bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
    bool on_double(double, json::string_view, json::error_code&) { return true; }
    bool on_bool(bool, json::error_code&) { return true; }
    bool on_null(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

// The match is exact, without spaces. In {"id":12,"cmd":"ls" the digits end at 8, the name starts
// at 16 and ends at 18. Both results are views into the caller's text, which must outlive them.
std::optional<BridgeHead> peek_bridge_head(std::string_view text) {
    constexpr std::string_view kId = "{\"id\":";
    constexpr std::string_view kCmd = ",\"cmd\":\"";
    if (!text.starts_with(kId)) return std::nullopt;
    std::size_t end = kId.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string_view id = text.substr(kId.size(), end - kId.size());
    // Accepts 0 and 12, but not 07 or an empty id.
    const bool number = !id.empty() && (id.size() == 1 || id.front() != '0');  // as JSON writes it
    if (!number || text.substr(end, kCmd.size()) != kCmd) return std::nullopt;
    const std::size_t start = end + kCmd.size();
    // A backslash before the closing quote gives none, because the name would need decoding.
    end = text.find_first_of("\"\\", start);
    if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
    return BridgeHead{id, text.substr(start, end - start)};
}

std::optional<BridgeCall> read_bridge_call(std::string_view text) {
    json::error_code error;
    json::parse_options options;
    options.max_depth = kMaxArgsDepth + 1;
    json::value call = json::parse(json::string_view(text.data(), text.size()), error, {}, options);
    if (error || !call.is_object()) {
        // Arguments too deep or not JSON: refused, if the page can be told.
        auto head = peek_bridge_head(text);
        if (!head) return std::nullopt;
        return BridgeCall{std::string(head->id), std::string(head->command), json::object(),
                          args_refusal(head->command)};
    }
    json::object& fields = call.get_object();
    BridgeCall read;
    const json::value* id = fields.if_contains("id");
    // Kept as JSON text, so a string id keeps its quotes and goes into the reply unchanged.
    read.id = id ? json::serialize(*id) : "null";
    if (const json::value* command = fields.if_contains("cmd"))
        read.command = command->is_string() ? std::string(command->get_string()) : json::serialize(*command);
    else
        read.command = "undefined";
    if (json::value* args = fields.if_contains("args")) {
        // Missing arguments become an empty object, but any other value that is not an object,
        // null included, sets the refusal.
        if (args->is_object()) read.args = std::move(*args);
        else read.refusal = args_refusal(read.command);
    } else {
        read.args = json::object();
    }
    return read;
}

bool is_json_text(std::string_view text) {
    json::parse_options options;
    options.max_depth = std::numeric_limits<std::size_t>::max();
    options.allow_invalid_utf8 = true;  // bytes the reply mends
    json::basic_parser<Skipper> parser(options);
    json::error_code error;
    // False says that no more text follows, so an unfinished value is an error. For "1 2" the
    // parser stops before the 2, and the length test below rejects the text.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
    return !error && parser.done() && used == text.size();
}

std::string bridge_reply(std::string_view id, bool ok, std::string_view text) {
    std::string reply;
    // The fixed parts take at most 29 characters, quotes included; escaped or mended text may
    // still make the string grow.
    reply.reserve(text.size() + id.size() + 32);
    reply += "{\"id\":";
    reply += id;
    if (ok) {
        reply += ",\"ok\":true,\"value\":";
        // The value goes in unquoted, so text that is not JSON would break the whole reply; null
        // takes its place.
        if (is_json_text(text)) append_utf8_lossy(reply, text);
        else reply += "null";
    } else {
        reply += ",\"ok\":false,\"error\":";
        // Mended to valid UTF-8 first, then quoted and escaped as a JSON string.
        std::string plain;
        append_utf8_lossy(plain, text);
        json_append_quoted(reply, plain);
    }
    reply += '}';
    return reply;
}

}  // namespace qv
