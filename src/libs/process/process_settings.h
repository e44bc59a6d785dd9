// The record inside every Process value: the builder's settings, and the
// started child and its captured streams, which every copy of the value
// shares.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lang/value.h"
#include "libs/process/pipe_buffer.h"
#include "platform/child_process.h"

namespace qv {

// One started child, controlled through its pidfd. Dropping it releases the
// handles; a child not reaped yet is handed to a reaper thread so it never
// stays a zombie, and is not stopped.
struct ChildState {
    ChildState(int pid_, int pidfd_) : pid(pid_), pidfd(pidfd_) {}
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;
    ~ChildState();

    int pid;
    int pidfd;
    int stdin_fd = -1;
    std::optional<ChildExit> exit;  // set once the child is reaped
    bool killed_by_us = false;      // our tree kill sent it SIGKILL
    // Stop signals do not nest: how often each process of the tree (number
    // and start time) was suspended, so that only the last resume continues it.
    std::map<std::pair<int, std::uint64_t>, std::uint32_t> suspensions;
};

struct ChildSlot {
    std::unique_ptr<ChildState> child;  // empty until a child was started
};

struct PipeSet {
    std::optional<PipeEntry> out;
    std::optional<PipeEntry> err;
};

struct ProcessSettings {
    std::optional<std::uint64_t> pipe_limit;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env_changes;  // insertion order
    bool env_clear = false;
    std::optional<std::string> current_dir;
    std::optional<std::string> stdin_text;
    bool inherit_stdio = false;
    bool null_stdio = false;
    bool window_hidden = true;
    std::shared_ptr<ChildSlot> child = std::make_shared<ChildSlot>();
    std::shared_ptr<PipeSet> pipes = std::make_shared<PipeSet>();
};

// The Process payload. A clone copies the settings and shares the child
// slot and the pipe set.
struct ProcessPayload final : ServicePayload {
    explicit ProcessPayload(ProcessSettings s) : settings(std::move(s)) {}
    Ref<ServicePayload> clone() const override;
    bool equals(const ServicePayload& other) const override;

    ProcessSettings settings;
};

Value process_value(ProcessSettings settings);
const ProcessSettings& process_settings_of(const Value& process);

// The exit code scripts see: the exit status; 1 for a child our kill ended;
// 128 plus the signal number for one that another signal ended.
std::int64_t process_exit_code(const ChildExit& exit, bool killed_by_us) noexcept;

}  // namespace qv
