// A cache in recency order (least recently used first), bounded by its
// number of entries and by the sum of their byte estimates. The compiled-file
// cache and the template fragment cache are both one of these per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace qv {

template <class Key, class Entry, class KeyHash>
class LruCache {
public:
    struct Slot {
        Key key;
        Entry entry;
        std::uint64_t bytes = 0;
    };

    LruCache(std::size_t max_entries, std::uint64_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    std::size_t size() const noexcept { return slots_.size(); }
    std::uint64_t bytes() const noexcept { return bytes_; }

    // The slot of `key`, left where it is in the recency order; null when absent.
    Slot* find(const Key& key) {
        auto it = index_.find(&key);
        return it == index_.end() ? nullptr : &*it->second;
    }

    // Makes a found slot the most recently used.
    void touch(Slot* slot) {
        auto it = index_.find(&slot->key);
        slots_.splice(slots_.end(), slots_, it->second);
    }

    void erase(const Key& key) {
        auto it = index_.find(&key);
        if (it == index_.end()) return;
        auto slot = it->second;
        index_.erase(it);
        bytes_ -= slot->bytes;
        slots_.erase(slot);
    }

    // Whether an entry of `bytes` may be stored at all.
    bool fits(std::uint64_t bytes) const noexcept { return bytes <= max_bytes_; }

    // Stores the entry at the most recently used end (replacing one of the
    // same key), after removing least recently used entries until there is
    // room by count and by bytes. The entry must fit. Answers how many
    // entries were evicted.
    std::uint64_t insert(Key key, Entry entry, std::uint64_t bytes) {
        erase(key);
        std::uint64_t evicted = 0;
        while (!slots_.empty() && (slots_.size() >= max_entries_ || bytes_ + bytes > max_bytes_)) {
            erase(slots_.front().key);
            ++evicted;
        }
        slots_.push_back(Slot{std::move(key), std::move(entry), bytes});
        try {
            index_.emplace(&slots_.back().key, std::prev(slots_.end()));
        } catch (...) {
            slots_.pop_back();
            throw;
        }
        bytes_ += bytes;
        return evicted;
    }

private:
    // The index points at the keys inside the list's nodes, which never move.
    struct PtrHash {
        std::size_t operator()(const Key* k) const { return KeyHash{}(*k); }
    };
    struct PtrEqual {
        bool operator()(const Key* a, const Key* b) const { return *a == *b; }
    };

    std::size_t max_entries_;
    std::uint64_t max_bytes_;
    std::uint64_t bytes_ = 0;
    std::list<Slot> slots_;
    std::unordered_map<const Key*, typename std::list<Slot>::iterator, PtrHash, PtrEqual> index_;
};

}  // namespace qv
