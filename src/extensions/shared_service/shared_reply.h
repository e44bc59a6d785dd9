// Where one shared call's submitter and the worker that runs it meet: the
// call's state (waiting in its queue, running, answered, or given up by its
// submitter) and its one reply. A call given up while it still waits never
// runs; a reply to a call given up is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extensions/codec/value_binary.h"
#include "lang/result.h"

namespace qv {

// What a worker answers: the result envelope's bytes with the generation of
// the instance that made them (handles in them live there), or an error text.
struct SharedAnswer {
    ValueBinary bytes;
    std::uint64_t generation = 0;
};
using SharedOutcome = Result<SharedAnswer>;

class SharedReply {
public:
    using Clock = std::chrono::steady_clock;

    enum class Wait {
        Answered,        // `out` holds the reply
        SenderGone,      // the worker dropped the call without answering
        TimedOutQueued,  // given up before a worker took it: it will not run
        TimedOutRunning, // given up while a worker runs it
    };

    // The worker takes the call: false when its submitter has given it up.
    bool start() {
        std::lock_guard lock(mutex_);
        if (state_ != State::Queued) return false;
        state_ = State::Running;
        return true;
    }

    // The worker's answer; dropped when the submitter has given the call up.
    void answer(SharedOutcome outcome) {
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::Running) return;
            outcome_.emplace(std::move(outcome));
            state_ = State::Answered;
        }
        ready_.notify_one();
    }

    // The worker's side went away without an answer.
    void drop_sender() {
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::Queued && state_ != State::Running) return;
            state_ = State::SenderGone;
        }
        ready_.notify_one();
    }

    // Waits for the answer until `deadline`; past it the call is given up.
    Wait wait_until(Clock::time_point deadline, std::optional<SharedOutcome>& out) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return state_ == State::Answered || state_ == State::SenderGone; });
        switch (state_) {
            case State::Answered: out = std::move(outcome_); return Wait::Answered;
            case State::SenderGone: return Wait::SenderGone;
            case State::Queued: state_ = State::GivenUp; return Wait::TimedOutQueued;
            default: state_ = State::GivenUp; return Wait::TimedOutRunning;
        }
    }

private:
    enum class State { Queued, Running, Answered, SenderGone, GivenUp };
    std::mutex mutex_;
    std::condition_variable ready_;
    State state_ = State::Queued;
    std::optional<SharedOutcome> outcome_;
};

// The message on a worker's queue. Dropped without an answer, it tells its
// submitter that the worker has stopped.
struct SharedCall {
    std::shared_ptr<SharedReply> reply;
    std::string call;     // display name
    std::string returns;  // declared return type
    ValueBinary args;
    std::uint32_t call_id = 0;
    // Names this call on its worker's timeout flag (never 0).
    std::uint64_t number = 0;
    // A method call: the instance its object lives in, and the answer when
    // the worker's instance is another by now.
    std::uint64_t expects_generation = 0;
    std::string stale_text;

    SharedCall() = default;
    SharedCall(SharedCall&&) noexcept = default;
    SharedCall& operator=(SharedCall&&) = delete;
    ~SharedCall() {
        if (reply) reply->drop_sender();
    }
};

}  // namespace qv
