// Runs one test of this binary in a child process with its own environment,
// for the services that read their settings once per process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "entry_child_process.h"

namespace qv::test {

inline constexpr const char* kChildMarker = "QV_TEST_RUNTIME_CHILD";

// In the child, true; in the test run itself the case is skipped.
inline bool in_runtime_child() { return std::getenv(kChildMarker) != nullptr; }

// Runs `test` ("Suite.Case") of this binary with `env` set; the child's output.
inline ChildOutput run_test_in_child(const std::string& test,
                                     std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    ChildOptions options;
    options.env = std::move(env);
    options.env.emplace_back(kChildMarker, "1");
    return run_child("/proc/self/exe", {"--gtest_filter=" + test}, options);
}

// Runs `test` in a child and expects it to pass there.
inline void expect_child_passes(const std::string& test,
                                std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    const ChildOutput child = run_test_in_child(test, std::move(env));
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

}  // namespace qv::test
