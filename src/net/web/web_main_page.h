// The goal of every site's catch-all route: the request path that answers a
// request from the site's entry script.
#pragma once

#include <memory>

#include "net/web/web_exchange.h"

namespace qv {

// Fills the exchange's response for its site (in the exchange's store) and
// then calls `done` once, on any thread.
void web_main_page(const std::shared_ptr<WebExchange>& exchange, WebDone done);

}  // namespace qv
