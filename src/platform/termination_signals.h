// SIGINT and SIGTERM end a script run as its normal end does: the output the
// script has buffered for standard output is written, then the process ends
// with status 128 plus the signal number (130, 143).
//
// The buffer belongs to the script's thread, so the signal is taken there
// (a handler on another thread passes it on) and writes the buffer itself,
// with async-signal-safe calls only. While the script thread changes the
// buffer, a signal waits for the change to end; while it writes the buffer
// out, a signal ends the process without writing it a second time.
#pragma once

#include <string>

namespace qv {

// A folder of files that live no longer than the process (received
// uploads): when a termination signal or a normal exit ends the process,
// the files in it and the folder itself are removed, with async-signal-safe
// calls. One folder per process: later calls change nothing.
void termination_remove_folder_at_end(const char* path) noexcept;

// Installs the handlers, for a run of the command line (the prompt keeps
// the default). A signal that was ignored when the program started stays
// ignored.
void termination_signals_install();

// While it lives, `text` (an output buffer of the calling thread) is what a
// termination signal writes before the process ends. One at a time.
class TerminationOutput {
public:
    explicit TerminationOutput(const std::string& text) noexcept;
    ~TerminationOutput();
    TerminationOutput(const TerminationOutput&) = delete;
    TerminationOutput& operator=(const TerminationOutput&) = delete;
};

// While it lives, the paths added (files, then the folders that held them,
// in the order given) are removed when a termination signal ends the
// process: what a command made on its way and would have removed at its
// end. A folder is removed only when empty. One at a time; at most
// kPaths paths, each added before the signal may come.
class TerminationCleanup {
public:
    static constexpr int kPaths = 8;
    TerminationCleanup() noexcept;
    ~TerminationCleanup();
    TerminationCleanup(const TerminationCleanup&) = delete;
    TerminationCleanup& operator=(const TerminationCleanup&) = delete;
    void add(const std::string& path);

private:
    std::string paths_[kPaths];
};

// Brackets a change of a buffer (kChange) or its writing out (kWrite) on
// the calling thread; nothing unless `text` is the watched buffer.
class TerminationOutputUse {
public:
    enum Kind { kChange, kWrite };
    TerminationOutputUse(const std::string& text, Kind kind) noexcept;
    ~TerminationOutputUse();
    TerminationOutputUse(const TerminationOutputUse&) = delete;
    TerminationOutputUse& operator=(const TerminationOutputUse&) = delete;

private:
    bool active_;
    Kind kind_;
};

}  // namespace qv
