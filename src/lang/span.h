// Source positions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// The display path of a source file (or a pseudo name like "<template>").
// Shared and immutable so that every token, node and instruction of one file
// can carry it without copying the text; safe to copy across threads. One
// pointer wide, as every syntax node and instruction position holds one.
class SourceName {
public:
    SourceName() = default;
    SourceName(std::string name) : block_(new Block{{1}, std::move(name)}) {}
    SourceName(std::string_view name) : SourceName(std::string(name)) {}
    SourceName(const char* name) : SourceName(std::string(name)) {}
    SourceName(const SourceName& o) noexcept : block_(o.block_) { retain(); }
    SourceName(SourceName&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    SourceName& operator=(const SourceName& o) noexcept {
        SourceName copy(o);
        std::swap(block_, copy.block_);
        return *this;
    }
    SourceName& operator=(SourceName&& o) noexcept {
        SourceName taken(std::move(o));
        std::swap(block_, taken.block_);
        return *this;
    }
    ~SourceName() { release(); }

    const std::string& str() const noexcept {
        static const std::string kEmpty;
        return block_ ? block_->name : kEmpty;
    }
    std::string_view view() const noexcept { return str(); }
    operator const std::string&() const noexcept { return str(); }
    bool empty() const noexcept { return str().empty(); }
    std::size_t size() const noexcept { return str().size(); }
    const char* c_str() const noexcept { return str().c_str(); }

    friend bool operator==(const SourceName& a, const SourceName& b) noexcept {
        return a.block_ == b.block_ || a.str() == b.str();
    }

private:
    struct Block {
        std::atomic<std::size_t> refs;
        const std::string name;
    };
    void retain() const noexcept {
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    }

    Block* block_ = nullptr;
};

struct Span {
    SourceName file;
    std::uint64_t line = 0;    // 1-based
    std::uint64_t column = 0;  // 1-based, as the lexer counts

    friend bool operator==(const Span& a, const Span& b) noexcept {
        return a.line == b.line && a.column == b.column && a.file == b.file;
    }
};

}  // namespace qv
