// The captured-stream buffer driven directly, as its reader thread drives
// it, and the walk of a process table for a child's descendants.
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "libs/process/pipe_buffer.h"
#include "libs/process/process_tree.h"

namespace qv {
namespace {

PipeEntry entry(std::uint64_t limit, std::uint64_t chunk, int timeout_ms = 0) {
    PipeEntry e;
    e.buffer = std::make_shared<PipeBuffer>();
    e.limit = limit;
    e.read_chunk = chunk;
    e.timeout = std::chrono::milliseconds(timeout_ms);
    e.stream = PipeStream::Stderr;
    return e;
}

// What one read gives: the text, "none", or "error: " and the text.
std::string read(const PipeEntry& e) {
    auto r = pipe_read_chunk(e);
    if (!r) return "error: " + r.error();
    return *r ? **r : "none";
}

TEST(PipeBuffer, ChunksComeOutInOrderAcrossPushes) {
    const PipeEntry e = entry(100, 4);
    pipe_buffer_push(*e.buffer, e.stream, "ab", e.limit);
    pipe_buffer_push(*e.buffer, e.stream, "cdefg", e.limit);
    EXPECT_EQ(read(e), "abcd");
    EXPECT_EQ(read(e), "efg");
    EXPECT_EQ(read(e), "none");  // open, nothing queued, the timeout passed
    pipe_buffer_close(*e.buffer);
    // Data came before the end: no empty text.
    EXPECT_EQ(read(e), "none");
    EXPECT_EQ(e.buffer->total_read, 7u);
}

TEST(PipeBuffer, AnEndWithoutDataReadsAsOneEmptyText) {
    const PipeEntry e = entry(100, 4);
    pipe_buffer_close(*e.buffer);
    EXPECT_EQ(read(e), "");
    EXPECT_EQ(read(e), "none");
    EXPECT_EQ(read(e), "none");
}

TEST(PipeBuffer, OverflowAndFailuresAreSticky) {
    const PipeEntry e = entry(6, 2);
    pipe_buffer_push(*e.buffer, e.stream, "abcd", e.limit);
    pipe_buffer_push(*e.buffer, e.stream, "ef", e.limit);  // exactly the limit
    EXPECT_EQ(read(e), "ab");
    pipe_buffer_push(*e.buffer, e.stream, "ghijk", e.limit);  // 4 + 5 > 6
    const std::string overflow = "error: process stderr unread output exceeds the QV_PROCESS_PIPE_LIMIT limit of 6 bytes";
    EXPECT_EQ(read(e), overflow);
    EXPECT_TRUE(e.buffer->overflow);
    // Later chunks are dropped uncounted; the error stays after the end.
    pipe_buffer_push(*e.buffer, e.stream, "l", e.limit);
    pipe_buffer_close(*e.buffer);
    EXPECT_EQ(read(e), overflow);
    EXPECT_EQ(e.buffer->total_read, 11u);

    const PipeEntry failed = entry(10, 10);
    pipe_buffer_push(*failed.buffer, failed.stream, "kept", failed.limit);
    pipe_buffer_fail(*failed.buffer, "failed to read process stderr: Input/output error (os error 5)");
    // The error wins over queued bytes.
    EXPECT_EQ(read(failed), "error: failed to read process stderr: Input/output error (os error 5)");
    EXPECT_EQ(read(failed), "error: failed to read process stderr: Input/output error (os error 5)");
}

TEST(PipeBuffer, SplitCharactersAreReplacedHalfByHalf) {
    const PipeEntry e = entry(100, 2);
    pipe_buffer_push(*e.buffer, e.stream, "a\xC3\xA9", e.limit);  // "a" and the two bytes of "é"
    EXPECT_EQ(read(e), "a\xEF\xBF\xBD");
    EXPECT_EQ(read(e), "\xEF\xBF\xBD");
}

TEST(PipeBuffer, AReadWaitsForTheReaderThread) {
    const PipeEntry e = entry(100, 100, 60000);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pipe_reader_start(e.buffer, e.limit, e.read_chunk, fds[0], e.stream);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!::write(fds[1], "late", 4);
        ::close(fds[1]);
    });
    EXPECT_EQ(read(e), "late");
    EXPECT_EQ(read(e), "none");  // the end, after data
    writer.join();
}

TEST(ProcessTree, DescendantsDepthFirstInTableOrder) {
    // 10 has children 20 and 30; 20 has 40; 40 has 50; 60 is unrelated; a
    // process listed as its own parent and a loop back to the root are
    // walked once.
    const std::vector<ProcessEntry> table = {
        {30, 10, 0}, {60, 1, 0}, {40, 20, 0}, {20, 10, 0}, {50, 40, 0}, {70, 70, 0}, {10, 50, 0}, {80, 30, 0},
    };
    std::vector<int> pids;
    for (const ProcessEntry& e : collect_descendants(table, 10)) pids.push_back(e.pid);
    EXPECT_EQ(pids, (std::vector<int>{30, 80, 20, 40, 50}));
    EXPECT_TRUE(collect_descendants(table, 60).empty());
    EXPECT_TRUE(collect_descendants(table, 70).empty());
}

TEST(ProcessTree, TheTableListsThisProcessWithItsParent) {
    std::vector<ProcessEntry> table;
    ASSERT_EQ(process_table_snapshot(table), 0);
    bool found = false;
    for (const ProcessEntry& e : table)
        if (e.pid == ::getpid()) found = e.parent == ::getppid() && e.start_time > 0;
    EXPECT_TRUE(found);
    const auto self = process_entry(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parent, ::getppid());
}

}  // namespace
}  // namespace qv
