// A desktop command's page arguments: one JSON object whose members are the
// arguments by their camelCase keys. Each reader gives the value or the text
// "invalid args `{key}` for command `{command}`: {cause}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lang/result.h"

namespace qv {

class CommandArgs {
public:
    CommandArgs(std::string_view command, const boost::json::value& args) : command_(command), args_(args) {}

    std::string_view command() const { return command_; }

    Result<std::string> text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::int32_t> i32(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<std::int64_t> i64(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    // Any JSON value, taken unchanged (null when the key is missing).
    Result<boost::json::value> value(std::string_view key) const;
    // Absent when the key is missing or null.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // The member itself, for records that their command reads field by
    // field; a missing key is the missing-key failure.
    Result<const boost::json::value*> member(std::string_view key) const;
    // Absent when missing or null.
    const boost::json::value* optional_member(std::string_view key) const;

    // The failure text for `key` with the cause.
    std::string invalid(std::string_view key, std::string_view cause) const;

private:
    const boost::json::value* find(std::string_view key) const;

    std::string_view command_;
    const boost::json::value& args_;
};

// How the JSON reader names a value's kind in its messages ("a string", ...).
std::string json_kind_text(const boost::json::value& value);

}  // namespace qv
