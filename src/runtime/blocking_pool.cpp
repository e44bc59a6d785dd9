#include "runtime/blocking_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/large_stack_thread.h"
#include "platform/thread_name.h"
#include "runtime/job_queue.h"

namespace qv {

namespace asio = boost::asio;

namespace {

// The waiting side's time limit: a timer on its context, held only by its
// pending handlers, so that a job outliving the wait never holds it.
struct Deadline {
    explicit Deadline(asio::io_context& c) : strand(asio::make_strand(c)), timer(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer timer;
};

// Where a job's result goes: handed once to the waiting side, on its
// context, by the job or by the time limit, whichever comes first.
struct Delivery {
    Delivery(asio::io_context& c, std::function<void(BlockingJobResult)> d)
        : context(c), done(std::move(d)), work(asio::make_work_guard(c)) {}
    asio::io_context& context;
    std::function<void(BlockingJobResult)> done;
    std::weak_ptr<Deadline> deadline;
    std::atomic<bool> delivered{false};
    // The result still to come is work of the waiting context: it does not
    // run out of work (and stop) before the result is posted.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    // True when this call delivered.
    static bool deliver(const std::shared_ptr<Delivery>& self, BlockingJobResult result) {
        if (self->delivered.exchange(true)) return false;
        if (auto d = self->deadline.lock()) asio::post(d->strand, [d] { d->timer.cancel(); });
        // The guard travels with the result and is released on the waiting
        // side: once the result is posted, the waiter may end and destroy
        // its context at any moment, so this thread must not touch it again.
        auto work = std::move(self->work);
        self->work.reset();
        asio::post(self->context, [self, work = std::move(work), result = std::move(result)]() mutable {
            work.reset();
            self->done(std::move(result));
        });
        return true;
    }
};

// The job as the queue carries it. Dropped without having run (its pool
// failed to start), it reports that its result will never come.
class BoxedJob {
public:
    BoxedJob(std::function<BlockingJobResult()> job, std::shared_ptr<Delivery> delivery, std::uint64_t kind)
        : job_(std::move(job)), delivery_(std::move(delivery)), kind_(kind) {}
    BoxedJob(BoxedJob&&) noexcept = default;
    BoxedJob& operator=(BoxedJob&&) noexcept = default;
    ~BoxedJob() {
        if (delivery_) Delivery::deliver(delivery_, fail("The I/O blocking task result channel has been closed"));
    }

    // The submission was refused: the refusal is the answer.
    std::shared_ptr<Delivery> withdraw() { return std::move(delivery_); }

    void run() {
        BlockingJobResult result = fail("The I/O blocking task result channel has been closed");
        try {
            result = job_();
        } catch (const std::exception& e) {
            const char* what = e.what();
            result = fail(std::string("I/O blocking task panic: ") + (what && *what ? what : "Unknown error"));
        } catch (...) {
            result = fail("I/O blocking task panic: Unknown error");
        }
        Delivery::deliver(withdraw(), std::move(result));
    }
    std::uint64_t kind() const noexcept { return kind_; }

private:
    std::function<BlockingJobResult()> job_;
    std::shared_ptr<Delivery> delivery_;
    std::uint64_t kind_;
};

// How long the last jobs of each kind took (a moving average, slots shared
// by kinds whose numbers meet), to tell the jobs expected to take long.
class JobDurations {
public:
    static constexpr std::chrono::microseconds kLong{10000};

    bool expected_long(std::uint64_t kind) const noexcept {
        return kind != 0 && slot(kind).load(std::memory_order_relaxed) >= kLong.count();
    }
    void record(std::uint64_t kind, std::chrono::steady_clock::duration took) noexcept {
        if (kind == 0) return;
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
        const std::uint32_t sample = static_cast<std::uint32_t>(std::clamp<std::int64_t>(micros, 0, 1 << 30));
        std::atomic<std::uint32_t>& average = slot(kind);
        const std::uint32_t old = average.load(std::memory_order_relaxed);
        // An eighth of the way to the new figure: one quick run of a slow
        // kind does not make it short, nor does one run of a quick kind that
        // a busy machine held up make it long.
        average.store(static_cast<std::uint32_t>((7ull * old + sample) / 8), std::memory_order_relaxed);
    }

private:
    static constexpr std::size_t kSlots = 1024;
    std::atomic<std::uint32_t>& slot(std::uint64_t kind) const noexcept {
        return slots_[(kind ^ (kind >> 29)) % kSlots];
    }
    mutable std::array<std::atomic<std::uint32_t>, kSlots> slots_{};
};

// A share of the threads never taken by long jobs while short ones wait, so
// that short requests still find a thread when long ones fill the pool: an
// eighth (none in pools of fewer than eight).
std::size_t long_job_limit(std::uint64_t workers) {
    return static_cast<std::size_t>(workers - workers / 8);
}

std::atomic<const IoRuntimeConfig*> created_config{nullptr};
std::atomic<BlockingPoolState*> created_state{nullptr};

}  // namespace

class BlockingPool {
public:
    explicit BlockingPool(IoRuntimeConfig c)
        : config(c), queue(static_cast<std::size_t>(c.blocking_queue), long_job_limit(c.blocking_workers)) {}
    const IoRuntimeConfig config;
    JobQueue<BoxedJob> queue;
    JobDurations durations;
    BlockingPoolState state;
    std::mutex sender_lock;
    bool sender_poisoned = false;
    std::atomic<std::uint64_t> live_workers{0};
};

namespace {

void blocking_worker_main(BlockingPool& pool) {
    bool ran_long = false;
    for (;;) {
        try {
            std::optional<JobQueue<BoxedJob>::Taken> taken = pool.queue.recv(std::exchange(ran_long, false));
            if (!taken) break;
            ran_long = taken->long_job;
            pool.state.queued.fetch_sub(1);
            pool.state.running.fetch_add(1);
            const auto began = std::chrono::steady_clock::now();
            taken->job.run();
            pool.durations.record(taken->job.kind(), std::chrono::steady_clock::now() - began);
            pool.state.running.fetch_sub(1);
            pool.state.completed.fetch_add(1);
        } catch (...) {
            // Jobs catch their own failures; only memory for the result
            // hand-over can fail here, and the thread goes on.
        }
    }
    pool.live_workers.fetch_sub(1);
}

Result<BlockingPool*> blocking_pool_init() {
    auto config = io_settings_from_env();
    if (!config) return fail(std::move(config).error());
    auto* pool = new BlockingPool(config.value());
    for (std::uint64_t n = 1; n <= pool->config.blocking_workers; ++n) {
        try {
            pool->live_workers.fetch_add(1);
            auto worker = [pool, n] {
                set_current_thread_name("qv-blocking-" + std::to_string(n));
                blocking_worker_main(*pool);
            };
            // Jobs run scripts (web requests): the script thread's stack,
            // not the process default, unless no such thread can be made.
            if (!start_detached_thread(kScriptStackBytes, worker)) std::thread(worker).detach();
        } catch (const std::exception& e) {
            pool->live_workers.fetch_sub(1);
            // The threads already started find the queue closed and end; the
            // pool stays allocated for them.
            pool->queue.close();
            return fail(std::string("Failed to create an I/O blocking worker thread: ") + e.what());
        }
    }
    created_config.store(&pool->config);
    created_state.store(&pool->state);
    return pool;
}

}  // namespace

Result<BlockingPool*> blocking_pool_get() {
    static const Result<BlockingPool*>* slot = new Result<BlockingPool*>(blocking_pool_init());
    return *slot;
}

BlockingPoolState& blocking_pool_state(BlockingPool& pool) { return pool.state; }
const IoRuntimeConfig& blocking_pool_config(const BlockingPool& pool) { return pool.config; }
const IoRuntimeConfig* blocking_pool_config_if_created() { return created_config.load(); }
const BlockingPoolState* blocking_pool_state_if_created() { return created_state.load(); }

void blocking_pool_run_erased(std::function<BlockingJobResult()> job, std::chrono::milliseconds limit,
                              IoContext& context, std::function<void(BlockingJobResult)> done,
                              std::function<void()> timed_out, std::uint64_t kind) {
    auto delivery = std::make_shared<Delivery>(context, std::move(done));
    auto pool_result = blocking_pool_get();
    if (!pool_result) {
        Delivery::deliver(delivery, fail(pool_result.error()));
        return;
    }
    BlockingPool& pool = *pool_result.value();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    std::shared_ptr<Deadline> deadline;
    if (limit < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
        deadline = std::make_shared<Deadline>(context);
        delivery->deadline = deadline;
    }

    BoxedJob boxed(std::move(job), delivery, kind);
    std::optional<std::string> refused;
    {
        std::lock_guard lock(pool.sender_lock);
        if (pool.sender_poisoned) {
            refused = "The I/O blocking thread pool sender lock is poisoned";
        } else if (pool.live_workers.load() == 0) {
            pool.state.rejected.fetch_add(1);
            refused = "The I/O blocking thread pool has stopped";
        } else {
            pool.state.queued.fetch_add(1);
            SendStatus sent;
            try {
                sent = pool.queue.try_send(std::move(boxed), pool.durations.expected_long(kind));
            } catch (...) {
                pool.sender_poisoned = true;
                throw;
            }
            if (sent != SendStatus::Sent) {
                pool.state.queued.fetch_sub(1);
                pool.state.rejected.fetch_add(1);
                refused = sent == SendStatus::Full ? "The I/O blocking task queue is full (limit: " +
                                                         std::to_string(pool.config.blocking_queue) + ")"
                                                   : std::string("The I/O blocking thread pool has stopped");
            }
        }
    }
    if (refused) {
        boxed.withdraw();
        Delivery::deliver(delivery, fail(std::move(*refused)));
        return;
    }
    if (!deadline) return;
    // Armed on its strand, after which a delivery's cancellation runs.
    asio::post(deadline->strand, [deadline, delivery, limit, due = now + limit, state = &pool.state,
                                  timed_out = std::move(timed_out)]() mutable {
        if (delivery->delivered.load()) return;
        deadline->timer.expires_at(due);
        deadline->timer.async_wait([deadline, delivery, limit, state, timed_out = std::move(timed_out)](
                                       const boost::system::error_code& ec) {
            if (ec) return;
            const std::string text =
                "I/O blocking task execution exceeds " + std::to_string(limit.count()) + " milliseconds";
            if (!Delivery::deliver(delivery, fail(text))) return;
            state->timeouts.fetch_add(1);
            if (timed_out) timed_out();
        });
    });
}

}  // namespace qv
