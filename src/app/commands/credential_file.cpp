/*
 * Reads and writes the JSON text of one stored credential. For reading, Boost.JSON's event parser
 * calls a handler that decides for each value which member it belongs to, by key in an object or
 * by position in an array, and refuses the document at the first value that does not fit. The
 * finished members are then moved out to the caller. Writing joins fixed text around the two
 * values without a JSON serializer.
 */
#include "app/commands/credential_file.h"

#include <boost/json/basic_parser_impl.hpp>

#include "lang/json_sax_defaults.h"

#include <array>
#include <limits>

namespace qv {

namespace {

namespace json = boost::json;

// The numbers serve both as indexes into `seen_` and as positions in the array form, so [2,
// "mail", "QUJD"] fills schema, id and key in that order. Renumbering them would change which
// arrays are accepted.
enum Slot : int { kSchema = 0, kId = 1, kKey = 2, kIgnored = -1 };

// Takes the three members straight from the parser: strings go into their
// member as they come (the api_key into cleared storage), nested values of
// unknown members are skipped.
class CredentialHandler : public JsonSaxDefaults {
public:
    // Filled while parsing and moved out at the end. None of the handler's state is reset, so one
    // handler serves one document.
    CredentialFile file;

    bool complete() const {
        const bool all = seen_[kSchema] && seen_[kId] && seen_[kKey];
        return all && (top_ != Top::Array || index_ == 3);
    }

    // The last gate: a well-formed document that lacks a member, such as {"schema": 2}, is turned
    // into a syntax error here.
    bool on_document_end(json::error_code& ec) { return complete() || refuse(ec); }
    bool on_object_begin(json::error_code& ec) { return container_begin(Top::Object, ec); }
    bool on_array_begin(json::error_code& ec) { return container_begin(Top::Array, ec); }
    bool on_object_end(std::size_t, json::error_code&) { return container_end(); }
    bool on_array_end(std::size_t, json::error_code&) { return container_end(); }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        // A long or escaped key may arrive in several parts, so they are collected until on_key
        // brings the last one. Keys of nested objects are passed over, so an "api_key" inside an
        // unknown member is not taken for the real one.
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ != 1) return true;
        key_.append(s.data(), s.size());
        key_slot_ = key_ == "schema" ? kSchema : key_ == "credential_id" ? kId : key_ == "api_key" ? kKey : kIgnored;
        key_.clear();
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) { return string_piece(s, false, ec); }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) { return string_piece(s, true, ec); }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
        // A negative number fits no member, but it is still let through inside an ignored one.
        if (i < 0) return scalar(false, ec);
        return unsigned_value(static_cast<std::uint64_t>(i), ec);
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) { return unsigned_value(u, ec); }
    bool on_double(double, json::string_view, json::error_code& ec) { return scalar(false, ec); }
    bool on_bool(bool, json::error_code& ec) { return scalar(false, ec); }
    bool on_null(json::error_code& ec) { return scalar(false, ec); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Top { None, Object, Array };

    static bool refuse(json::error_code& ec) {
        ec = json::make_error_code(json::error::syntax);
        return false;
    }

    // Where the value that starts now belongs; false when it may not come.
    bool begin_value() {
        // Depth 1 is directly inside the outermost object or array. Anything deeper belongs to an
        // ignored member, since container_begin refuses a nested value for a wanted one.
        if (depth_ != 1) {
            slot_ = kIgnored;
            return true;
        }
        if (top_ == Top::Array) {
            if (index_ >= 3) return false;
            slot_ = index_++;
        } else {
            slot_ = key_slot_;
        }
        if (slot_ == kIgnored) return true;
        // A second value for the same member is refused rather than replacing the first. Unknown
        // members return earlier, so they may repeat.
        if (seen_[slot_]) return false;
        seen_[slot_] = true;
        return true;
    }

    bool container_begin(Top kind, json::error_code& ec) {
        if (depth_ == 0) {
            // The outermost container fills no member; it only settles whether values are placed
            // by key or by position.
            top_ = kind;
        } else if (!begin_value() || slot_ != kIgnored) {
            return refuse(ec);
        }
        ++depth_;
        return true;
    }
    bool container_end() {
        --depth_;
        return true;
    }

    // A scalar that is `fits` for its member, or any scalar of an ignored one.
    bool scalar(bool fits, json::error_code& ec) {
        // Depth 0 means that the whole document is a bare scalar such as 2 or null, which is
        // refused.
        if (depth_ == 0 || !begin_value()) return refuse(ec);
        return slot_ == kIgnored || fits || refuse(ec);
    }
    bool unsigned_value(std::uint64_t u, json::error_code& ec) {
        if (depth_ == 0 || !begin_value()) return refuse(ec);
        if (slot_ == kIgnored) return true;
        // The range is checked before the cast: 4294967298 would otherwise be cut to 32 bits and
        // pass as schema 2.
        if (slot_ != kSchema || u > std::numeric_limits<std::uint32_t>::max()) return refuse(ec);
        file.schema = static_cast<std::uint32_t>(u);
        return true;
    }
    bool string_piece(json::string_view s, bool last, json::error_code& ec) {
        // begin_value may run just once per string, at its first piece. If "ab" and "cd" of one
        // api_key each called it, the second would look like a repeated member and be refused.
        if (!in_string_) {
            if (depth_ == 0 || !begin_value()) return refuse(ec);
            if (slot_ == kSchema) return refuse(ec);
            in_string_ = true;
        }
        if (slot_ == kId) file.credential_id.append(s.data(), s.size());
        if (slot_ == kKey) file.api_key.append(std::string_view(s.data(), s.size()));
        if (last) in_string_ = false;
        return true;
    }

    Top top_ = Top::None;
    int depth_ = 0;
    int index_ = 0;
    int slot_ = kIgnored;
    int key_slot_ = kIgnored;
    bool in_string_ = false;
    std::array<bool, 3> seen_{};
    std::string key_;
};

}  // namespace

std::optional<CredentialFile> parse_credential_file(std::string_view bytes) {
    json::parse_options options;
    options.max_depth = 128;
    json::basic_parser<CredentialHandler> parser(options);
    json::error_code ec;
    // The false says that no more input follows, so a document cut short is an error instead of a
    // wait for the rest. Comparing `used` with the size refuses text left over after the value.
    const std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
    if (ec || !parser.done() || used != bytes.size()) return std::nullopt;
    return std::move(parser.handler().file);
}

SecretBytes credential_file_text(std::string_view credential_id, std::string_view api_key) {
    // The id follows the identifier rule and the key is Base64: neither
    // needs escaping.
    SecretBytes text;
    // The schema is fixed at 2, so `api_key` must already be the sealed form and not the plain
    // secret.
    text.append("{\n  \"schema\": 2,\n  \"credential_id\": \"");
    text.append(credential_id);
    text.append("\",\n  \"api_key\": \"");
    text.append(api_key);
    text.append("\"\n}");
    return text;
}

}  // namespace qv
