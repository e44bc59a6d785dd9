// Texts that grow by appends into shared blocks, and their character counts.
#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <vector>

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

// Where every kStride-th character of a text starts.
struct StringObject::CharIndex {
    static constexpr std::size_t kStride = 64;
    Block* block;                     // the text's block, kept here in its place
    std::vector<std::size_t> starts;  // starts[k]: the offset of character k * kStride
};

namespace {

// Appends that make a text at least this long start a growable block; a
// shorter one is copied whole, as cheap as keeping a block.
constexpr std::size_t kGrowFrom = 64;

// Shorter texts are walked: cheaper than an index.
constexpr std::size_t kIndexFrom = 256;

std::size_t walk_chars(std::string_view text, std::size_t offset, std::size_t chars) noexcept {
    for (; chars && offset < text.size(); --chars) offset += utf8_char_length(text, offset);
    return offset;
}

}  // namespace

StringObject::~StringObject() {
    Block* b = block();
    if (has_char_index()) delete reinterpret_cast<CharIndex*>(block_ & ~kIndexTag);
    if (b && --b->refs == 0) ::operator delete(b);
}

StringObject::Block* StringObject::block() const noexcept {
    if (has_char_index()) return reinterpret_cast<const CharIndex*>(block_ & ~kIndexTag)->block;
    return reinterpret_cast<Block*>(block_);
}

const StringObject::CharIndex* StringObject::char_index() const noexcept {
    if (has_char_index()) return reinterpret_cast<const CharIndex*>(block_ & ~kIndexTag);
    try {
        auto index = std::make_unique<CharIndex>();
        index->block = reinterpret_cast<Block*>(block_);
        const std::string_view text = view();
        index->starts.reserve(char_count() / CharIndex::kStride + 1);
        std::size_t chars = 0;
        for (std::size_t offset = 0; offset < text.size(); offset += utf8_char_length(text, offset), ++chars)
            if (chars % CharIndex::kStride == 0) index->starts.push_back(offset);
        block_ = reinterpret_cast<std::uintptr_t>(index.release()) | kIndexTag;
        return reinterpret_cast<const CharIndex*>(block_ & ~kIndexTag);
    } catch (const std::bad_alloc&) {
        return nullptr;  // no room: the text is walked instead
    }
}

std::size_t StringObject::char_offset(std::size_t index) const noexcept {
    if (chars_are_bytes()) return std::min(index, size_);
    if (size_ < kIndexFrom) return walk_chars(view(), 0, index);
    const CharIndex* chars = char_index();
    if (!chars) return walk_chars(view(), 0, index);
    const std::size_t k = index / CharIndex::kStride;
    if (k >= chars->starts.size()) return size_;
    return walk_chars(view(), chars->starts[k], index % CharIndex::kStride);
}

Ref<StringObject> StringObject::append(const StringObject& a, const StringObject& b) {
    const std::size_t size = a.size_ + b.size_;
    Ref<StringObject> out;
    Block* block = a.block();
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
