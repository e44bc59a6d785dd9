// Reading the records that commands take as one argument (`options`, menu
// items): optional fields with defaults, each wrong type refused with the
// argument reader's text naming the argument.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/commands/command_args.h"

namespace qv {

class OptionFields {
public:
    // The record of argument `key`; a missing or null argument reads as an
    // empty record.
    static Result<OptionFields> argument(const CommandArgs& args, std::string_view key);
    // A record inside the argument (a list's item).
    static Result<OptionFields> of(const CommandArgs& args, std::string_view key, const boost::json::value& record);

    // Missing or null fields give the default.
    Result<std::string> text(std::string_view field, std::string_view fallback = {}) const;
    Result<bool> boolean(std::string_view field, bool fallback) const;
    // An empty list when missing or null.
    Result<const boost::json::array*> list(std::string_view field) const;
    // A text that must be present.
    Result<std::string> required_text(std::string_view field) const;

    // The failure for a value of the wrong kind inside the argument.
    static std::string wrong_type(const CommandArgs& args, std::string_view key, const boost::json::value& value,
                                  std::string_view expected);

private:
    OptionFields(const CommandArgs& args, std::string_view key, const boost::json::object* record)
        : args_(&args), key_(key), record_(record) {}
    const boost::json::value* find(std::string_view field) const;

    const CommandArgs* args_;
    std::string_view key_;
    const boost::json::object* record_;  // none: empty
};

}  // namespace qv
