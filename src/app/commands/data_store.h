// The data store: small JSON documents a page keeps between runs, one file
// per key in the data folder's "sessions", written atomically.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "app/commands/production_state.h"

namespace qv {

inline constexpr std::size_t kDataFileLimit = 4194304;

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
Result<void> validate_data_key(std::string_view key);

Result<void> data_store(const AppDataName& app_data_name, std::string_view key, const boost::json::value& value);
// The stored value; null when the key has no file.
Result<boost::json::value> data_load(const AppDataName& app_data_name, std::string_view key);

}  // namespace qv
