// The system's process table as /proc shows it: every process with its
// parent and its start time (which tells a process from a later one that
// was given the same number).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

struct ProcessEntry {
    int pid = 0;
    int parent = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot
};

// All processes at one moment, in the order /proc lists them; processes
// that end while the table is read are left out. An errno on failure.
int process_table_snapshot(std::vector<ProcessEntry>& out);

// The entry of one process; none when it does not exist (any more).
std::optional<ProcessEntry> process_entry(int pid);

}  // namespace qv
