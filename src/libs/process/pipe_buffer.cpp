/*
 * Carries a child's output from a pipe to the script through a mutex-guarded PipeBuffer.
 * pipe_reader_start launches a detached thread that reads the descriptor and hands each text to
 * pipe_buffer_push_owned; pipe_read_chunk takes text from the other end and sleeps on `changed`
 * while there is none. End of stream and failures are recorded under the same lock by
 * pipe_buffer_close and pipe_buffer_fail, which then wake the waiters. Texts given to
 * pipe_buffer_recycle return to the reader through `spare`.
 */
#include "libs/process/pipe_buffer.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "lang/utf8_valid.h"
#include "lang/value.h"
#include "platform/child_process.h"
#include "platform/os_error.h"
#include "platform/thread_name.h"

namespace qv {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMostSpare = 4;

// The test subtracts from kMax because a + b itself would wrap: with b = 10 and a = kMax - 3, 10 >
// 3 gives kMax.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept { return b > kMax - a ? kMax : a + b; }

// Takes up to `most` bytes from the front of the queue; a whole first chunk
// that fits is moved out, not copied.
std::string take_front(PipeBuffer& buffer, std::uint64_t most) {
    std::string out;
    // The caller holds the mutex and has checked that `queued` is not 0, so front() exists. With
    // "abcdef" and "gh" queued and `most` 4, the first call copies "abcd" and leaves front_taken
    // at 4; the second cannot move the half-taken front, so it copies "ef", pops it and goes on to
    // "gh", giving "efgh".
    if (buffer.front_taken == 0 && buffer.queue.front().size() <= most) {
        out = std::move(buffer.queue.front());
        buffer.queue.pop_front();
    }
    while (!buffer.queue.empty() && out.size() < most) {
        std::string& front = buffer.queue.front();
        const std::size_t left = front.size() - buffer.front_taken;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(most - out.size(), left));
        out.append(front, buffer.front_taken, want);
        buffer.front_taken += want;
        if (buffer.front_taken == front.size()) {
            buffer.queue.pop_front();
            buffer.front_taken = 0;
        }
    }
    // Keeps `queued` equal to the bytes still to be taken, which is what the limit is measured
    // against.
    buffer.queued -= out.size();
    return out;
}

std::string decoded(std::string bytes) {
    if (utf8_is_valid(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

}  // namespace

std::string_view pipe_stream_name(PipeStream stream) noexcept {
    return stream == PipeStream::Stdout ? "stdout" : "stderr";
}

void pipe_buffer_push(PipeBuffer& buffer, PipeStream stream, std::string_view bytes, std::uint64_t limit) {
    pipe_buffer_push_owned(buffer, stream, std::string(bytes), limit);
}

void pipe_buffer_push_owned(PipeBuffer& buffer, PipeStream stream, std::string&& bytes, std::uint64_t limit) {
    {
        std::lock_guard lock(buffer.mutex);
        // Once an error stands, bytes are dropped and not counted either, while the reader goes on
        // emptying the pipe.
        if (buffer.poisoned || buffer.error) return;
        buffer.total_read = add_saturating(buffer.total_read, bytes.size());
        // The limit bounds unread bytes, not the total. With a limit of 10 and 6 queued, 4 more
        // fit exactly; 5 more would make 11, so the whole text is dropped and the error recorded.
        if (add_saturating(buffer.queued, bytes.size()) <= limit) {
            // Taken before the move, after which `bytes` no longer tells its size.
            const std::size_t size = bytes.size();
            try {
                buffer.queue.push_back(std::move(bytes));
            } catch (...) {
                buffer.poisoned = true;
                throw;
            }
            buffer.queued += size;
        } else {
            buffer.overflow = true;
            buffer.error = "process " + std::string(pipe_stream_name(stream)) +
                           " unread output exceeds the QV_PROCESS_PIPE_LIMIT limit of " + std::to_string(limit) +
                           " bytes";
        }
    }
    // Notified after the lock is released, so a woken reader does not at once block on the mutex.
    buffer.changed.notify_all();
}

void pipe_buffer_recycle(PipeBuffer& buffer, std::string&& text) noexcept {
    std::lock_guard lock(buffer.mutex);
    if (buffer.poisoned || buffer.spare.size() >= kMostSpare) return;
    try {
        buffer.spare.push_back(std::move(text));
    } catch (...) {
        // Not kept: nothing changed.
    }
}

namespace {

// An empty string means there is nothing to reuse; the reader's resize then allocates a fresh one.
std::string take_spare(PipeBuffer& buffer) {
    std::lock_guard lock(buffer.mutex);
    if (buffer.spare.empty()) return std::string();
    std::string text = std::move(buffer.spare.back());
    buffer.spare.pop_back();
    return text;
}

}  // namespace

void pipe_buffer_fail(PipeBuffer& buffer, std::string text) {
    {
        std::lock_guard lock(buffer.mutex);
        if (buffer.poisoned) return;
        buffer.error = std::move(text);
    }
    buffer.changed.notify_all();
}

// Text already queued stays readable after this, because pipe_read_chunk looks at `queued` before
// `closed`.
void pipe_buffer_close(PipeBuffer& buffer) {
    {
        std::lock_guard lock(buffer.mutex);
        if (!buffer.poisoned) buffer.closed = true;
    }
    buffer.changed.notify_all();
}

Result<std::optional<std::string>> pipe_read_chunk(const PipeEntry& entry) {
    PipeBuffer& buffer = *entry.buffer;
    const std::string stream(pipe_stream_name(entry.stream));
    std::unique_lock lock(buffer.mutex);
    if (buffer.poisoned) return fail("failed to read process " + stream + " status");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // A timeout beyond what the clock can add waits without a deadline.
    const bool bounded = entry.timeout < std::chrono::duration_cast<std::chrono::milliseconds>(
                                             Clock::time_point::max() - now);
    const Clock::time_point deadline = bounded ? now + entry.timeout : Clock::time_point::max();
    // The order of the tests matters: an error hides queued text, queued text comes before the end
    // of the stream, and the deadline comes last, so a timeout of 0 still returns what is already
    // there. Looping also covers wake-ups that brought nothing.
    for (;;) {
        if (buffer.error) return fail(*buffer.error);
        if (buffer.queued > 0) {
            std::string bytes = take_front(buffer, entry.read_chunk);
            // Decoding needs no shared state, so the reader thread can push meanwhile.
            lock.unlock();
            return std::optional<std::string>(decoded(std::move(bytes)));
        }
        if (buffer.closed) {
            if (buffer.total_read == 0 && !buffer.empty_end_reported) {
                buffer.empty_end_reported = true;
                return std::optional<std::string>(std::string());
            }
            return std::optional<std::string>();
        }
        if (bounded && Clock::now() >= deadline) return std::optional<std::string>();
        if (bounded)
            buffer.changed.wait_until(lock, deadline);
        else
            buffer.changed.wait(lock);
        // The check before the loop ran only once; the buffer may have been poisoned during the
        // wait, when the lock was released.
        if (buffer.poisoned) return fail("failed to wait for process " + stream + " status");
    }
}

void pipe_reader_thread(std::shared_ptr<PipeBuffer> buffer, std::uint64_t limit, std::uint64_t read_chunk, int fd,
                        PipeStream stream) noexcept {
    const std::string stream_name(pipe_stream_name(stream));
    try {
        const std::size_t capacity = static_cast<std::size_t>(read_chunk);
        std::string chunk;
        for (;;) {
            // Each read fills a text of its own, which goes to the queue as it is.
            chunk = take_spare(*buffer);
            // A reused text has the length of its last content, so it is brought to full size
            // before read() writes into it.
            chunk.resize(capacity);
            // Blocks without holding the mutex, so the script can take queued text during a slow
            // read.
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // A broken pipe is how some systems report the far end gone.
                if (errno == EPIPE) {
                    pipe_buffer_close(*buffer);
                    break;
                }
                pipe_buffer_fail(*buffer, "failed to read process " + stream_name + ": " + os_error_text(errno));
                break;
            }
            if (n == 0) {
                pipe_buffer_close(*buffer);
                break;
            }
            // Cuts the text to what arrived. With a capacity of 4096, a read of 1000 bytes is
            // under 2048 and asks to be shrunk; one of 3000 keeps its allocation.
            chunk.resize(static_cast<std::size_t>(n));
            // A short read keeps its spare capacity out of the queue.
            if (chunk.size() < capacity / 2) chunk.shrink_to_fit();
            pipe_buffer_push_owned(*buffer, stream, std::move(chunk), limit);
        }
    } catch (const std::bad_alloc&) {
        pipe_buffer_fail(*buffer, "failed to read process " + stream_name + ": out of memory");
    } catch (...) {
        pipe_buffer_fail(*buffer, "failed to read process " + stream_name + ": the reader thread failed");
    }
    // Reached from each way out of the loop, including the caught exceptions.
    close_descriptor(fd);
}

void pipe_reader_start(const std::shared_ptr<PipeBuffer>& buffer, std::uint64_t limit, std::uint64_t read_chunk,
                       int fd, PipeStream stream) {
    const std::string thread_name = "qv-process-" + std::string(pipe_stream_name(stream));
    try {
        // The lambda holds its own shared_ptr, so the buffer outlives the PipeEntry if the script
        // drops that first. From here the thread owns `fd`; the handlers below close it only when
        // no thread was started.
        std::thread([buffer, limit, read_chunk, fd, stream, thread_name]() noexcept {
            try {
                set_current_thread_name(thread_name);
            } catch (...) {
            }
            pipe_reader_thread(buffer, limit, read_chunk, fd, stream);
        }).detach();
    } catch (const std::system_error& e) {
        pipe_buffer_fail(*buffer, "failed to start process " + std::string(pipe_stream_name(stream)) +
                                      " reader thread: " + os_error_text(e.code().value()));
        close_descriptor(fd);
    } catch (...) {
        pipe_buffer_fail(*buffer, "failed to start process " + std::string(pipe_stream_name(stream)) +
                                      " reader thread: out of memory");
        close_descriptor(fd);
    }
}

}  // namespace qv
