// Threads that run scripts. Script calls and value walks nest on the native
// stack, so such threads get a stack of their own size instead of the
// process default (which follows `ulimit -s` and may be small).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// Large enough for the deepest allowed script nesting even in sanitizer
// builds. The memory is only reserved; pages are touched on use.
inline constexpr std::size_t kScriptStackBytes = std::size_t{1} << 30;

// Starts `work` on a detached thread with a stack of `stack_bytes`; false
// (and `work` not run) when no such thread can be made.
bool start_detached_thread(std::size_t stack_bytes, std::function<void()> work);

// Runs `work` on a thread with a stack of `stack_bytes` and waits for it;
// false (and `work` not run) when no such thread can be made. An exception
// that escapes `work` is thrown again on the calling thread.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// A thread with a stack of its own size that its owner joins. `work` runs
// with the thread named `name` (cut to what the system keeps); an exception
// escaping it ends only the work.
class JoinableThread {
public:
    JoinableThread() = default;
    JoinableThread(JoinableThread&& other) noexcept;
    JoinableThread& operator=(JoinableThread&& other) noexcept;
    JoinableThread(const JoinableThread&) = delete;
    JoinableThread& operator=(const JoinableThread&) = delete;
    // A thread still running is detached.
    ~JoinableThread();

    // 0 when started, else the system's error number (and `work` not run).
    int start(std::size_t stack_bytes, std::string_view name, std::function<void()> work);
    bool joinable() const noexcept { return started_; }
    // True when called on this thread itself.
    bool is_current() const noexcept;
    void join();
    void detach();

private:
    unsigned long thread_ = 0;  // pthread_t
    bool started_ = false;
};

}  // namespace qv
