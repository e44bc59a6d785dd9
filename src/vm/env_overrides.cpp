/*
 * Keeps a mutex-guarded list of environment changes with a hash index by name, and answers reads
 * from it before falling back to getenv. Both writers go through store, which updates a name's
 * existing entry or appends one; look_up finds entries through the index. An exception inside a
 * write poisons the table for good: later writes and listings fail, while env_value goes on to the
 * process environment.
 */
#include "vm/env_overrides.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "lang/utf8_valid.h"

namespace qv {
namespace {

struct OverrideTable {
    std::mutex mutex;
    bool poisoned = false;  // an exception left a write half done
    // Entries are only appended or updated in place, so the positions held in index stay right; a
    // removal is an entry without a value.
    std::vector<EnvOverride> entries;
    std::unordered_map<std::string, std::size_t> index;
};

OverrideTable& table() {
    static OverrideTable* t = new OverrideTable;  // never torn down: threads may outlive main
    return *t;
}

enum class Lookup { Absent, Set, Removed, Poisoned };

Lookup look_up(std::string_view name, std::string& value) {
    OverrideTable& t = table();
    std::lock_guard lock(t.mutex);
    if (t.poisoned) return Lookup::Poisoned;
    auto it = t.index.find(std::string(name));
    if (it == t.index.end()) return Lookup::Absent;
    const EnvOverride& e = t.entries[it->second];
    if (!e.value) return Lookup::Removed;
    value = *e.value;
    return Lookup::Set;
}

Result<void> store(std::string_view name, std::optional<std::string> value) {
    OverrideTable& t = table();
    std::lock_guard lock(t.mutex);
    if (t.poisoned) return fail(std::string(kEnvOverridePoisoned));
    try {
        std::string key(name);
        auto it = t.index.find(key);
        // A repeated change keeps its first position: set A, set B, remove A leaves A without a
        // value, then B.
        if (it != t.index.end()) {
            t.entries[it->second].value = std::move(value);
            return {};
        }
        // key is copied here because the emplace below moves it; the first entry gets position 1 -
        // 1 = 0.
        t.entries.push_back(EnvOverride{key, std::move(value)});
        t.index.emplace(std::move(key), t.entries.size() - 1);
        return {};
    } catch (...) {
        // The entry list and its index may disagree now.
        t.poisoned = true;
        throw;
    }
}

}  // namespace

std::optional<std::string> process_env_value(std::string_view name) {
    // No variable's name holds "=" or a NUL byte; getenv would read a
    // different variable for them.
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (!utf8_is_valid(text)) return std::nullopt;
    return text;
}

std::optional<std::string> env_value(std::string_view name) {
    std::string value;
    switch (look_up(name, value)) {
        case Lookup::Set: return value;
        // Returning here keeps a removed name hidden even when the process environment still has
        // it.
        case Lookup::Removed: return std::nullopt;
        case Lookup::Absent:
        case Lookup::Poisoned: break;
    }
    return process_env_value(name);
}

Result<void> env_override_set(std::string_view name, std::string_view value) {
    return store(name, std::string(value));
}

Result<void> env_override_remove(std::string_view name) { return store(name, std::nullopt); }

Result<std::vector<EnvOverride>> env_override_changes() {
    OverrideTable& t = table();
    std::lock_guard lock(t.mutex);
    if (t.poisoned) return fail(std::string(kEnvOverridePoisoned));
    return t.entries;
}

}  // namespace qv
