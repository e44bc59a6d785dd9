// A command argument that is a record: a JSON object whose members are a
// fixed set of snake_case fields (or, where the command allows it, a JSON
// array of the values in field order). A key of another name is refused with
// the JSON reader's "unknown field" text, a missing required one with
// "missing field"; every failure reads "invalid args `{key}` for command ...".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/command_args.h"

namespace qv {

class RecordArg {
public:
    // The record under `key` of the command's arguments.
    static Result<RecordArg> open(const CommandArgs& args, std::string_view key,
                                  std::span<const std::string_view> fields, bool array_form);

    // Each reader gives the field's value, its default when it is absent (or
    // null), or the failure when it is required and absent.
    Result<std::string> text(std::string_view field, std::optional<std::string> fallback) const;
    Result<std::uint64_t> u64(std::string_view field, std::uint64_t fallback) const;
    Result<std::vector<std::string>> texts(std::string_view field) const;
    // An object of text to text, in the page's order.
    Result<std::vector<std::pair<std::string, std::string>>> text_map(std::string_view field) const;

private:
    RecordArg(const CommandArgs& args, std::string_view key) : args_(&args), key_(key) {}
    const boost::json::value* find(std::string_view field) const;
    std::string invalid(std::string_view cause) const { return args_->invalid(key_, cause); }

    const CommandArgs* args_;
    std::string_view key_;
    std::vector<std::pair<std::string_view, const boost::json::value*>> values_;
};

}  // namespace qv
