// Readers that turn one environment variable into one unsigned number or
// one switch.
//
// Error-reporting readers answer the number or the text that names the
// variable and its bounds; the settings record asking fails as a whole with
// that text. Capped readers never fail: an unusable value gives the default
// and a large one the cap. None keeps state: each call reads the
// environment as it is now, and callers decide how often to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

// The variable's value; none when it is missing or not valid UTF-8.
std::optional<std::string> env_setting_text(std::string_view name);

// `text` trimmed of Unicode white space, as an unsigned decimal number
// (digits, one optional leading "+"); none for anything else or above 2^64-1.
std::optional<std::uint64_t> parse_setting_number(std::string_view text);

// Logical processors the system reports; at least 1.
std::uint64_t processor_count();

// 1 to max; else "{} must be an integer between {} and {}" (name, 1, max).
Result<std::uint64_t> env_read_count(std::string_view name, std::uint64_t default_value, std::uint64_t max);
// 1 or more; else "{} must be an integer no less than {}" (name, 1).
Result<std::uint64_t> env_read_millis(std::string_view name, std::uint64_t default_value);
// min to max; else "{} must be an integer between {} and {}" (name, min, max).
Result<std::uint64_t> env_int_in_range(std::string_view name, std::uint64_t default_value, std::uint64_t min,
                                       std::uint64_t max);
// Any number, 0 included; else "{} must be an integer not less than 0" (name).
Result<std::uint64_t> env_read_nonnegative(std::string_view name, std::uint64_t default_value);

// A switch: trimmed and lower-cased, "1", "true", "yes", "on" or "0",
// "false", "no", "off"; unset: the default; else "{} must be true/false or
// 1/0" (name).
Result<bool> env_read_switch(std::string_view name, bool default_value);

// Capped readers of the task executor and the timer thread.
std::uint64_t task_queue_limit();         // QV_TASK_QUEUE: 256, at most 4096
std::uint64_t task_worker_count();        // QV_TASK_WORKERS: processors, never above them or 32
std::uint64_t timer_event_queue_limit();  // QV_TIMER_EVENT_QUEUE: 1024, at most 8192
std::uint64_t timer_limit();              // QV_TIMER_LIMIT: 4096, at most 65536

}  // namespace qv
