// Capabilities: every operation that reaches outside the process belongs to
// one of ten, switched on and off for the whole process by
// QV_PERMISSION_ALLOW and QV_PERMISSION_DENY (read once, at the first check).
// Everything is allowed by default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

enum class Capability : std::uint8_t { Fs, Process, Net, Http, Mysql, Device, Env, Desktop, Screen, Ffi };
inline constexpr std::uint32_t kCapabilityCount = 10;
inline constexpr std::uint32_t kAllCapabilities = (1u << kCapabilityCount) - 1;

std::string_view capability_name(Capability c) noexcept;
// The names of the capabilities in `mask`, in capability order.
std::vector<std::string_view> capability_names(std::uint32_t mask);

// One variable's list of words: none when unset or naming nothing.
Result<std::optional<std::uint32_t>> parse_permission_list(std::string_view variable,
                                                           std::optional<std::string_view> value);

struct PermissionSettings {
    std::uint32_t allow = kAllCapabilities;
    std::uint32_t deny = 0;
    bool allow_configured = false;
};
// The process's settings, or the text of the variable that could not be read.
const Result<PermissionSettings>& permission_settings();

// Ok, or the denial (or configuration error) text; any thread.
Result<void> permission_check(Capability c);

// The capabilities a machine may use within the process's own (a script
// extension's runtime has those its manifest declares), and whose they are.
struct CapabilityLimit {
    std::uint32_t allowed = kAllCapabilities;
    std::string extension;
};
// Ok when the process allows `c` and `limit` (when given) does too.
Result<void> permission_check_within(Capability c, const CapabilityLimit* limit);
// Checks refused so far.
std::uint64_t permission_denials() noexcept;

}  // namespace qv
