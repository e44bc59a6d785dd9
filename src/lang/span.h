// Source positions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The display path of a source file (or a pseudo name like "<template>").
// Shared and immutable so that every token, node and instruction of one file
// can carry it without copying the text; safe to copy across threads.
class SourceName {
public:
    SourceName() = default;
    SourceName(std::string name) : name_(std::make_shared<const std::string>(std::move(name))) {}
    SourceName(std::string_view name) : SourceName(std::string(name)) {}
    SourceName(const char* name) : SourceName(std::string(name)) {}

    const std::string& str() const noexcept {
        static const std::string kEmpty;
        return name_ ? *name_ : kEmpty;
    }
    std::string_view view() const noexcept { return str(); }
    operator const std::string&() const noexcept { return str(); }
    bool empty() const noexcept { return str().empty(); }
    std::size_t size() const noexcept { return str().size(); }
    const char* c_str() const noexcept { return str().c_str(); }

    friend bool operator==(const SourceName& a, const SourceName& b) noexcept {
        return a.name_ == b.name_ || a.str() == b.str();
    }

private:
    std::shared_ptr<const std::string> name_;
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
