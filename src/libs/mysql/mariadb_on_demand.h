// The MariaDB client library is opened the first time a connection is made
// (mariadb_on_demand.cpp).
#pragma once

#include <string>

namespace qv {

// Empty once the library is open; otherwise why it could not be loaded.
const std::string& mariadb_library_failure();

}  // namespace qv
