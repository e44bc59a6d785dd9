// The methods of Process values, by group; process_module.cpp dispatches.
#pragma once

#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"
#include "libs/process/process_settings.h"

namespace qv {

// Builder and reader methods (process_builder.cpp); none when `name` is
// not one of them.
std::optional<Result<Value>> process_builder_call(const ProcessSettings& settings, std::string_view name,
                                                  const std::vector<Value>& args);

// The runs to completion (process_runs.cpp).
Result<Value> process_status(const ProcessSettings& settings);
Result<Value> process_output(const ProcessSettings& settings);

// The background child and its streams (process_child.cpp); none when
// `name` is not one of its methods.
std::optional<Result<Value>> process_child_call(const ProcessSettings& settings, std::string_view name);

// Tree operations (process_tree.cpp).
Result<bool> process_kill(ChildState& child);
Result<bool> process_suspend_resume(ChildSlot& slot, bool resume);

// Reaps the child when it has ended; whether it has. The error text is
// "failed to read process status: {}".
Result<bool> child_has_ended(ChildState& child);

}  // namespace qv
