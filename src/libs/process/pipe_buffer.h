// The captured output of a child: one reader thread per stream moves what
// the pipe gives into a bounded buffer, from which the script takes text.
//
// The buffer's state only moves forward: an error, once recorded, is what
// every later read answers; past the limit the stream switches to an
// overflow error and the reader goes on reading and dropping, so the child
// never blocks on a full pipe; a stream that ended without any data reads
// as one empty text, once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"

namespace qv {

enum class PipeStream : std::uint8_t { Stdout, Stderr };

std::string_view pipe_stream_name(PipeStream stream) noexcept;

struct PipeBuffer {
    std::mutex mutex;
    std::condition_variable changed;  // every change wakes all waiters
    // An exception left a change half done; the state is not to be trusted.
    bool poisoned = false;

    std::deque<std::string> queue;  // chunks not yet taken, oldest first
    std::size_t front_taken = 0;    // bytes of queue.front() already taken
    std::uint64_t queued = 0;       // bytes in the queue
    std::optional<std::string> error;
    std::uint64_t total_read = 0;  // saturating
    bool closed = false;
    bool overflow = false;
    bool empty_end_reported = false;
    // Texts the script is done with, for the reader to fill again: a stream
    // read as fast as it comes then costs no fresh memory per read.
    std::vector<std::string> spare;
};

struct PipeEntry {
    std::shared_ptr<PipeBuffer> buffer;
    std::uint64_t limit = 0;
    std::uint64_t read_chunk = 0;
    std::chrono::milliseconds timeout{0};
    PipeStream stream = PipeStream::Stdout;
};

// The reader thread's three updates.
void pipe_buffer_push(PipeBuffer& buffer, PipeStream stream, std::string_view bytes, std::uint64_t limit);
// The same, keeping the reader's own text in the queue.
void pipe_buffer_push_owned(PipeBuffer& buffer, PipeStream stream, std::string&& bytes, std::uint64_t limit);
void pipe_buffer_fail(PipeBuffer& buffer, std::string text);
void pipe_buffer_close(PipeBuffer& buffer);

// The next chunk of at most read-chunk bytes, decoded as UTF-8 with
// replacements, waiting up to the entry's timeout for data; none when no
// data came (or the stream ended); an error text when one is recorded.
Result<std::optional<std::string>> pipe_read_chunk(const PipeEntry& entry);

// Hands a text a read gave back for reuse.
void pipe_buffer_recycle(PipeBuffer& buffer, std::string&& text) noexcept;

// The body of a reader thread: reads `fd` until it ends, then closes it.
void pipe_reader_thread(std::shared_ptr<PipeBuffer> buffer, std::uint64_t limit, std::uint64_t read_chunk, int fd,
                        PipeStream stream) noexcept;

// Starts a detached reader thread for `fd`; when that fails the buffer
// records why and `fd` is closed.
void pipe_reader_start(const std::shared_ptr<PipeBuffer>& buffer, std::uint64_t limit, std::uint64_t read_chunk,
                       int fd, PipeStream stream);

}  // namespace qv
