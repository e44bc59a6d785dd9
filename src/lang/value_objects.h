// Heap records of the core value kinds: bytes, containers, functions,
// classes, regular expressions, dates, iterator states and bound methods.
// Included by value.h; include that instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "lang/value.h"
#include "lang/tracked_heap.h"

namespace re2 {
class RE2;
}

namespace qv {

// Tears down nested values without deep native recursion: container
// destructors run inside a ValueTeardown, and below kInlineDepth nested
// destructions the children are parked and released by the outermost one.
class ValueTeardown {
public:
    static constexpr int kInlineDepth = 128;
    ValueTeardown() noexcept { ++depth_; }
    ~ValueTeardown() {
        if (--depth_ == 0 && parked_ && !draining_) drain();
    }
    ValueTeardown(const ValueTeardown&) = delete;
    ValueTeardown& operator=(const ValueTeardown&) = delete;

    bool deep() const noexcept { return depth_ > kInlineDepth; }
    // Whether a teardown is under way on this thread.
    static bool active() noexcept { return depth_ > 0 || draining_; }
    void park(Value&& v) {
        if (v.has_heap()) park_heap(std::move(v));
    }

private:
    static void park_heap(Value&& v);
    static void drain();
    // Trivially destructible thread-locals, so values released during thread
    // exit never meet an already destroyed list; the list exists only while
    // something is parked.
    static thread_local int depth_;
    static thread_local bool draining_;
    static thread_local std::vector<Value>* parked_;
};

// A byte string. Shared by every value that holds it; methods that change it
// change it for all of them.
struct BytesObject final : HeapObject {
    BytesObject() = default;
    explicit BytesObject(std::vector<std::uint8_t> b) : data(std::move(b)) {}
    std::vector<std::uint8_t> data;
};

// An array's elements. The first kInlineItems live inside the ArrayObject,
// so a small array (a pair, a tree node, a short record) is one allocation;
// longer ones spill to a buffer that grows by doubling. Inline elements move
// whenever the list is moved or spills, so no pointer into it may be kept
// across a change of the list, nor across moving it.
inline constexpr std::size_t kInlineItems = 2;
using ValueItems = boost::container::small_vector<
    Value, kInlineItems, void,
    boost::container::small_vector_options_t<boost::container::growth_factor<boost::container::growth_factor_100>>>;

struct ArrayObject final : TrackedHeapObject {
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
    ArrayObject() = default;
    explicit ArrayObject(ValueItems&& v) : items(std::move(v)) {}
    explicit ArrayObject(std::vector<Value>&& v)
        : items(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end())) {}
    ~ArrayObject() override {
        ValueTeardown t;
        if (t.deep())
            for (Value& v : items) t.park(std::move(v));
        items.clear();
    }
    // Set when the array, holding only numbers, texts and truth values, went
    // into a field of an instance whose class's record counts on it to reach
    // nothing (ClassMethods::holds_leaf_arrays). A store of a value that holds
    // values into a marked array withdraws that reliance (note_store_into_array).
    // Before the items, in the base's tail padding.
    bool leaf_pinned = false;
    ValueItems items;
};

// What a code site that looks up one key remembers of where it found it
// last (OrderedTable::find_hinted): the entry's position, the key it asked
// for and the table's key there, which may be another text of the same
// bytes (a table built by other code). A site whose hint keeps missing (one
// that reads many keys, `counts[word]`) stops using it: after kMissLimit
// searches it looks up keys as if it had none. On instances it remembers
// the field layout too (InstanceObject::find_field): an instance of that
// layout asked for the same key finds it at `position` with no look at the
// layout's keys.
struct KeyHint {
    static constexpr std::uint32_t kOff = UINT32_MAX;
    static constexpr std::uint32_t kMissLimit = 64;
    std::uint32_t position = 0;
    std::uint32_t misses = 0;
    Text asked;
    Text found;
    // Held: the layout's address is never another's, and a held layout is
    // shared, so it never changes (InstanceObject::add_field).
    Ref<HeapObject> layout;
    bool layout_public = false;  // the field's flag there
};

// Insertion-ordered table from text key to T with O(1) average lookup.
// Small tables are searched linearly; from kIndexThreshold entries on an
// open-addressing index of entry positions is kept, each slot with the low
// bits of its key's hash so that most mismatches cost no look at the key.
// Keys are immutable shared texts that cache their hash: a lookup by a key
// text (a member name in compiled code) never hashes bytes again.
// Replacing a value keeps its position. Removing from an indexed table leaves
// a hole (a null key) so that it costs O(1); the holes are squeezed out, in
// one pass, before anything reads entries by position, or once they outnumber
// the live entries. Lookups by key go through the index and never see a hole.
template <class T>
class OrderedTable {
public:
    struct Entry {
        Text key;
        T value;
    };
    static constexpr std::size_t kIndexThreshold = 8;

    OrderedTable() = default;
    OrderedTable(const OrderedTable& o)
        : entries_((o.settle(), o.entries_)), index_(o.index_), key_marks_(o.key_marks_) {}
    OrderedTable(OrderedTable&& o) noexcept
        : entries_(std::move(o.entries_)),
          index_(std::move(o.index_)),
          holes_(std::exchange(o.holes_, 0)),
          key_marks_(std::exchange(o.key_marks_, 0)) {
        o.entries_.clear();
        o.index_.clear();
    }
    OrderedTable& operator=(const OrderedTable& o) {
        if (this != &o) {
            o.settle();
            entries_ = o.entries_;
            index_ = o.index_;
            holes_ = 0;
            key_marks_ = o.key_marks_;
        }
        return *this;
    }
    OrderedTable& operator=(OrderedTable&& o) noexcept {
        if (this != &o) {
            entries_ = std::move(o.entries_);
            index_ = std::move(o.index_);
            holes_ = std::exchange(o.holes_, 0);
            key_marks_ = std::exchange(o.key_marks_, 0);
            o.entries_.clear();
            o.index_.clear();
        }
        return *this;
    }

    std::size_t size() const noexcept { return entries_.size() - holes_; }
    bool empty() const noexcept { return size() == 0; }
    std::size_t capacity() const noexcept { return entries_.capacity(); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    void clear() {
        entries_.clear();
        index_.clear();
        holes_ = 0;
        key_marks_ = 0;
    }

    const std::vector<Entry>& entries() const {
        settle();
        return entries_;
    }
    auto begin() const { return entries().begin(); }
    auto end() const { return entries().end(); }

    const Text& key_at(std::size_t i) const {
        settle();
        return entries_[i].key;
    }
    T& value_at(std::size_t i) {
        settle();
        return entries_[i].value;
    }
    const T& value_at(std::size_t i) const {
        settle();
        return entries_[i].value;
    }

    // The entry's position, for key_at and value_at.
    std::optional<std::size_t> index_of(std::string_view key) const {
        settle();
        return slot_of(key);
    }
    // Inline where it is hot (the dispatch loop's member reads and writes).
    // The text overloads use the key's cached hash.
    [[gnu::always_inline]] T* find_inline(const StringObject& key) {
        auto i = slot_of(key);
        return i ? &entries_[*i].value : nullptr;
    }
    [[gnu::always_inline]] const T* find_inline(const StringObject& key) const {
        auto i = slot_of(key);
        return i ? &entries_[*i].value : nullptr;
    }
    // A search that tries a remembered position first: a code site that
    // reads one name from tables laid out alike (instances of one class,
    // objects of one literal) finds it where it found it last. The entry
    // there is checked by its key, so the hint may come from any table and
    // its position may be anything (a hole, one past the end); on a miss the
    // search runs and its answer is remembered.
    [[gnu::always_inline]] T* find_hinted(const StringObject& key, KeyHint& hint) {
        return const_cast<T*>(std::as_const(*this).find_hinted(key, hint));
    }
    [[gnu::always_inline]] const T* find_hinted(const StringObject& key, KeyHint& hint) const {
        if (hint.position < entries_.size()) [[likely]] {
            const StringObject* k = entries_[hint.position].key.get();
            if (k == &key || (k == hint.found.get() && &key == hint.asked.get())) [[likely]]
                return &entries_[hint.position].value;
        }
        // A site whose keys vary asks the key where it was found last.
        if (hint.position == KeyHint::kOff) return find_by_key_memory(key);
        return find_remembering(key, hint);
    }
    // A search by a key that varies at its code site (the key of an
    // object's `get`): tried first where a search by this very text found
    // it last, in whichever table (StringObject::found_at); the entry there
    // is checked by its key.
    [[gnu::always_inline]] T* find_by_key_memory(const StringObject& key) {
        return const_cast<T*>(std::as_const(*this).find_by_key_memory(key));
    }
    [[gnu::always_inline]] const T* find_by_key_memory(const StringObject& key) const {
        const std::uint32_t at = key.found_at();
        if (at < entries_.size() && entries_[at].key.get() == &key) [[likely]]
            return &entries_[at].value;
        return find_noting_position(key);
    }
    // The mark of a key (key_mark), for a site that keeps the mark of its
    // name; false when no key the table holds has that mark (the key is
    // missing), true when one may.
    bool may_hold(std::uint64_t mark) const noexcept { return (key_marks_ & mark) != 0; }
    // A key's bit in key_marks_, from its length and its first and last
    // bytes: no hashing, and keys of one table rarely share one.
    static std::uint64_t key_mark(std::string_view key) noexcept {
        if (key.empty()) return 1;
        const auto first = static_cast<unsigned char>(key.front());
        const auto last = static_cast<unsigned char>(key.back());
        return std::uint64_t{1} << ((key.size() * 7 + first + last * 3) & 63);
    }
    // Every stored value in place, a hole's (a default T) included, without
    // squeezing the holes out first: for readers that must change nothing.
    template <class Fn>
    void for_each_stored_value(Fn&& fn) const {
        for (const Entry& e : entries_) fn(e.value);
    }
    bool contains(std::string_view key) const { return slot_of(key).has_value(); }
    bool contains(const StringObject& key) const { return slot_of(key).has_value(); }
    T* find(std::string_view key) {
        auto i = slot_of(key);
        return i ? &entries_[*i].value : nullptr;
    }
    const T* find(std::string_view key) const {
        auto i = slot_of(key);
        return i ? &entries_[*i].value : nullptr;
    }
    T* find(const StringObject& key) {
        auto i = slot_of(key);
        return i ? &entries_[*i].value : nullptr;
    }
    const T* find(const StringObject& key) const {
        auto i = slot_of(key);
        return i ? &entries_[*i].value : nullptr;
    }

    // Stores under key: replaces in place, or appends. True when appended.
    bool set(Text key, T value) {
        if (auto i = slot_of(*key)) {
            entries_[*i].value = std::move(value);
            return false;
        }
        append(std::move(key), std::move(value));
        return true;
    }
    bool set(std::string_view key, T value) {
        if (auto i = slot_of(key)) {
            entries_[*i].value = std::move(value);
            return false;
        }
        append(StringObject::make(key), std::move(value));
        return true;
    }

    // Removes key and returns its value; later entries keep their order.
    std::optional<T> take(std::string_view key) {
        auto i = slot_of(key);
        if (!i) return std::nullopt;
        T out = std::move(entries_[*i].value);
        remove_slot(*i);
        return out;
    }
    bool remove(std::string_view key) { return take(key).has_value(); }
    void erase_at(std::size_t i) {
        settle();
        remove_slot(i);
    }

private:
    // An index slot: 1 + the entry's position (0 when free) and the low bits
    // of the key's hash.
    struct IndexSlot {
        std::uint32_t position = 0;
        std::uint32_t hash = 0;
    };

    static std::size_t hash_of(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
    static bool same_bytes(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size()) return false;
        // Keys are short names: a byte loop beats a call to memcmp.
        std::size_t j = 0;
        while (j < a.size() && a[j] == b[j]) ++j;
        return j == a.size();
    }

    // Searches by key; the position counts holes.
    [[gnu::always_inline]] std::optional<std::size_t> slot_of(std::string_view key) const {
        if (!index_.empty()) [[unlikely]]
            return indexed_slot_of(key, hash_of(key), nullptr);
        // An unindexed table has no holes.
        if (!(key_marks_ & key_mark(key))) return std::nullopt;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (same_bytes(entries_[i].key->view(), key)) return i;
        return std::nullopt;
    }
    [[gnu::always_inline]] std::optional<std::size_t> slot_of(const StringObject& key) const {
        if (!index_.empty()) [[unlikely]]
            return indexed_slot_of(key.view(), key.hash(), &key);
        // Code finds most keys by the very text the table holds (names are
        // shared by the chunk); other texts of the same bytes after that.
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].key.get() == &key) return i;
        if (!(key_marks_ & key_mark(key.view()))) return std::nullopt;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (same_bytes(entries_[i].key->view(), key.view())) return i;
        return std::nullopt;
    }
    [[gnu::noinline]] std::optional<std::size_t> indexed_slot_of(std::string_view key, std::size_t hash,
                                                                  const StringObject* text) const {
        const std::size_t mask = index_.size() - 1;
        const auto h = static_cast<std::uint32_t>(hash);
        for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
            const IndexSlot& slot = index_[s];
            if (slot.position == 0) return std::nullopt;
            if (slot.hash != h) continue;
            const std::size_t i = slot.position - 1;
            const StringObject* k = entries_[i].key.get();
            if (k == text || same_bytes(k->view(), key)) return i;
        }
    }
    // find_hinted's slow half: the hinted entry may hold the key in another
    // text of the same bytes; else the search.
    [[gnu::noinline]] const T* find_remembering(const StringObject& key, KeyHint& hint) const {
        std::size_t i = hint.position;
        if (i >= entries_.size() || !entries_[i].key || !same_bytes(entries_[i].key->view(), key.view())) {
            const auto found = slot_of(key);
            if (++hint.misses >= KeyHint::kMissLimit) {
                hint = KeyHint{KeyHint::kOff, hint.misses, {}, {}, {}};
                return found ? &entries_[*found].value : nullptr;
            }
            if (!found) return nullptr;
            i = *found;
            hint.position = static_cast<std::uint32_t>(i);
        }
        // Held, so that neither address can come back as another text's.
        hint.asked = Text(const_cast<StringObject*>(&key));
        hint.found = entries_[i].key;
        return &entries_[i].value;
    }
    // find_by_key_memory's slow half: the search, whose answer the key
    // then remembers.
    [[gnu::noinline]] const T* find_noting_position(const StringObject& key) const {
        const auto found = slot_of(key);
        if (!found) return nullptr;
        if (*found < UINT32_MAX) key.note_found_at(static_cast<std::uint32_t>(*found));
        return &entries_[*found].value;
    }
    void append(Text key, T value) {
        key_marks_ |= key_mark(key->view());
        entries_.push_back(Entry{std::move(key), std::move(value)});
        if (!index_.empty()) {
            if (2 * (size() + 1) > index_.size()) rebuild_index();
            else index_insert(entries_.size() - 1);
        } else if (entries_.size() >= kIndexThreshold) {
            rebuild_index();
        }
    }
    // Adds entry i to the index, which has a free slot.
    void index_insert(std::size_t i) const {
        const std::size_t mask = index_.size() - 1;
        const std::size_t hash = entries_[i].key->hash();
        std::size_t s = hash & mask;
        while (index_[s].position != 0) s = (s + 1) & mask;
        index_[s] = IndexSlot{static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(hash)};
    }
    // Drops entry i from the index, moving later slots of its probe run back
    // so that no search stops early (no tombstones).
    void index_erase(std::size_t i) {
        const std::size_t mask = index_.size() - 1;
        std::size_t s = entries_[i].key->hash() & mask;
        while (index_[s].position != i + 1) s = (s + 1) & mask;
        for (std::size_t next = (s + 1) & mask;; next = (next + 1) & mask) {
            const IndexSlot& later = index_[next];
            if (later.position == 0) break;
            const std::size_t home = entries_[later.position - 1].key->hash() & mask;
            // `later` may fill the free slot when its home is not inside (s, next].
            const bool home_after_gap = s <= next ? (s < home && home <= next) : (s < home || home <= next);
            if (home_after_gap) continue;
            index_[s] = later;
            s = next;
        }
        index_[s] = IndexSlot{};
    }
    void remove_slot(std::size_t i) {
        if (index_.empty()) {  // small: shifting is as cheap as a hole
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
        index_erase(i);
        if (i + 1 == entries_.size()) {
            entries_.pop_back();
        } else {
            entries_[i] = Entry{};
            ++holes_;
        }
        while (!entries_.empty() && !entries_.back().key) {  // holes at the end just go
            entries_.pop_back();
            --holes_;
        }
        if (holes_ > kIndexThreshold && holes_ > entries_.size() / 2) squeeze();
    }
    void settle() const {
        if (holes_ != 0) [[unlikely]]
            squeeze();
    }
    [[gnu::noinline]] void squeeze() const {
        std::size_t out = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!entries_[i].key) continue;
            if (out != i) entries_[out] = std::move(entries_[i]);
            ++out;
        }
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(out), entries_.end());
        holes_ = 0;
        rebuild_index();
    }
    // Sized for at most half full, holes not counted (they are not indexed).
    void rebuild_index() const {
        index_.clear();
        const std::size_t live = entries_.size() - holes_;
        if (live < kIndexThreshold && holes_ == 0) return;
        std::size_t slots = 16;
        while (slots < 2 * (live + 1)) slots *= 2;
        index_.assign(slots, IndexSlot{});
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].key) index_insert(i);
    }

    // Mutable: holes are squeezed out on first positional read, which is
    // logically const.
    mutable std::vector<Entry> entries_;
    mutable std::vector<IndexSlot> index_;
    mutable std::size_t holes_ = 0;
    // The marks (key_mark) of every key the table held since it was last
    // empty: a search for a key whose mark is missing fails at once (an
    // unindexed table's search by bytes, may_hold). A removed key's mark
    // stays, which only costs a search.
    std::uint64_t key_marks_ = 0;
};

using ObjectMap = OrderedTable<Value>;

// The Object kind's shared map.
struct MapObject final : TrackedHeapObject {
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
    MapObject() = default;
    explicit MapObject(ObjectMap m) : map(std::move(m)) {}
    ~MapObject() override {
        ValueTeardown t;
        if (t.deep())
            for (std::size_t i = 0; i < map.size(); ++i) t.park(std::move(map.value_at(i)));
        map.clear();
    }
    ObjectMap map;
};

// A class member or instance field: its value and whether it was declared `pub`.
struct Member {
    Value value;
    bool is_public = false;
};
using MemberTable = OrderedTable<Member>;

// Where an instance keeps a field: its position in the instance's slots and
// whether it was declared `pub`.
struct FieldInfo {
    std::uint32_t slot = 0;
    bool is_public = false;
};

// The field names of instances laid out alike, in order, each with its slot
// and flag, indexed for lookups. A class makes one, which all its instances
// share; a shared layout never changes, so an instance that gains a field
// takes one of its own first (InstanceObject::add_field). Holds no values:
// an instance reaches through it nothing the cycle test would walk.
struct FieldLayout final : HeapObject {
    FieldLayout() = default;
    FieldLayout(const FieldLayout& o) : HeapObject(), fields(o.fields) {}
    OrderedTable<FieldInfo> fields;  // never loses a key: slot == position
};

// What the instances of a class share: its methods (the members that are
// script functions), every member's name in the class's order and the
// layout of their fields. Holds no field default, so an instance reaches through
// it only what a copy of the methods would reach.
struct ClassMethods final : TrackedHeapObject {
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
    ClassMethods() noexcept : stamp(next_stamp()) {}
    MemberTable methods;
    std::vector<Text> member_order;
    // The fields of a new instance: the members that are not methods.
    Ref<FieldLayout> field_layout = make_ref<FieldLayout>();
    // Whether a closure is among the methods: only those hold values that
    // the cycle test walks into.
    bool holds_closures = false;
    // Whether an instance may reach more than instances of this record, of
    // the records in `held_records` (and theirs), and marked arrays: set by a
    // closure among the methods, a default that holds values, or a store into
    // a field of another value that holds values (made before its cycle
    // test); never cleared. Like the instances, a record is used by one thread.
    mutable std::atomic<bool> reaches_out{false};
    // The other records whose instances the fields have held, kept alive
    // here: what the cycle test's class proof follows (class_reach.cpp).
    static constexpr std::size_t kHeldRecords = 8;
    mutable Ref<ClassMethods> held_records[kHeldRecords];
    mutable std::uint8_t held_record_count = 0;
    // Whether the fields have held arrays of scalars (ArrayObject::leaf_pinned).
    mutable bool holds_leaf_arrays = false;
    bool holds_record(const ClassMethods* other) const noexcept {
        for (std::uint8_t i = 0; i < held_record_count; ++i)
            if (held_records[i].get() == other) return true;
        return false;
    }
    // A number no other record of the process has had: caches of method
    // lookups compare it rather than the address, which a later record may
    // reuse.
    const std::uint64_t stamp;

private:
    static std::uint64_t next_stamp() noexcept;
};

// A class: its name and its record of field defaults, methods and statics.
// Never changed once made.
struct ClassObject final : TrackedHeapObject {
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
    ClassObject() = default;
    ClassObject(Text n, MemberTable m) : name(std::move(n)), members(std::move(m)) {}
    ~ClassObject() override {
        ValueTeardown t;
        if (t.deep())
            for (std::size_t i = 0; i < members.size(); ++i) t.park(std::move(members.value_at(i).value));
        members.clear();
    }
    // The methods its instances share, gathered on first use.
    const Ref<ClassMethods>& instance_methods() const {
        if (!instance_methods_) {
            auto shared = make_ref<ClassMethods>();
            shared->member_order.reserve(members.size());
            for (const auto& entry : members) {
                shared->member_order.push_back(entry.key);
                if (entry.value.value.is_script_function()) {
                    shared->methods.set(entry.key, entry.value);
                    if (entry.value.value.is(ValueKind::Closure)) {
                        shared->holds_closures = true;
                        shared->reaches_out.store(true, std::memory_order_relaxed);
                    }
                } else {
                    if (value_holds_values(entry.value.value))
                        shared->reaches_out.store(true, std::memory_order_relaxed);
                    auto& fields = shared->field_layout->fields;
                    fields.set(entry.key, FieldInfo{static_cast<std::uint32_t>(fields.size()), entry.value.is_public});
                }
            }
            instance_methods_ = std::move(shared);
        }
        return instance_methods_;
    }

    Text name;
    MemberTable members;
    // The chunk that defined the class (a Chunk); its instances call into it.
    Ref<HeapObject> defining_chunk;

private:
    mutable Ref<ClassMethods> instance_methods_;
};

// One T per thread, and whether that thread's T is gone already: records
// freed later by other thread-exit destructors must not reach it. T's
// destructor sets `closed`.
template <class T>
struct PerThread {
    static T& local() noexcept {
        thread_local T value;
        return value;
    }
    static bool& closed() noexcept {
        thread_local bool done = false;
        return done;
    }
};

// Blocks of freed records of one type, per thread: every call makes and
// drops a cell for each of its variables, every closure made is a record,
// and reusing blocks keeps malloc out of those paths.
template <class T>
class BlockCache {
    using Thread = PerThread<BlockCache<T>>;

public:
    static constexpr std::size_t kLimit = 4096;

    void* take() noexcept {
        if (!head_) return nullptr;
        FreeBlock* b = head_;
        head_ = b->next;
        --count_;
        return b;
    }
    bool give(void* p) noexcept {
        if (count_ >= kLimit) return false;
        head_ = ::new (p) FreeBlock{head_};
        ++count_;
        return true;
    }
    // Once the thread's cache is gone, records go straight back to the
    // allocator.
    ~BlockCache() {
        Thread::closed() = true;
        while (void* p = take()) ::operator delete(p);
    }

    // The operators new and delete of T.
    static void* allocate(std::size_t size) {
        if (size == sizeof(T) && !Thread::closed())
            if (void* p = Thread::local().take()) return p;
        return ::operator new(size);
    }
    static void free(void* p, std::size_t size) noexcept {
        if (size == sizeof(T) && !Thread::closed() && Thread::local().give(p)) return;
        ::operator delete(p);
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    FreeBlock* head_ = nullptr;
    std::size_t count_ = 0;
};

// A captured variable, shared by the defining scope and its closures.
struct CellObject final : TrackedHeapObject {
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
    CellObject() = default;
    explicit CellObject(Value v) : value(std::move(v)) {}
    ~CellObject() override {
        if (!value.has_heap()) return;  // nothing nested to tear down
        ValueTeardown t;
        if (t.deep()) t.park(std::move(value));
        value = Value();
    }
    Value value;

    static void* operator new(std::size_t size) { return BlockCache<CellObject>::allocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { BlockCache<CellObject>::free(p, size); }
};

// Stands for one run of a function that made closures: closures are the
// same function only when made by the same run, and this is what they share.
struct ActivationObject final : HeapObject {};

// The emptied cell vectors of closures that have gone, per thread, for the
// closures made next: a closure's vector is its one allocation besides the
// record (BlockCache).
class CellVectorPool {
    using Thread = PerThread<CellVectorPool>;
    friend Thread;

public:
    static constexpr std::size_t kLimit = 256;
    using Cells = std::vector<Ref<CellObject>>;

    // A vector of `n` empty slots.
    static Cells take(std::size_t n) {
        Cells v;
        if (!Thread::closed()) {
            std::vector<Cells>& pool = Thread::local().vectors_;
            if (pool.capacity() == 0) pool.reserve(kLimit);  // give never allocates
            if (!pool.empty()) {
                v = std::move(pool.back());
                pool.pop_back();
            }
        }
        v.resize(n);
        return v;
    }
    // Its cells released first, in order, as its destructor would.
    static void give(Cells& v) noexcept {
        v.clear();
        if (v.capacity() == 0 || Thread::closed()) return;
        std::vector<Cells>& pool = Thread::local().vectors_;
        if (pool.size() < pool.capacity()) pool.push_back(std::move(v));
    }

private:
    CellVectorPool() = default;
    ~CellVectorPool() { Thread::closed() = true; }
    std::vector<Cells> vectors_;
};

// A closure: its chunk (a Chunk held as HeapObject), the run of that chunk
// that made it (null: the chunk alone tells closures apart), the captured
// cells in capture order (null where nothing was captured) and the function
// index. Immutable once made, so copies share the record.
struct ClosureObject final : TrackedHeapObject {
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
    ClosureObject() = default;
    ClosureObject(Ref<HeapObject> c, std::vector<Ref<CellObject>> cl, std::uint32_t index)
        : chunk(std::move(c)), cells(std::move(cl)), function_index(index) {}
    ClosureObject(Ref<HeapObject> c, Ref<ActivationObject> run, std::vector<Ref<CellObject>> cl,
                  std::uint32_t index)
        : chunk(std::move(c)), activation(std::move(run)), cells(std::move(cl)), function_index(index) {}
    Ref<HeapObject> chunk;
    Ref<ActivationObject> activation;
    std::vector<Ref<CellObject>> cells;
    std::uint32_t function_index = 0;

    ~ClosureObject() override { CellVectorPool::give(cells); }

    static void* operator new(std::size_t size) { return BlockCache<ClosureObject>::allocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { BlockCache<ClosureObject>::free(p, size); }

    template <class C = Chunk>
    C& chunk_as() const noexcept {
        return static_cast<C&>(*chunk);
    }
    // What tells this closure's function apart from the same function of
    // the same chunk made elsewhere.
    const HeapObject* identity_owner() const noexcept {
        return activation ? static_cast<const HeapObject*>(activation.get()) : chunk.get();
    }
};

inline Value Value::closure(Ref<ClosureObject> c) noexcept {
    std::uint32_t index = c ? c->function_index : 0;
    Value r = from_heap(ValueKind::Closure, std::move(c));
    r.aux_ = index;
    return r;
}

struct ExtensionFunctionObject final : HeapObject {
    ExtensionFunctionObject() = default;
    ExtensionFunctionObject(Text n, std::uint64_t module, std::uint32_t call)
        : name(std::move(n)), module_id(module), call_id(call) {}
    Text name;
    std::uint64_t module_id = 0;
    std::uint32_t call_id = 0;
};

// Names an object that lives inside an extension. `generation` names the
// runtime that made it: object ids start again in a runtime made anew, so a
// handle of an earlier one must not reach its namesake.
struct ExtensionObjectHandle final : HeapObject {
    ExtensionObjectHandle() = default;
    ExtensionObjectHandle(Text type, std::uint64_t module, std::uint32_t type_id_, std::uint64_t object,
                          std::uint64_t generation_ = 0)
        : type_name(std::move(type)), module_id(module), type_id(type_id_), object_id(object),
          generation(generation_) {}
    Text type_name;
    std::uint64_t module_id = 0;
    std::uint32_t type_id = 0;
    std::uint64_t object_id = 0;
    std::uint64_t generation = 0;
};

struct RegexObject final : HeapObject {
    RegexObject() = default;
    RegexObject(Text p, Text f, std::shared_ptr<re2::RE2> c)
        : pattern(std::move(p)), flags(std::move(f)), compiled(std::move(c)) {}
    Text pattern;
    Text flags;
    std::shared_ptr<re2::RE2> compiled;
};

// An instant (UTC civil date as days since 1970-01-01, second of that day,
// nanoseconds) and the UTC offset it is shown in. Immutable.
struct DateObject final : HeapObject {
    DateObject() = default;
    DateObject(std::int64_t d, std::uint32_t sec, std::uint32_t nano, std::int32_t offset)
        : days(d), second_of_day(sec), nanosecond(nano), offset_seconds(offset) {}
    static Ref<DateObject> from_unix(std::int64_t unix_seconds, std::uint32_t nanosecond, std::int32_t offset_seconds) {
        std::int64_t d = unix_seconds / 86400;
        std::int64_t s = unix_seconds % 86400;
        if (s < 0) {
            s += 86400;
            --d;
        }
        return make_ref<DateObject>(d, static_cast<std::uint32_t>(s), nanosecond, offset_seconds);
    }
    std::int64_t unix_seconds() const noexcept { return days * 86400 + second_of_day; }

    std::int64_t days = 0;
    std::uint32_t second_of_day = 0;
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;
};

// Iterator states.
struct IterPairList {
    std::vector<std::pair<Value, Value>> pairs;
    std::size_t position = 0;
};
struct IterCount {
    std::int64_t i = 0;  // iterations done
    std::int64_t n = 0;  // count
    std::int64_t c = 0;  // current value
    std::int64_t s = 1;  // step
};
struct IterRange {
    bool has_end = false;
    std::int64_t end = 0;
    std::int64_t current = 0;
    std::int64_t step = 1;
    std::int64_t index = 0;
    bool finished = false;
    std::int8_t direction = 1;
};
struct IterBytes {
    Ref<BytesObject> bytes;
    std::size_t position = 0;
};
// The characters of a text, walked as the loop asks for them (texts never
// change, so the walk gives the steps a list made up front would).
struct IterText {
    Text text;
    std::size_t offset = 0;  // byte offset of the next character
    std::int64_t index = 0;  // its character index
};
using IteratorState = std::variant<IterPairList, IterCount, IterRange, IterBytes, IterText>;

struct IteratorObject final : TrackedHeapObject {
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
    IteratorObject() = default;
    explicit IteratorObject(IteratorState s) : state(std::move(s)) {}
    ~IteratorObject() override {
        ValueTeardown t;
        if (auto* list = std::get_if<IterPairList>(&state)) {
            if (t.deep())
                for (auto& [key, value] : list->pairs) {
                    t.park(std::move(key));
                    t.park(std::move(value));
                }
            list->pairs.clear();
        }
    }
    IteratorState state;
};

// A method looked up on a value: the name, a private copy of the receiver
// and whether the lookup went through `this`. Immutable.
struct BoundMethodObject final : TrackedHeapObject {
    void held_parts(HeldParts& out) const override;
    void drop_held() noexcept override;
    BoundMethodObject() = default;
    BoundMethodObject(Text n, Value r, bool through)
        : name(std::move(n)), receiver(std::move(r)), through_this(through) {}
    ~BoundMethodObject() override {
        ValueTeardown t;
        if (t.deep()) t.park(std::move(receiver));
        receiver = Value();
    }
    Text name;
    Value receiver;
    bool through_this = false;
};

inline Value Value::new_array() { return array(make_ref<ArrayObject>()); }
inline Value Value::new_object() { return object(make_ref<MapObject>()); }

// `value_object_from_map`: wraps a map built by native code into a new Object.
inline Value value_object_from_map(ObjectMap map) { return Value::object(make_ref<MapObject>(std::move(map))); }

inline Value value_array_from(ValueItems&& items) { return Value::array(make_ref<ArrayObject>(std::move(items))); }
inline Value value_array_from(std::initializer_list<Value> items) {
    return Value::array(make_ref<ArrayObject>(ValueItems(items)));
}
// For lists native code built as vectors: the elements are moved in.
inline Value value_array_from(std::vector<Value> items) {
    return Value::array(make_ref<ArrayObject>(std::move(items)));
}
inline Value value_bytes_from(std::vector<std::uint8_t> bytes) {
    return Value::bytes(make_ref<BytesObject>(std::move(bytes)));
}

}  // namespace qv
