/*
 * Keeps the guest's descriptors in a map ordered by number and works out which rights suit each
 * kind of descriptor. The table owns its entries, so removing or replacing one also releases its
 * host descriptor. It stores rights as given; masking them with rights_for_kind is a separate
 * step.
 */
#include "extensions/wasi/fd_table.h"

#include <utility>

namespace qv::wasi {
namespace {

Rights applicable_rights(FdKind kind) noexcept {
    using namespace rights;
    constexpr Rights common = fd_fdstat_set_flags | fd_sync | fd_datasync | fd_filestat_get |
                              fd_filestat_set_times | poll_fd_readwrite;
    switch (kind) {
    case FdKind::Directory:
        return common | fd_readdir | path_create_directory | path_create_file | path_link_source |
               path_link_target | path_open | path_readlink | path_rename_source | path_rename_target |
               path_filestat_get | path_filestat_set_size | path_filestat_set_times | path_symlink |
               path_remove_directory | path_unlink_file;
    case FdKind::File:
        return common | fd_read | fd_seek | fd_tell | fd_write | fd_advise | fd_allocate | fd_filestat_set_size;
    case FdKind::Stdin: return fd_read | fd_filestat_get | poll_fd_readwrite;
    case FdKind::Stdout:
    case FdKind::Stderr: return fd_write | fd_filestat_get | poll_fd_readwrite;
    }
    // Reached only by a value outside the enumerators, which then gets no rights.
    return 0;
}

}  // namespace

// Masking can only take rights away, never add one that was not wanted.
Rights rights_for_kind(FdKind kind, Rights wanted) noexcept { return wanted & applicable_rights(kind); }


FdEntry* FdTable::find(Fd fd) noexcept {
    auto it = entries_.find(fd);
    return it == entries_.end() ? nullptr : it->second.get();
}

bool FdTable::insert(FdEntry entry, Fd& out) {
    // On refusal `out` is left alone, and the entry, taken by value, is destroyed together with
    // its host descriptor.
    if (entries_.size() >= capacity_) return false;
    Fd next = 0;
    // Keys come in ascending order, so the first mismatch marks the lowest gap: with 0, 1, 2 and 4
    // open, next stops at 3.
    for (const auto& [fd, _] : entries_) {
        if (fd != next) break;
        ++next;
    }
    entries_.emplace(next, std::make_unique<FdEntry>(std::move(entry)));
    out = next;
    return true;
}

// Replaces whatever the number held and does not consult the capacity.
void FdTable::insert_at(Fd fd, FdEntry entry) { entries_[fd] = std::make_unique<FdEntry>(std::move(entry)); }

bool FdTable::erase(Fd fd) { return entries_.erase(fd) > 0; }

bool FdTable::renumber(Fd from, Fd to) {
    auto src = entries_.find(from);
    auto dst = entries_.find(to);
    if (src == entries_.end() || dst == entries_.end()) return false;
    // Without this early return the erase below would remove the very entry that was to be kept.
    if (from == to) return true;
    // Only the owning pointer moves, so a pointer from find(from) stays valid, while one from
    // find(to) now dangles.
    dst->second = std::move(src->second);
    entries_.erase(src);
    return true;
}

}  // namespace qv::wasi
