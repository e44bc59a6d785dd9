// The entries of a connection table by id, and what every table does with
// them under its lock. Each new entry takes the counter, which then grows by
// one (at the largest value it stays there), so ids are not reused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lang/result.h"
#include "net/runtime/guarded_state.h"

namespace qv {

inline std::uint64_t table_take_id(std::uint64_t& counter) noexcept {
    const std::uint64_t id = counter;
    if (counter != UINT64_MAX) ++counter;
    return id;
}

template <class Entry>
class IdEntries {
public:
    // None when `limit` entries are there already.
    std::optional<std::uint64_t> insert(Entry entry, std::uint64_t limit = UINT64_MAX) {
        if (entries_.size() >= limit) return std::nullopt;
        const std::uint64_t id = table_take_id(next_id_);
        entries_.insert_or_assign(id, std::move(entry));
        return id;
    }
    Entry* find(std::uint64_t id) {
        auto found = entries_.find(id);
        return found == entries_.end() ? nullptr : &found->second;
    }
    std::optional<Entry> take(std::uint64_t id) {
        auto found = entries_.find(id);
        if (found == entries_.end()) return std::nullopt;
        std::optional<Entry> taken(std::move(found->second));
        entries_.erase(found);
        return taken;
    }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 1;
};

// `Table::*entries` names the table's entries of one kind; `poisoned` is the
// table's message for a lock whose holder failed.
template <class Table, class Entry>
Result<std::uint64_t> locked_insert(GuardedState<Table>& state, IdEntries<Entry> Table::*entries, Entry entry,
                                    std::uint64_t limit, std::string_view poisoned, std::string_view what) {
    auto table = state.lock();
    if (!table) return fail(std::string(poisoned));
    if (auto id = ((**table).*entries).insert(std::move(entry), limit)) return *id;
    return fail(std::string(what) + " limit of " + std::to_string(limit) + " has been reached");
}

// A copy of the entry; none when there is none.
template <class Table, class Entry>
Result<std::optional<Entry>> locked_copy(GuardedState<Table>& state, IdEntries<Entry> Table::*entries,
                                         std::uint64_t id, std::string_view poisoned) {
    auto table = state.lock();
    if (!table) return fail(std::string(poisoned));
    if (Entry* entry = ((**table).*entries).find(id)) return std::optional<Entry>(*entry);
    return std::optional<Entry>();
}

template <class Table, class Entry>
Result<std::optional<Entry>> locked_take(GuardedState<Table>& state, IdEntries<Entry> Table::*entries,
                                         std::uint64_t id, std::string_view poisoned) {
    auto table = state.lock();
    if (!table) return fail(std::string(poisoned));
    return ((**table).*entries).take(id);
}

// Sets the closed flag a server's entry holds, when there is one.
template <class Table, class Flag>
Result<void> locked_mark_closed(GuardedState<Table>& state, IdEntries<Flag> Table::*servers, std::uint64_t id,
                                std::string_view poisoned) {
    auto table = state.lock();
    if (!table) return fail(std::string(poisoned));
    if (Flag* flag = ((**table).*servers).find(id)) (*flag)->store(true);
    return {};
}

// Takes the entry out; nothing happens on a poisoned table. The entry is
// released after the lock, so that what its release sets going (a write
// task's end, a socket's close) never runs under it.
template <class Table, class Entry>
void locked_remove(GuardedState<Table>& state, IdEntries<Entry> Table::*entries, std::uint64_t id) {
    std::optional<Entry> removed;
    if (auto table = state.lock()) removed = ((**table).*entries).take(id);
}

}  // namespace qv
