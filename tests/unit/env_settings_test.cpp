// The readers that turn one environment variable into one number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/env_settings.h"

namespace qv {
namespace {

// Sets (or removes) a variable for the scope of one case.
class ScopedEnv {
public:
    // setenv copies the value, but name_ keeps the caller's pointer, so the name must outlive this
    // object. The string literals used here do. An empty string still sets the variable, which the
    // readers treat differently from an unset one.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Leaves the variable unset instead of putting back an earlier value, so whatever the
    // environment held before the test is gone afterwards.
    ~ScopedEnv() { ::unsetenv(name_); }
    // A copy would unset the variable when it was destroyed, while the first object still relied
    // on it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// The reader's answer as one text: the number, or the error.
template <class R>
std::string shown(const R& result) {
    return result ? std::to_string(result.value()) : "error: " + result.error();
}

// The expected error texts below spell this name out again, so a change here has to be made there
// too.
constexpr const char* kVar = "QV_TEST_SETTING";

// White space is dropped at the two ends but not inside, so "  512 " reads as 512 and "5 12" is no
// number. One plus sign is allowed. Signs alone, a minus, hexadecimal, fractions and units give
// nullopt, as does a value one above UINT64_MAX.
TEST(EnvSettings, NumbersAreTrimmedDecimalsWithAnOptionalPlus) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> number;
    };
    // The EM SPACE literal is split before the 7 because a hexadecimal escape takes in every
    // hexadecimal digit after it: unsplit, the 7 would become part of the escape.
    const Case cases[] = {
        {"512", 512},
        {"  512 \t", 512},
        {"+512", 512},
        {"\xE2\x80\x83" "7\xE3\x80\x80", 7},  // EM SPACE and IDEOGRAPHIC SPACE are white space
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // above 2^64-1
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"512 KB", std::nullopt},
        {"5 12", std::nullopt},
        {"0x200", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"+", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_setting_number(c.text), c.number) << "'" << c.text << "'";
}

// Runs four readers over the same value to show where their bounds differ. "0" fails the count,
// the millis and the 2 to 10 range, yet is a valid nonnegative number. "8193" is too large for the
// count alone among the first two. Text that is no number gives the same message as a number out
// of bounds.
TEST(EnvSettings, ErrorReportingReaders) {
    struct Case {
        std::optional<std::string> value;  // none: unset
        std::string count;                 // env_read_count(default 256, max 8192)
        std::string millis;                // env_read_millis(default 30000)
        std::string range;                 // env_int_in_range(default 5, 2 to 10)
        std::string nonnegative;           // env_read_nonnegative(default 9)
    };
    // Left open at the end: a case appends its own bounds, such as "2 and 10".
    const std::string between = "error: QV_TEST_SETTING must be an integer between ";
    const std::string no_less = "error: QV_TEST_SETTING must be an integer no less than 1";
    const std::string not_below = "error: QV_TEST_SETTING must be an integer not less than 0";
    const Case cases[] = {
        // Unset gives the default unchecked, even when it lies outside the bounds.
        {std::nullopt, "256", "30000", "5", "9"},
        {" 512 ", "512", "512", between + "2 and 10", "512"},
        {"+8192", "8192", "8192", between + "2 and 10", "8192"},
        {"8193", between + "1 and 8192", "8193", between + "2 and 10", "8193"},
        {"1", "1", "1", between + "2 and 10", "1"},
        {"0", between + "1 and 8192", no_less, between + "2 and 10", "0"},
        {"2", "2", "2", "2", "2"},
        {"10", "10", "10", "10", "10"},
        {"", between + "1 and 8192", no_less, between + "2 and 10", not_below},
        {"512 KB", between + "1 and 8192", no_less, between + "2 and 10", not_below},
        {"-1", between + "1 and 8192", no_less, between + "2 and 10", not_below},
        {"99999999999999999999", between + "1 and 8192", no_less, between + "2 and 10", not_below},
        // Not valid UTF-8: read as unset.
        {"\xFF", "256", "30000", "5", "9"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the variable is set before the four reads and removed
        // before the next case starts.
        ScopedEnv env(kVar, c.value);
        const std::string label = c.value ? "'" + *c.value + "'" : "unset";
        EXPECT_EQ(shown(env_read_count(kVar, 256, 8192)), c.count) << label;
        EXPECT_EQ(shown(env_read_millis(kVar, 30000)), c.millis) << label;
        EXPECT_EQ(shown(env_int_in_range(kVar, 5, 2, 10)), c.range) << label;
        EXPECT_EQ(shown(env_read_nonnegative(kVar, 9)), c.nonnegative) << label;
    }
}

// These readers report no error. Zero and unreadable text give the default, and a number above the
// cap gives the cap: "100000" becomes 4096 for the task queue. "18446744073709551616" does not fit
// 64 bits, so it counts as unreadable and yields 256, not 4096.
TEST(EnvSettings, CappedReadersFallBackToTheirDefaults) {
    struct Case {
        const char* name;
        std::uint64_t (*reader)();
        std::optional<std::string> value;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"QV_TASK_QUEUE", task_queue_limit, std::nullopt, 256},
        {"QV_TASK_QUEUE", task_queue_limit, "100000", 4096},
        {"QV_TASK_QUEUE", task_queue_limit, "0", 256},
        {"QV_TASK_QUEUE", task_queue_limit, "abc", 256},
        {"QV_TASK_QUEUE", task_queue_limit, "", 256},
        {"QV_TASK_QUEUE", task_queue_limit, "1", 1},
        {"QV_TASK_QUEUE", task_queue_limit, "18446744073709551616", 256},
        {"QV_TIMER_EVENT_QUEUE", timer_event_queue_limit, std::nullopt, 1024},
        {"QV_TIMER_EVENT_QUEUE", timer_event_queue_limit, "9000", 8192},
        {"QV_TIMER_EVENT_QUEUE", timer_event_queue_limit, " 3 ", 3},
        {"QV_TIMER_LIMIT", timer_limit, std::nullopt, 4096},
        {"QV_TIMER_LIMIT", timer_limit, "70000", 65536},
        {"QV_TIMER_LIMIT", timer_limit, "-5", 4096},
    };
    for (const Case& c : cases) {
        // The same reader is called again under a new value, so a reader that kept its first
        // answer would fail from the second row on.
        ScopedEnv env(c.name, c.value);
        EXPECT_EQ(c.reader(), c.expected) << c.name << "=" << c.value.value_or("(unset)");
    }
}

TEST(EnvSettings, TaskWorkersCanOnlyLowerTheProcessorCount) {
    const std::uint64_t processors = processor_count();
    // Worked out from the machine running the test, so no fixed count is assumed: 8 processors
    // give 8, and 64 give 32. A setting of "100" cannot raise it, and "2" still yields 1 on a
    // single processor.
    const std::uint64_t fallback = std::min<std::uint64_t>(processors, 32);
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, fallback},
        {"0", fallback},
        {"x", fallback},
        {"100", fallback},
        {"1", 1},
        {"2", std::min<std::uint64_t>(2, processors)},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv env("QV_TASK_WORKERS", value);
        EXPECT_EQ(task_worker_count(), expected) << value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace qv
