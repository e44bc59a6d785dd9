// The frames of one Vm: a stack of values in blocks that never move, a
// stack of compact frame records beside it, and the try handlers of every
// frame on one vector. A frame is one run of a chunk: a script call from
// script code enters its frame in the running loop; a run begun by native
// code (run_chunk, a callback) starts a loop of its own, whose first frame
// is marked as its boundary.
//
// Free values of the stack always hold Empty: a frame's window needs no
// set-up, and its end puts Empty back into every register its code may
// have written (a return: those it may have written on its way there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lang/chunk.h"
#include "lang/value.h"
#include "vm/exec/code.h"
#include "vm/vm.h"

namespace qv::exec {

struct Handler {
    std::uint32_t catch_pc = 0;  // runnable (or, for the reference interpreter, compiled) instruction
    std::uint32_t slot = 0;      // the name slot the caught value goes to
};

// Frame flags.
inline constexpr std::uint8_t kFrameBoundary = 1;     // begun by native code: its end ends the loop
inline constexpr std::uint8_t kFrameConstructs = 2;   // a class's static call: `receiver` is the new instance
inline constexpr std::uint8_t kFrameOpenedBlock = 4;  // its window began a block of the value stack
inline constexpr std::uint8_t kFramePushedSource = 8; // run_chunk pushed a source frame for it
inline constexpr std::uint8_t kFrameOwnCells = 16;    // `own_cells` holds the call's cells
inline constexpr std::uint8_t kFrameHandlers = 32;    // it has pushed handlers: `handler_base` is set

struct Frame {
    const RunCode* code = nullptr;  // null: a run of the reference interpreter
    Value* base = nullptr;
    const RunInstr* ip = nullptr;   // the running instruction, as the loop last saved it
    std::uint32_t window = 0;        // a run of the reference interpreter's (else code->window)
    std::uint32_t handler_base = 0;  // the handlers below the frame's (kFrameHandlers)
    std::uint8_t flags = 0;
    // Cells: the call's own vector; Registers: the closure's captured
    // cells (or none); top level: none.
    CellVector* cells = nullptr;
    const std::string* function_name = nullptr;   // the running function's (null: none)
    const std::uint64_t* reference_pc = nullptr;  // a reference run's pc
    Value receiver;
    Ref<Chunk> shared_chunk;
    Ref<ActivationObject> activation;
    CellVector own_cells;  // a call's cells, when the frame made them
    // The records below and above this one on the stack (above: made, not
    // necessarily in use).
    Frame* below = nullptr;
    Frame* above = nullptr;

    // The index of the running instruction in the runnable code.
    std::uint32_t at() const noexcept { return static_cast<std::uint32_t>(ip - code->code.data()); }
};

class Stack {
public:
    static constexpr std::size_t kFirstBlockSlots = 512;
    static constexpr std::size_t kLargestBlockSlots = 65536;
    static constexpr std::size_t kFramesPerBlock = 256;

    Stack() = default;
    Stack(const Stack&) = delete;
    Stack(Stack&&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Makes sure a window of `n` values and one more frame can be had
    // without allocating, for an entry that may not throw once begun.
    void reserve(std::size_t n) {
        if (n > room_) ensure_block(n);
        if (!top_->above) add_frame_block();
    }
    // A window of `n` Empty values; `opened`: it began a block.
    [[gnu::always_inline]] Value* acquire(std::size_t n, bool& opened) {
        opened = n > room_;
        if (opened) [[unlikely]] open_block(n);
        Value* w = free_;
        free_ += n;
        room_ -= n;
        return w;
    }
    // Gives back the window at `base`, its values already Empty again.
    [[gnu::always_inline]] void release(Value* base, std::size_t n, bool opened) {
        free_ = base;
        room_ += n;
        if (opened) [[unlikely]] close_block();
    }

    [[gnu::always_inline]] Frame* push_frame() {
        Frame* f = top_->above;
        if (!f) [[unlikely]] f = add_frame_block();
        top_ = f;
        ++depth_;
        return f;
    }
    // The record the next push gives (made by reserve).
    Frame* next_frame() noexcept { return top_->above; }
    // Whether a window of `n` values and one more frame are at hand, and
    // then the frame of that window, its base in `window` (the entry of a
    // call that may not fail once begun).
    [[gnu::always_inline]] bool fits(std::size_t n) const noexcept { return n <= room_ && top_->above; }
    [[gnu::always_inline]] Frame* push_fitting(std::size_t n, Value*& window) noexcept {
        window = free_;
        free_ += n;
        room_ -= n;
        top_ = top_->above;
        ++depth_;
        return top_;
    }
    [[gnu::always_inline]] void pop_frame() {
        top_ = top_->below;
        --depth_;
    }
    std::size_t depth() const noexcept { return depth_; }
    Frame* top() noexcept { return depth_ ? top_ : nullptr; }
    const Frame* top() const noexcept { return depth_ ? top_ : nullptr; }
    // Every frame in use, newest first.
    template <class Visit>
    void for_each_frame(Visit&& visit) const {
        const Frame* f = top_;
        for (std::size_t d = depth_; d > 0; --d, f = f->below) visit(*f);
    }

    // Every value in use, block by block, newest first: `visit(values, count)`
    // answers false to stop.
    template <class Visit>
    void for_each_used(Visit&& visit) const {
        for (std::size_t b = std::min(current_ + 1, blocks_.size()); b-- > 0;) {
            const Block& block = blocks_[b];
            const std::size_t used =
                b == current_ ? static_cast<std::size_t>(free_ - block.values.get()) : block.top;
            if (!visit(block.values.get(), used)) return;
        }
    }

    // Ends the newest frame, `f`: its registers Empty again, its handlers
    // and what else it holds let go, its window given back.
    [[gnu::always_inline]] void end_frame(Frame& f) {
        std::size_t window = f.window;
        if (const RunCode* code = f.code) [[likely]] {
            for (const std::uint16_t r : code->written) f.base[r].clear_to_empty();
            window = code->window;
        } else {
            for (std::uint32_t r = 0; r < f.window; ++r) f.base[r].clear_to_empty();
        }
        if ((f.flags & (kFrameConstructs | kFrameOwnCells | kFrameHandlers)) || f.activation || f.shared_chunk)
            [[unlikely]] let_go(f);
        release(f.base, window, (f.flags & kFrameOpenedBlock) != 0);
        pop_frame();
    }
    // The handlers the newest frame `f` pushed and has not popped.
    [[gnu::always_inline]] bool has_handlers(const Frame& f) const noexcept {
        return (f.flags & kFrameHandlers) && handlers.size() > f.handler_base;
    }
    void push_handler(Frame& f, Handler h) {
        if (!(f.flags & kFrameHandlers)) {
            f.handler_base = static_cast<std::uint32_t>(handlers.size());
            f.flags |= kFrameHandlers;
        }
        handlers.push_back(h);
    }

    std::vector<Handler> handlers;

    // Made ready for the next Vm of this thread, when no frame is in use.
    // Every record is released once its frame has ended (end_frame), and
    // so is every value; the values are checked all the same, as a value
    // left behind would be the next run's (a register it reads before
    // writing it), which costs little beside the request. The blocks beyond
    // the first of each kind are freed: the room a deep recursion took is
    // not kept.
    [[gnu::noinline]] bool ready_for_reuse() {
        if (depth_ != 0) return false;
        handlers.clear();
        if (frame_blocks_.size() > 1) {
            frame_blocks_[0][kFramesPerBlock - 1].above = nullptr;
            frame_blocks_.resize(1);
        }
        if (blocks_.size() > 1) blocks_.resize(1);
        if (!blocks_.empty()) {
            Block& first = blocks_[0];
            for (std::size_t i = 0; i < first.capacity; ++i)
                if (!first.values[i].is_empty()) [[unlikely]] first.values[i].clear_to_empty();
            first.top = 0;
        }
        current_ = 0;
        free_ = nullptr;
        room_ = 0;
        return true;
    }

private:
    [[gnu::noinline]] void let_go(Frame& f) {
        if (has_handlers(f)) handlers.resize(f.handler_base);
        f.shared_chunk = Ref<Chunk>();
        f.activation = Ref<ActivationObject>();
        f.receiver = Value();
        f.own_cells.clear();
        f.reference_pc = nullptr;
    }

    struct Block {
        std::unique_ptr<Value[]> values;
        std::size_t capacity = 0;
        std::size_t top = 0;  // a block below the current one: where its windows end
    };

    [[gnu::noinline]] void ensure_block(std::size_t n) {
        const std::size_t next = free_ ? current_ + 1 : 0;
        if (next == blocks_.size() || blocks_[next].capacity < n) add_block(next, n);
    }
    [[gnu::noinline]] void open_block(std::size_t n) {
        std::size_t next = 0;
        if (free_) {
            blocks_[current_].top = static_cast<std::size_t>(free_ - blocks_[current_].values.get());
            next = current_ + 1;
        }
        if (next == blocks_.size() || blocks_[next].capacity < n) add_block(next, n);
        current_ = next;
        free_ = blocks_[current_].values.get();
        room_ = blocks_[current_].capacity;
    }
    [[gnu::noinline]] void close_block() {
        if (current_ == 0) return;
        --current_;
        Block& b = blocks_[current_];
        free_ = b.values.get() + b.top;
        room_ = b.capacity - b.top;
    }
    void add_block(std::size_t at, std::size_t n) {
        Block b;
        std::size_t size = kFirstBlockSlots << (at < 7 ? at : 7);
        if (size > kLargestBlockSlots) size = kLargestBlockSlots;
        b.capacity = n > size ? n : size;
        b.values = std::make_unique<Value[]>(b.capacity);
        for (std::size_t i = 0; i < b.capacity; ++i) b.values[i] = Value::empty();
        if (at == blocks_.size()) blocks_.push_back(std::move(b));
        else blocks_[at] = std::move(b);
    }
    // A block of records linked above the last one made; its first.
    [[gnu::noinline]] Frame* add_frame_block() {
        auto block = std::make_unique<Frame[]>(kFramesPerBlock);
        Frame* last = top_;
        while (last->above) last = last->above;
        for (std::size_t i = 0; i < kFramesPerBlock; ++i) {
            block[i].below = i ? &block[i - 1] : last;
            block[i].above = i + 1 < kFramesPerBlock ? &block[i + 1] : nullptr;
        }
        last->above = &block[0];
        frame_blocks_.push_back(std::move(block));
        return last->above;
    }

    std::vector<Block> blocks_;
    std::size_t current_ = 0;
    Value* free_ = nullptr;
    std::size_t room_ = 0;
    std::vector<std::unique_ptr<Frame[]>> frame_blocks_;
    // Below the first record: never in use, so that every record has one below.
    Frame bottom_;
    Frame* top_ = &bottom_;
    std::size_t depth_ = 0;
};

}  // namespace qv::exec
