/*
 * Turns the text of an environment variable into a byte-length ceiling and tests lengths against
 * it. The first check reads and validates the setting, then stores either the number or the error,
 * and later checks get that same answer. A bad setting thus makes checks fail at any length, even
 * zero, instead of falling back to the default. A length equal to the limit passes.
 */
#include "vm/bytes_limit.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "lang/utf8_valid.h"
#include "vm/environment_read.h"

namespace qv {
namespace {

constexpr std::string_view kLimitVariable = "QV_BYTES_LIMIT";

std::string_view trim_ascii_space(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Unsigned decimal with an optional leading "+"; none on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end test refuses trailing text: "12k" stops at the k and gives none, not 12. A second
    // sign fails too, since from_chars accepts no plus sign, and no minus sign for an unsigned
    // type.
    if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

}  // namespace

Result<std::uint64_t> bytes_limit_from_setting(const std::string* raw) {
    if (!raw) return kBytesLimitDefault;
    const std::string name(kLimitVariable);
    if (!utf8_is_valid(*raw)) return fail("failed to read " + name + ": environment variable was not valid unicode");
    auto n = parse_unsigned(trim_ascii_space(*raw));
    if (!n) return fail(name + " must be an integer, currently `" + *raw + "`");
    if (*n < 1 || *n > kBytesLimitMax)
        return fail(name + " must be between 1..=" + std::to_string(kBytesLimitMax) + ", currently " +
                    std::to_string(*n));
    return *n;
}

Result<std::uint64_t> bytes_limit_config() {
    // Read once; later changes of the environment are not seen.
    static const Result<std::uint64_t> kept = [] {
        const auto raw = environment_setting(kLimitVariable);
        return bytes_limit_from_setting(raw ? &*raw : nullptr);
    }();
    return kept;
}

Result<void> bytes_check_limit(std::uint64_t length, std::string_view name) {
    auto limit = bytes_limit_config();
    if (!limit) return fail(limit.error());
    if (length > *limit)
        return fail(std::string(name) + ": byte length " + std::to_string(length) + " exceeds QV_BYTES_LIMIT " +
                    std::to_string(*limit));
    return {};
}

}  // namespace qv
