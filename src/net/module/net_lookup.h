// The questions `net` answers about names and addresses: `resolve`,
// `local_ip` and `interfaces`.
#pragma once

#include <string>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

// The distinct IP addresses of `host`, in the resolver's order; "Resolving
// host `{}` failed: {}".
Result<Value> net_resolve(const std::vector<Value>& args);

// The address of the interface the system would send to the outside world
// from, found by connecting a UDP socket (which sends nothing).
Result<std::string> local_ip_probe();

// The probe's address, or "127.0.0.1" when there is none.
Value net_local_ip();
// The probe's interface (when there is one) and the loopback interface.
Value net_interfaces();

}  // namespace qv
