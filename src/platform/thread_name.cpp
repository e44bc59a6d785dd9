#include "platform/thread_name.h"

#include <pthread.h>

namespace qv {

std::string thread_name_for_system(std::string_view name) {
    if (name.size() <= kThreadNameMaxBytes) return std::string(name);
    std::size_t end = kThreadNameMaxBytes;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

void set_current_thread_name(std::string_view name) {
    const std::string cut = thread_name_for_system(name);
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace qv
