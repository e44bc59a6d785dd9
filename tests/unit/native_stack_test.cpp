// Threads made to run scripts get their large stack whatever the process
// default, and value walks on a thread with a small stack fail with an error
// instead of overflowing it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "lang/value.h"
#include "lang/value_pretty_json.h"
#include "lang/value_report.h"
#include "platform/large_stack_thread.h"
#include "platform/native_stack.h"

namespace qv {
namespace {

Value nested_arrays(std::size_t depth) {
    Value v = value_array_from({});
    for (std::size_t i = 1; i < depth; ++i) v = value_array_from({v});
    return v;
}

TEST(NativeStack, ScriptThreadsHaveTheirOwnLargeStack) {
    std::size_t joined_size = 0;
    ASSERT_TRUE(run_on_thread_with_stack(kScriptStackBytes, [&] { joined_size = thread_stack().size; }));
    EXPECT_GE(joined_size, kScriptStackBytes);

    auto detached_size = std::make_shared<std::atomic<std::size_t>>(0);
    ASSERT_TRUE(start_detached_thread(kScriptStackBytes, [detached_size] { *detached_size = thread_stack().size; }));
    for (int i = 0; i < 2000 && detached_size->load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(detached_size->load(), kScriptStackBytes);
}

TEST(NativeStack, EscapingExceptionReachesTheCaller) {
    EXPECT_THROW(run_on_thread_with_stack(kScriptStackBytes, [] { throw std::bad_alloc(); }), std::bad_alloc);
}

TEST(NativeStack, WalksOnASmallStackStopWithAnError) {
    const Value deep = nested_arrays(kMaxValueDepth);
    const std::string message = "value nesting exceeds the native stack of this thread";
    auto expect_refused = [&](const char* what, auto walk) {
        try {
            walk();
            ADD_FAILURE() << what << ": expected a depth error";
        } catch (const ValueDepthError& e) {
            EXPECT_EQ(e.what(), message) << what;
        }
    };
    ASSERT_TRUE(run_on_thread_with_stack(std::size_t{256} << 10, [&] {
        expect_refused("display", [&] { (void)value_to_string(deep); });
        expect_refused("json", [&] { (void)value_to_json(deep); });
        expect_refused("pretty json", [&] { (void)value_to_pretty_json(deep); });
        expect_refused("deep copy", [&] { (void)value_deep_copy(deep); });
        expect_refused("report", [&] { (void)value_report_text(deep); });
        // A shallow value is walked as anywhere.
        EXPECT_EQ(value_to_json(nested_arrays(3)), "[[[]]]");
    }));
}

}  // namespace
}  // namespace qv
