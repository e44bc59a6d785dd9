// Texts that grow by appends into shared blocks, and their character counts.
#include <algorithm>
#include <array>
#include <new>

#include "lang/text_utf8.h"
#include "lang/single_byte_text.h"
#include "lang/value.h"

namespace qv {

// The bytes of texts built by appends. Every text over it reads a prefix;
// the bytes past `used` are written once, by the append that takes them.
struct StringObject::Block {
    std::size_t refs;      // texts reading from it
    std::size_t capacity;  // bytes it holds
    std::size_t used;      // bytes written
    char bytes[1];

    static Block* make(std::size_t capacity) {
        void* mem = ::operator new(sizeof(Block) + capacity);
        return new (mem) Block{0, capacity, 0, {}};
    }
};

namespace {

// Appends that make a text at least this long start a growable block; a
// shorter one is copied whole, as cheap as keeping a block.
constexpr std::size_t kGrowFrom = 64;

}  // namespace

StringObject::~StringObject() {
    if (block_ && --block_->refs == 0) ::operator delete(block_);
}

Ref<StringObject> StringObject::append(const StringObject& a, const StringObject& b) {
    const std::size_t size = a.size_ + b.size_;
    Ref<StringObject> out;
    Block* block = a.block_;
    const bool in_place = block && a.size_ == block->used && size <= block->capacity;
    if (!in_place && !block && size < kGrowFrom) {
        out = concat(a.view(), b.view());
    } else {
        if (!in_place) {
            // Double the room, so that a run of appends copies each byte a
            // bounded number of times.
            block = Block::make(std::max(size * 2, 2 * kGrowFrom));
            std::memcpy(block->bytes, a.data_, a.size_);
            block->used = a.size_;
        }
        // b may lie in this block too, always below `used`.
        std::memcpy(block->bytes + block->used, b.data_, b.size_);
        block->used = size;
        ++block->refs;
        void* mem = ::operator new(sizeof(StringObject));
        out = Ref<StringObject>(new (mem) StringObject(size, block->bytes, block));
    }
    // Counts add up unless a character would span the seam.
    if (a.chars_ != kUncounted && utf8_ends_whole(a.view())) {
        const std::size_t chars = std::size_t{a.chars_} + b.char_count();
        if (chars < kUncounted) out->chars_ = static_cast<std::uint32_t>(chars);
    }
    return out;
}

std::size_t StringObject::char_count() const noexcept {
    if (chars_ != kUncounted) return chars_;
    const std::size_t chars = utf8_char_count(view());
    if (chars < kUncounted) chars_ = static_cast<std::uint32_t>(chars);
    return chars;
}

Text single_byte_text(unsigned char c) {
    // Values never cross threads, so each thread keeps its own texts.
    thread_local std::array<Text, 128> texts;
    Text& t = texts[c & 0x7F];
    if (!t) t = StringObject::make(std::string_view(reinterpret_cast<const char*>(&c), 1));
    return t;
}

}  // namespace qv
