// A child's process tree: its descendants as the process table shows them,
// ended or stopped and continued together. Every process is signalled
// through a pidfd opened for it and checked against the start time the
// table gave, so a number reused since the table was read is never hit.
#pragma once

#include <vector>

#include "lang/result.h"
#include "libs/process/process_settings.h"
#include "platform/process_table.h"

namespace qv {

// The descendants of `root`, depth-first in the table's order, each before
// its own descendants.
std::vector<ProcessEntry> collect_descendants(const std::vector<ProcessEntry>& table, int root);

// Ends the child and all its descendants, the descendants first.
Result<void> process_kill_tree(ChildState& child);

}  // namespace qv
