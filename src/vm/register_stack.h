// Register windows of the nested runs and frames of one Vm's dispatch loop.
//
// Runs nest strictly, so their registers come from a stack of large blocks:
// a run takes a window on entry and gives it back on exit, and no run
// allocates unless it needs more than the block in use has left. Windows
// never move, so pointers into them stay valid while deeper runs come and go.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "vm/vm.h"

namespace qv {

struct Vm::RegisterStack {
    // The first block is small (template tags make short-lived Vms); later
    // ones double up to the largest size.
    static constexpr std::size_t kFirstBlockSlots = 512;
    static constexpr std::size_t kLargestBlockSlots = 65536;

    struct Block {
        std::unique_ptr<Value[]> values;
        std::unique_ptr<SourceTag[]> tags;
        std::unique_ptr<RegisterSource[]> sources;
        std::size_t capacity = 0;
        std::size_t top = 0;
    };

    // Where a window lies, to give it back: its size, and whether it began
    // a block of its own (the run before it then goes on in the block below).
    struct Mark {
        std::uint32_t size = 0;
        bool opened_block = false;
    };
    struct Window {
        Value* values = nullptr;
        SourceTag* tags = nullptr;
        RegisterSource* sources = nullptr;
        Mark mark;
    };

    std::vector<Block> blocks;
    std::size_t current = 0;
    // The first free register of the current block and how many follow it;
    // a block below the current one keeps where its windows end in `top`.
    Value* free_values = nullptr;
    SourceTag* free_tags = nullptr;
    RegisterSource* free_sources = nullptr;
    std::size_t room = 0;

    // The registers in use in block `b` (at most the current one).
    std::size_t in_use(std::size_t b) const {
        return b == current ? static_cast<std::size_t>(free_values - blocks[b].values.get()) : blocks[b].top;
    }

    // `n` registers, all Empty, with absent sources (zero tags, empty records).
    Window acquire(std::size_t n) {
        Window w;
        acquire_into(n, w.values, w.tags, w.sources, w.mark);
        return w;
    }
    // The same, written straight where a run keeps its registers and mark.
    [[gnu::always_inline]] void acquire_into(std::size_t n, Value*& values, SourceTag*& tags,
                                             RegisterSource*& sources, Mark& mark) {
        mark.size = static_cast<std::uint32_t>(n);
        mark.opened_block = n > room;
        if (mark.opened_block) [[unlikely]] open_block(n);
        values = free_values;
        tags = free_tags;
        sources = free_sources;
        free_values += n;
        free_tags += n;
        free_sources += n;
        room -= n;
        // Free registers already hold Empty (blocks start that way and
        // release() puts it back), so a window needs no set-up.
#ifndef NDEBUG
        for (std::size_t i = 0; i < n; ++i)
            if (!values[i].is_empty() || tags[i] != 0) throw std::logic_error("register window not cleared");
#endif
    }

    // Makes sure that taking `n` registers next allocates nothing (the
    // block it would open exists), for a caller that may not throw once
    // this has returned.
    void reserve(std::size_t n) {
        if (n <= room || blocks.empty()) return;  // none yet: the first window opens the first block
        const std::size_t next = current + 1;
        if (next == blocks.size() || blocks[next].capacity < n) add_block(next, n);
    }

    // Releases what the window's registers hold and gives the window back.
    // Only the registers in `written` (all of them when null) and the
    // records the run wrote (`record_count` of `record_regs`, or all of them
    // for kRecordsOverflow) are released. Windows are given back in the
    // reverse order of their taking.
    [[gnu::always_inline]] void release(const Mark& w, Value* values, SourceTag* tags, RegisterSource* sources,
                                        const std::vector<std::uint32_t>* written, std::uint8_t record_count,
                                        const std::uint32_t* record_regs) {
        // A record is only read through its register's tag, which is
        // cleared below; only the chunk a record holds is to release. First,
        // so that nothing of the records is kept across the registers'
        // releases.
        if (record_count != 0) [[unlikely]] release_records(w, sources, record_count, record_regs);
        if (written) [[likely]] {
            // The lists run from one register to a few dozen. The first
            // sixteen are cleared by straight code, which keeps the loop's
            // state where it is unless a release frees its object; a loop
            // would keep it elsewhere for its whole run.
            const std::uint32_t* r = written->data();
            const std::uint32_t* const end = r + written->size();
#pragma GCC unroll 16
            for (int k = 0; k < 16 && r != end; ++k, ++r) clear_register(values[*r], tags[*r]);
            for (; r != end; ++r) clear_register(values[*r], tags[*r]);
        } else {
            for (std::size_t i = 0; i < w.size; ++i) clear_register(values[i], tags[i]);
        }
        free_values = values;
        free_tags = tags;
        free_sources = sources;
        room += w.size;
        if (w.opened_block) [[unlikely]] close_block();
    }

private:
    // A register made Empty again, with no source.
    // The tag first: its store then takes the register's number straight,
    // without an address kept across the value's release.
    [[gnu::always_inline]] static void clear_register(Value& v, SourceTag& tag) noexcept {
        tag = 0;
        v.clear_to_empty();
    }
    [[gnu::noinline]] static void release_records(const Mark& w, RegisterSource* sources, std::uint8_t record_count,
                                                  const std::uint32_t* record_regs) {
        if (record_count == ExecContext::kRecordsOverflow) {
            for (std::size_t i = 0; i < w.size; ++i) sources[i].span_owner = Ref<HeapObject>();
        } else {
            for (std::uint8_t i = 0; i < record_count; ++i) sources[record_regs[i]].span_owner = Ref<HeapObject>();
        }
    }
    // A window of `n` that does not fit where the current block has room
    // goes to the start of the next block (made when missing or too small).
    [[gnu::noinline]] void open_block(std::size_t n) {
        std::size_t next = current + 1;
        if (blocks.empty()) {
            next = 0;
        } else {
            blocks[current].top = in_use(current);
        }
        if (next == blocks.size() || blocks[next].capacity < n) add_block(next, n);
        current = next;
        seat_free(blocks[current], 0);
    }
    // Back to the block below, once the window that opened the current one
    // is given back.
    [[gnu::noinline]] void close_block() {
        if (current == 0) return;  // the first window of all
        --current;
        seat_free(blocks[current], blocks[current].top);
    }
    void seat_free(Block& b, std::size_t top) {
        free_values = b.values.get() + top;
        free_tags = b.tags.get() + top;
        free_sources = b.sources.get() + top;
        room = b.capacity - top;
    }
    void add_block(std::size_t at, std::size_t n) {
        Block b;
        std::size_t size = kFirstBlockSlots << (at < 7 ? at : 7);
        if (size > kLargestBlockSlots) size = kLargestBlockSlots;
        b.capacity = n > size ? n : size;
        b.values = std::make_unique<Value[]>(b.capacity);
        for (std::size_t i = 0; i < b.capacity; ++i) b.values[i] = Value::empty();
        b.tags = std::make_unique<SourceTag[]>(b.capacity);  // zeroed
        b.sources = std::make_unique<RegisterSource[]>(b.capacity);
        if (at == blocks.size()) blocks.push_back(std::move(b));
        else blocks[at] = std::move(b);
    }
};

}  // namespace qv
