// `net.listen` with type "web": reads the sites, starts the service on the
// network runtime, waits at most 10 seconds for its start, and registers it.
#pragma once

#include <string>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

// The WebServer value (the bind host, ":" and the port it listens on), or
// the start's error text.
Result<Value> web_listen(const Value& config, const std::string& script_dir, const std::string& project_root);

}  // namespace qv
