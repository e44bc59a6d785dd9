// Running out of memory while parsing or compiling gives the front end's own
// error, never an escaped std::bad_alloc. The test reruns itself in a child
// whose sanitizer allocator refuses any single allocation over a few MiB.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lang/compiler.h"
#include "lang/parser.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace qv {
namespace {

constexpr const char* kChildVariable = "QV_FRONT_END_MEMORY_CHILD";

// One line: what parsing and compiling `source` answered.
std::string front_end_outcome(const std::string& source) {
    Parser parser(SourceName("big.qv"), source);
    auto program = parser.parse_program();
    if (!program) return "syntax: " + program.error().message + " at " + std::to_string(program.error().line);
    auto chunk = compile_program(Compiler::for_path_str("big.qv", "."), *program);
    if (!chunk) return "compile: " + chunk.error().message + " in " + chunk.error().file;
    return "compiled";
}

// An array literal whose item list alone outgrows the child's allocation cap.
std::string long_array_literal() {
    std::string s = "let a = [";
    for (int i = 0; i < 100000; ++i) s += std::to_string(i) + ",";
    return s + "]\n";
}

// One operator chain: small nodes, but a long instruction list.
std::string long_operator_chain() {
    std::string s = "let x = a";
    for (int i = 0; i < 200000; ++i) s += "+a";
    return s + "\n";
}

void run_child_cases() {
    std::printf("%s\n", front_end_outcome(long_array_literal()).c_str());
    std::printf("%s\n", front_end_outcome(long_operator_chain()).c_str());
    std::fflush(stdout);
}

TEST(FrontEndMemory, RunningOutOfMemoryIsAnErrorReport) {
    if (std::getenv(kChildVariable)) {
        run_child_cases();
        std::_Exit(0);
    }
#ifndef QV_SANITIZED_ALLOCATOR
    GTEST_SKIP() << "needs the sanitizer allocator to cap allocations";
#else
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::setenv(kChildVariable, "1", 1);
        const char* options = "allocator_may_return_null=1:max_allocation_size_mb=4:detect_leaks=0";
        ::setenv("ASAN_OPTIONS", options, 1);
        ::setenv("TSAN_OPTIONS", options, 1);
        const char* filter = "--gtest_filter=FrontEndMemory.RunningOutOfMemoryIsAnErrorReport";
        ::execl("/proc/self/exe", "/proc/self/exe", filter, static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << ", output:\n" << text;
    EXPECT_NE(text.find("syntax: out of memory while parsing the source at 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("compile: out of memory while compiling the source in big.qv\n"), std::string::npos) << text;
#endif
}

}  // namespace
}  // namespace qv
