#include "platform/os_error.h"

#include <string.h>

namespace qv {

std::string os_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r: the text may be a static string rather than the buffer.
    const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace qv
