// The guest's descriptors: each number names a standard stream, an open host
// file or an open host folder, with the rights it carries. New descriptors
// take the lowest free number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extensions/wasi/wasi_abi.h"
#include "libs/fs/fs_support.h"

namespace qv::wasi {

enum class FdKind { Stdin, Stdout, Stderr, File, Directory };

// One entry of a folder listing, as fd_readdir hands it out.
struct DirEntry {
    std::string name;
    std::uint64_t ino = 0;
    std::uint8_t type = filetype::unknown;
};

struct FdEntry {
    FdKind kind = FdKind::File;
    fs_support::UniqueFd host;  // none for the standard streams
    Rights base = 0;
    Rights inheriting = 0;
    std::uint16_t flags = 0;        // fdflags the guest set (append, nonblock, ...)
    std::string preopen_name;       // set on preopened folders only
    std::vector<DirEntry> listing;  // a folder's entries, read when a listing starts at cookie 0

    bool is_preopen() const noexcept { return !preopen_name.empty(); }
    bool has(Rights wanted) const noexcept { return (base & wanted) == wanted; }
};

// `wanted` without the rights that mean nothing for a descriptor of `kind`
// (seeking a folder, reading entries of a file).
Rights rights_for_kind(FdKind kind, Rights wanted) noexcept;

class FdTable {
public:
    explicit FdTable(std::size_t capacity) : capacity_(capacity) {}

    FdEntry* find(Fd fd) noexcept;
    // The lowest free number, or nothing when `capacity` descriptors are open.
    bool insert(FdEntry entry, Fd& out);
    void insert_at(Fd fd, FdEntry entry);
    bool erase(Fd fd);
    // Moves `from` onto `to`, closing what `to` held; both must be open.
    bool renumber(Fd from, Fd to);

private:
    std::size_t capacity_;
    std::map<Fd, std::unique_ptr<FdEntry>> entries_;
};

}  // namespace qv::wasi
