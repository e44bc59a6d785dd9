// How the running application was launched, with the word the start
// summary prints for it.
#pragma once

#include <string_view>

namespace qv {

enum class LaunchKind { Embedded, ExternalQvr, ProjectDirectory, BuiltInPage };

std::string_view launch_kind_word(LaunchKind kind);

}  // namespace qv
