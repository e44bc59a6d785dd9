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

    // Where a window lies, to give it back.
    struct Mark {
        std::uint32_t size = 0;
        std::uint32_t block = 0;
        std::uint32_t prev_block = 0;
        std::uint32_t prev_top = 0;
    };
    struct Window {
        Value* values = nullptr;
        SourceTag* tags = nullptr;
        RegisterSource* sources = nullptr;
        Mark mark;
    };

    std::vector<Block> blocks;
    std::size_t current = 0;

    // `n` registers, all Empty, with absent sources (zero tags, empty records).
    Window acquire(std::size_t n) {
        Window w;
        acquire_into(n, w.values, w.tags, w.sources, w.mark);
        return w;
    }
    // The same, written straight where a run keeps its registers and mark.
    void acquire_into(std::size_t n, Value*& values, SourceTag*& tags, RegisterSource*& sources, Mark& mark) {
        if (blocks.empty()) add_block(0, n);
        const auto prev_block = static_cast<std::uint32_t>(current);
        const auto prev_top = static_cast<std::uint32_t>(blocks[current].top);
        if (blocks[current].top + n > blocks[current].capacity) {
            std::size_t next = current + 1;
            if (next == blocks.size() || blocks[next].capacity < n) add_block(next, n);
            current = next;
        }
        Block& b = blocks[current];
        values = b.values.get() + b.top;
        tags = b.tags.get() + b.top;
        sources = b.sources.get() + b.top;
        mark.size = static_cast<std::uint32_t>(n);
        mark.block = static_cast<std::uint32_t>(current);
        mark.prev_block = prev_block;
        mark.prev_top = prev_top;
        b.top += n;
        // Free registers already hold Empty (blocks start that way and
        // release() puts it back), so a window needs no set-up.
#ifndef NDEBUG
        for (std::size_t i = 0; i < n; ++i)
            if (!values[i].is_empty() || tags[i] != 0) throw std::logic_error("register window not cleared");
#endif
    }

    // Releases what the window's registers hold and gives the window back.
    // Only the registers in `written` (all of them when null) and the
    // records the run wrote (`record_count` of `record_regs`, or all of them
    // for kRecordsOverflow) are released.
    void release(const Mark& w, Value* values, SourceTag* tags, RegisterSource* sources,
                 const std::vector<std::uint32_t>* written, std::uint8_t record_count,
                 const std::uint32_t* record_regs) {
        if (written) {
            for (std::uint32_t r : *written) {
                values[r].clear_to_empty();
                tags[r] = 0;
            }
        } else {
            for (std::size_t i = 0; i < w.size; ++i) {
                values[i].clear_to_empty();
                tags[i] = 0;
            }
        }
        // A record is only read through its register's tag, which is clear
        // now; only the chunk a record holds is to release.
        if (record_count == ExecContext::kRecordsOverflow) {
            for (std::size_t i = 0; i < w.size; ++i) sources[i].span_owner = Ref<HeapObject>();
        } else {
            for (std::uint8_t i = 0; i < record_count; ++i) sources[record_regs[i]].span_owner = Ref<HeapObject>();
        }
        blocks[w.block].top = w.block == w.prev_block ? w.prev_top : 0;
        current = w.prev_block;
        blocks[current].top = w.prev_top;
    }

private:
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
