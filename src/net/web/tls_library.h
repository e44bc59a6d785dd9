// libssl, opened the first time a web service sets up TLS.
#pragma once

#include <string>

namespace qv {

// Empty once libssl (and the libcrypto functions TLS needs) is loaded;
// otherwise why it could not be.
std::string tls_library_failure();

}  // namespace qv
