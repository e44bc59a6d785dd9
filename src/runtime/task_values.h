// The script side of background tasks: the argument check shared by
// `task_all` and `task_race`, and the limits of completion callbacks.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/task_handle.h"
#include "vm/vm.h"

namespace qv {

// Registered `on_done` callbacks per Vm, and the slots of its completion channel.
inline constexpr std::size_t kTaskCallbackLimit = 1024;
inline constexpr std::size_t kTaskCompletionSlots = 1024;

// The handles of an Array of Task values, in order; `name` ("task_all()")
// leads every message.
Result<std::vector<std::shared_ptr<TaskHandle>>, RuntimeError> task_array_argument(Vm& vm, std::string_view name,
                                                                                   const std::vector<Value>& args,
                                                                                   std::uint64_t pc);

}  // namespace qv
