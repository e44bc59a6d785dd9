// The starter files of a new project, by run mode: the main script the page
// calls, the static page, and in server mode the local web service.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The main script with its `hello(data)` function.
std::string_view starter_main_script();
// The static mode's page, which calls `hello` through the bridge.
std::string starter_index_page();
// Server mode: the service on 127.0.0.1:18280 serving www/.
std::string_view starter_server_script();
// Server mode: the page the service answers with.
std::string starter_server_page_script();

}  // namespace qv
