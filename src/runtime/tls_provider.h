// The TLS implementation's process-wide set-up, done once before any TLS use.
#pragma once

namespace qv {

void ensure_tls_provider();

}  // namespace qv
