// The handle of one service task running on the network runtime (a web
// server): the runtime state keeps it to abort the task and to wait for its
// end; the task reports how it ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/io_runtime.h"

namespace qv {

struct NetServiceOutcome {
    enum class Kind {
        Finished,  // ended well
        Failed,    // ended with an error text
        Fault,     // ended by a failure of the task itself (an exception); the text describes it
        Aborted,   // stopped because its abortion was requested
    };
    Kind kind = Kind::Finished;
    std::string text;
};

class NetServiceTask {
public:
    // The task's side. `handler` runs when abortion is requested (at once
    // when it already was), on the requesting thread: it should hand its
    // work to the task's own executor.
    void on_abort(std::function<void()> handler);
    bool abort_requested() const;
    // The first report counts; a task whose abortion was requested counts as
    // aborted whatever it reports.
    void finish(NetServiceOutcome outcome);

    // The owner's side.
    void abort();
    bool finished() const;
    // Blocks until the task has reported its end.
    NetServiceOutcome wait();

private:
    IoCancellation abort_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<NetServiceOutcome> outcome_;
};

}  // namespace qv
