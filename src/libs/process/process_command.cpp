/*
 * Turns a command's settings into what is needed to start it: the pipe limits, the child's
 * environment and a ChildSpec. process_pipe_settings reads the limits from environment variables
 * through parse_decimal_u64 and passes them to pipe_limits_check. process_command_build copies the
 * program and arguments, has process_environment merge the variables, and picks a mode for each
 * standard stream. Bad settings come back as error results; nothing is started here.
 */
#include "libs/process/process_command.h"

#include <cstdlib>
#include <unordered_map>

#include "lang/utf8_valid.h"
#include "vm/env_overrides.h"
#include "vm/environment_read.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qv {
namespace {

constexpr std::string_view kLimitVariable = "QV_PROCESS_PIPE_LIMIT";
constexpr std::string_view kReadChunkVariable = "QV_PROCESS_PIPE_READ_CHUNK";
constexpr std::string_view kTimeoutVariable = "QV_PROCESS_PIPE_TIMEOUT_MS";

Result<std::uint64_t> read_count(std::string_view name, std::uint64_t fallback) {
    std::optional<std::string> text = environment_setting(name);
    if (!text) {
        // Unset, or set to bytes that are not UTF-8.
        const char* raw = std::getenv(std::string(name).c_str());
        // Only a variable that is really unset gets the fallback; one that is set but unreadable
        // is an error, so a mistaken setting is not silently ignored.
        if (!raw) return fallback;
        return fail("failed to read " + std::string(name) + ": environment variable was not valid unicode");
    }
    if (auto n = parse_decimal_u64(*text)) return *n;
    return fail(std::string(name) + " must be a non-negative integer");
}

// The environment as an ordered list of entries with an index by name.
class EnvironmentBlock {
public:
    void set(std::string_view name, std::string_view value) {
        std::string entry = std::string(name) + "=" + std::string(value);
        auto it = index_.find(std::string(name));
        // A name set again keeps its place in the list and gets the new value.
        if (it != index_.end()) {
            entries_[it->second] = std::move(entry);
            return;
        }
        index_.emplace(std::string(name), entries_.size());
        entries_.push_back(std::move(entry));
    }
    void remove(std::string_view name) {
        auto it = index_.find(std::string(name));
        if (it == index_.end()) return;
        // The slot is emptied, not erased, because index_ stores positions. With A, B and C at 0,
        // 1 and 2, removing A leaves B at 1; setting A again puts it at 3.
        entries_[it->second].clear();
        index_.erase(it);
    }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.reserve(entries_.size());
        // A live entry has at least its "=", so an empty text can only be a removed one. The texts
        // are moved out, so the block is used up afterwards.
        for (std::string& e : entries_)
            if (!e.empty()) out.push_back(std::move(e));
        return out;
    }

private:
    std::vector<std::string> entries_;  // removed ones empty
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept {
    // One leading "+" is allowed, but "+" alone, an empty text, "-1" and " 5" are all refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as the product could wrap. At 1844674407370955161 a next digit
        // of 5 gives exactly UINT64_MAX and passes; with 6 the bound drops to 1844674407370955160
        // and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Result<void> pipe_limits_check(std::uint64_t limit, std::uint64_t read_chunk) {
    if (limit == 0) return fail(std::string(kLimitVariable) + " must be greater than 0");
    if (read_chunk == 0) return fail(std::string(kReadChunkVariable) + " must be greater than 0");
    // A single full read must fit into an empty buffer: with a chunk of 4096 and a limit of 1000,
    // the first full read would already overflow. Equal values are fine.
    if (read_chunk > limit)
        return fail(std::string(kReadChunkVariable) + " cannot be greater than " + std::string(kLimitVariable));
    return {};
}

Result<ProcessPipeSettings> process_pipe_settings() {
    // Its initial values serve as the fallbacks for the limit and the chunk size.
    ProcessPipeSettings s;
    auto limit = read_count(kLimitVariable, s.limit);
    if (!limit) return fail(std::move(limit).error());
    auto chunk = read_count(kReadChunkVariable, s.read_chunk);
    if (!chunk) return fail(std::move(chunk).error());
    auto timeout = read_count(kTimeoutVariable, 100);
    if (!timeout) return fail(std::move(timeout).error());
    s.limit = *limit;
    s.read_chunk = *chunk;
    // Beyond what a duration holds, the wait has no bound anyway.
    constexpr std::uint64_t kMostMs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    s.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*timeout, kMostMs)));
    if (auto checked = pipe_limits_check(s.limit, s.read_chunk); !checked) return fail(std::move(checked).error());
    return s;
}

// Built in layers, where a later one wins: the inherited variables unless env_clear is set, then
// the override table, then the command's own changes.
std::vector<std::string> process_environment(const ProcessSettings& settings) {
    EnvironmentBlock block;
    if (!settings.env_clear) {
        for (char** e = environ; e && *e; ++e) {
            const std::string_view entry(*e);
            const std::size_t eq = entry.find('=');
            // Entries without "=" or without a name cannot be indexed and are left out. The split
            // is at the first "=", so "A=b=c" gives A the value "b=c".
            if (eq == std::string_view::npos || eq == 0) continue;
            block.set(entry.substr(0, eq), entry.substr(eq + 1));
        }
    }
    // A poisoned table is skipped.
    if (auto changes = env_override_changes()) {
        for (const EnvOverride& change : *changes) {
            // A change without a value removes the variable, unlike one with an empty value, which
            // stays as "NAME=".
            if (change.value)
                block.set(change.name, *change.value);
            else
                block.remove(change.name);
        }
    }
    for (const auto& [name, value] : settings.env_changes) block.set(name, value);
    return block.take();
}

ChildSpec process_command_build(const ProcessSettings& settings, ChildStdio output_mode) {
    ChildSpec spec;
    spec.program = settings.program;
    spec.args = settings.args;
    spec.environment = process_environment(settings);
    spec.working_dir = settings.current_dir;
    // inherit_stdio is tested before null_stdio, and either one settles all three streams, so a
    // stdin text is then not piped.
    if (settings.inherit_stdio) {
        spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = ChildStdio::Inherit;
    } else if (settings.null_stdio) {
        spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = ChildStdio::Null;
    } else {
        // Without a text the child gets a null input, so reading it ends at once instead of
        // waiting for data nobody sends.
        spec.stdin_mode = settings.stdin_text ? ChildStdio::Pipe : ChildStdio::Null;
        spec.stdout_mode = spec.stderr_mode = output_mode;
    }
    // window_hidden asks for no console window, which children here never get.
    return spec;
}

}  // namespace qv
