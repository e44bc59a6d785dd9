// How operating-system errors read in messages.
#pragma once

#include <string>

namespace qv {

// The system's text for `errnum` followed by " (os error {errnum})", as in
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace qv
