// A thread's cache of extension runtimes (script runtimes, WebAssembly
// instances), each made on the thread's first call of its extension and
// kept under the extension's identity. Bounded: a full cache lets its oldest
// entry go, whatever its use. The entry found last is remembered by the
// serial of the extension it served, so repeated calls of one extension skip
// the look-up by key; any change of the table forgets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "lang/result.h"

namespace qv {

template <class Key, class Runtime, class Hash, std::size_t Limit>
class RuntimeCache {
public:
    // The entry of the extension with `serial` whose key `key_of()` gives,
    // or null.
    template <class KeyOf>
    Runtime* find(std::uint64_t serial, KeyOf&& key_of) {
        if (last_ && last_serial_ == serial) return last_;
        auto it = index_.find(key_of());
        if (it == index_.end()) return nullptr;
        return remember(serial, it->second->runtime.get());
    }

    // The same, made by `make()` (a Result of a unique_ptr) when missing;
    // a failure to make it caches nothing.
    template <class KeyOf, class Make>
    Result<Runtime*> find_or_make(std::uint64_t serial, KeyOf&& key_of, Make&& make) {
        if (Runtime* found = find(serial, key_of)) return found;
        auto made = make();
        if (!made) return fail(std::move(made).error());
        last_ = nullptr;
        if (order_.size() >= Limit) {
            index_.erase(order_.front().key);
            order_.pop_front();
        }
        order_.push_back({Key(key_of()), std::move(made.value())});
        index_.emplace(order_.back().key, std::prev(order_.end()));
        return remember(serial, order_.back().runtime.get());
    }

    std::size_t size() const noexcept { return order_.size(); }

private:
    struct Slot {
        Key key;
        std::unique_ptr<Runtime> runtime;
    };

    Runtime* remember(std::uint64_t serial, Runtime* runtime) {
        last_serial_ = serial;
        last_ = runtime;
        return runtime;
    }

    std::list<Slot> order_;
    std::unordered_map<Key, typename std::list<Slot>::iterator, Hash> index_;
    std::uint64_t last_serial_ = 0;
    Runtime* last_ = nullptr;
};

}  // namespace qv
