/*
 * Turns environment variables into numbers and switches. The number readers share read_setting,
 * which keeps "unset" apart from "set, but no number": the failing readers give the default for
 * the first and an error for the second, while the capped ones give the default for both. Bounds
 * are applied only after parsing.
 */
#include "runtime/env_settings.h"

#include <algorithm>
#include <thread>

#include "lang/white_space.h"
#include "vm/environment_read.h"

namespace qv {
namespace {

// What a set variable reads as: unset (none), or a number or no number.
struct Reading {
    bool set = false;
    std::optional<std::uint64_t> number;
};

Reading read_setting(std::string_view name) {
    auto text = env_setting_text(name);
    if (!text) return {};
    return {true, parse_setting_number(*text)};
}

std::string between_message(std::string_view name, std::uint64_t min, std::uint64_t max) {
    return std::string(name) + " must be an integer between " + std::to_string(min) + " and " + std::to_string(max);
}

// The capped rule: no number or 0 gives the default, else at most the cap.
std::uint64_t capped(std::string_view name, std::uint64_t default_value, std::uint64_t cap) {
    auto reading = read_setting(name);
    // A number beyond 64 bits parses as none, so it gives the default and not the cap: with a cap
    // of 4096, "5000" gives 4096 but "99999999999999999999" the default.
    if (!reading.number || *reading.number == 0) return default_value;
    return std::min(*reading.number, cap);
}

}  // namespace

std::optional<std::string> env_setting_text(std::string_view name) { return environment_setting(name); }

std::optional<std::uint64_t> parse_setting_number(std::string_view text) {
    std::string_view digits = trim_white_space(text);
    // Only one sign is dropped, so "++5" and "+ 5" fail at their second character.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Without this, blank text or a lone "+" would skip the loop and read as 0.
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a further 5 still fits and gives 2^64-1; a 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::uint64_t processor_count() {
    const unsigned n = std::thread::hardware_concurrency();
    // The library returns 0 when it cannot tell the number.
    return n == 0 ? 1 : n;
}

Result<std::uint64_t> env_read_count(std::string_view name, std::uint64_t default_value, std::uint64_t max) {
    return env_int_in_range(name, default_value, 1, max);
}

Result<std::uint64_t> env_read_millis(std::string_view name, std::uint64_t default_value) {
    auto reading = read_setting(name);
    if (!reading.set) return default_value;
    if (!reading.number || *reading.number < 1)
        return fail(std::string(name) + " must be an integer no less than 1");
    return *reading.number;
}

Result<std::uint64_t> env_int_in_range(std::string_view name, std::uint64_t default_value, std::uint64_t min,
                                       std::uint64_t max) {
    auto reading = read_setting(name);
    // The bounds hold for a set value only; the default is returned unchecked.
    if (!reading.set) return default_value;
    if (!reading.number || *reading.number < min || *reading.number > max)
        return fail(between_message(name, min, max));
    return *reading.number;
}

Result<std::uint64_t> env_read_nonnegative(std::string_view name, std::uint64_t default_value) {
    auto reading = read_setting(name);
    if (!reading.set) return default_value;
    if (!reading.number) return fail(std::string(name) + " must be an integer not less than 0");
    return *reading.number;
}

std::uint64_t task_queue_limit() { return capped("QV_TASK_QUEUE", 256, 4096); }

std::uint64_t task_worker_count() {
    const std::uint64_t processors = processor_count();
    // The processor count is both default and cap, then 32 limits the result: on 8 processors a
    // setting of 20 gives 8, and on 64 an unset variable gives 32.
    return std::min<std::uint64_t>(capped("QV_TASK_WORKERS", processors, processors), 32);
}

std::uint64_t timer_event_queue_limit() { return capped("QV_TIMER_EVENT_QUEUE", 1024, 8192); }

std::uint64_t timer_limit() { return capped("QV_TIMER_LIMIT", 4096, 65536); }

Result<bool> env_read_switch(std::string_view name, bool default_value) {
    std::optional<std::string> text = env_setting_text(name);
    if (!text) return default_value;
    std::string_view t(*text);
    // ASCII white space only, narrower than the trimming of numbers; the range runs from tab to
    // carriage return.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    std::string word(t);
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
    if (word == "0" || word == "false" || word == "no" || word == "off") return false;
    // A variable that is set but blank ends here too, not at the default.
    return fail(std::string(name) + " must be true/false or 1/0");
}

}  // namespace qv
