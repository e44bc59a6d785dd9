// The blocking pool's queue: the order in which jobs are taken when long
// jobs fill the share of threads they may have, and what waits for what.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "runtime/job_queue.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Case {
    const char* what;
    std::size_t long_limit;
    std::string sent;   // one letter a job, in order: L long, S short
    std::string taken;  // the jobs' numbers (1-based) in the order taken, while no job ends
};

const Case kCases[] = {
    {"below the long limit the order is the sending order", 8, "LSLS", "1234"},
    {"at the limit, short jobs pass the long ones", 2, "LLLSS", "1245"},
    {"a long job that may not run holds no short one behind it", 1, "LLSLS", "135"},
};

TEST(JobQueue, OrderTaken) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        JobQueue<int> queue(16, c.long_limit);
        for (std::size_t i = 0; i < c.sent.size(); ++i)
            ASSERT_EQ(queue.try_send(static_cast<int>(i + 1), c.sent[i] == 'L'), SendStatus::Sent);
        std::string taken;
        for (std::size_t i = 0; i < c.taken.size(); ++i) {
            auto job = queue.recv();
            ASSERT_TRUE(job);
            taken += std::to_string(job->job);
            EXPECT_EQ(job->long_job, c.sent[job->job - 1] == 'L');
        }
        EXPECT_EQ(taken, c.taken);
        queue.close();
    }
}

TEST(JobQueue, ALongJobPastTheLimitWaitsForOneToEnd) {
    JobQueue<int> queue(4, 1);
    ASSERT_EQ(queue.try_send(1, true), SendStatus::Sent);
    ASSERT_EQ(queue.try_send(2, true), SendStatus::Sent);
    EXPECT_EQ(queue.recv()->job, 1);
    auto second = std::async(std::launch::async, [&] { return queue.recv()->job; });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    // A short job sent meanwhile is taken at once.
    ASSERT_EQ(queue.try_send(3, false), SendStatus::Sent);
    EXPECT_EQ(second.get(), 3);
    // The thread that ran the long job takes the next one as it ends it.
    EXPECT_EQ(queue.recv(true)->job, 2);
}

TEST(JobQueue, FullAndClosed) {
    JobQueue<int> queue(2, 2);
    EXPECT_EQ(queue.try_send(1, true), SendStatus::Sent);
    EXPECT_EQ(queue.try_send(2, false), SendStatus::Sent);
    EXPECT_EQ(queue.try_send(3, false), SendStatus::Full);
    queue.close();
    EXPECT_EQ(queue.try_send(4, false), SendStatus::Closed);
    EXPECT_EQ(queue.recv()->job, 1);
    EXPECT_EQ(queue.recv()->job, 2);
    EXPECT_FALSE(queue.recv());
}

}  // namespace
}  // namespace qv
