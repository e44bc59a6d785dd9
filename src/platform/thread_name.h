// Names of the threads the runtime starts, as tools such as top and gdb show them.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Linux keeps at most this many bytes of a thread name.
inline constexpr std::size_t kThreadNameMaxBytes = 15;

// `name` cut to the bytes the system keeps; a cut never splits a UTF-8 character.
std::string thread_name_for_system(std::string_view name);

// Names the calling thread; a name the system refuses is left out silently.
void set_current_thread_name(std::string_view name);

}  // namespace qv
