#include "net/web/web_exchange.h"

#include <unistd.h>

#include <algorithm>

#include "lang/ascii_case.h"

namespace qv {

bool web_header_name_equals(std::string_view a, std::string_view b) noexcept {
    return ascii_equals_ignoring_case(a, b);
}

bool web_header_name_valid(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

std::string web_lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool web_header_value_valid(std::string_view value) noexcept {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

const std::string* WebHeaders::find(std::string_view name) const {
    for (const auto& [n, v] : lines_)
        if (web_header_name_equals(n, name)) return &v;
    return nullptr;
}

void WebHeaders::set(std::string_view name, std::string value) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (!web_header_name_equals(it->first, name)) continue;
        it->second = std::move(value);
        lines_.erase(std::remove_if(std::next(it), lines_.end(),
                                    [&](const Line& line) { return web_header_name_equals(line.first, name); }),
                     lines_.end());
        return;
    }
    lines_.emplace_back(std::string(name), std::move(value));
}

void WebHeaders::remove(std::string_view name) {
    lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                                [&](const Line& line) { return web_header_name_equals(line.first, name); }),
                 lines_.end());
}

WebOpenFile::~WebOpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv
