/*
 * Runs two chains of asynchronous steps on one strand: one waits for readability and calls the
 * take hook, the other looks at the closed flag on a timer. Whichever sees the flag first calls
 * end(), which cancels what the other has pending. Each pending handler holds a shared pointer to
 * the loop, so the loop lives until its last handler has run.
 */
#include "net/runtime/ready_loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr auto kClosedPoll = std::chrono::milliseconds(200);
constexpr auto kFailurePause = std::chrono::milliseconds(50);

class ReadyLoop : public std::enable_shared_from_this<ReadyLoop> {
public:
    ReadyLoop(IoContext& context, std::shared_ptr<UniqueFd> fd, ClosedFlag closed, ReadyLoopHooks hooks,
              IoDone<std::monostate> done)
        : context_(context),
          strand_(asio::make_strand(context)),
          fd_(std::move(fd)),
          ready_(strand_),
          poll_(strand_),
          pause_(strand_),
          closed_(std::move(closed)),
          hooks_(std::move(hooks)),
          done_(std::move(done)) {
        boost::system::error_code ignored;
        ready_.assign(fd_->get(), ignored);
    }

    void start() {
        // Posting puts the first steps on the strand too, so every access to ended_ after
        // construction is serialized without a lock.
        asio::post(strand_, [self = shared_from_this()] {
            self->watch_closed_flag();
            self->wait();
        });
    }

private:
    void watch_closed_flag() {
        poll_.expires_after(kClosedPoll);
        poll_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // An error here means the timer was cancelled, which end() does.
            if (ec || self->ended_) return;
            if (self->closed_->load()) return self->end();
            self->watch_closed_flag();
        });
    }

    void wait() {
        if (ended_) return;
        if (closed_->load()) return end();
        // This wait only reports readiness and reads nothing; the take hook does the reading. Data
        // it leaves behind makes the next wait complete again.
        ready_.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                              // This handler may already be queued when end() runs, and fd_ is
                              // null from then on, so the check must come before fd_->get().
                              if (self->ended_) return;
                              if (ec) return self->failed(net_io_error(ec));
                              if (auto failure = self->hooks_.take(self->context_, self->fd_->get()))
                                  return self->failed(*failure);
                              self->wait();
                          });
    }

    void failed(const NetIoError& error) {
        hooks_.failed(error);
        pause_.expires_after(kFailurePause);
        // The timer's error can be ignored because wait() checks ended_ itself. The flag timer
        // keeps running during the pause, so a close need not wait for it.
        pause_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->wait(); });
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        poll_.cancel();
        pause_.cancel();
        // The descriptor stays open for its other owners; this loop only stops watching it.
        boost::system::error_code ignored;
        // The descriptor must be released before ready_ is destroyed, or its destructor would
        // close a descriptor that the UniqueFd owns.
        ready_.cancel(ignored);
        (void)ready_.release();
        // This share is dropped before the ended hook runs, so the hook never finds the loop still
        // holding the descriptor.
        fd_.reset();
        hooks_.ended();
        done_(std::monostate{});
    }

    IoContext& context_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<UniqueFd> fd_;
    asio::posix::stream_descriptor ready_;
    asio::steady_timer poll_;
    asio::steady_timer pause_;
    const ClosedFlag closed_;
    ReadyLoopHooks hooks_;
    IoDone<std::monostate> done_;
    bool ended_ = false;
};

}  // namespace

Result<void> net_ready_loop_start(std::shared_ptr<UniqueFd> fd, ClosedFlag closed, ReadyLoopHooks hooks) {
    auto parts = std::make_shared<std::tuple<std::shared_ptr<UniqueFd>, ClosedFlag, ReadyLoopHooks>>(
        std::move(fd), std::move(closed), std::move(hooks));
    return io_spawn<std::monostate>(
        [parts](IoContext& context, const std::shared_ptr<IoCancellation>&, IoDone<std::monostate> done) {
            // The parts are moved out of the shared tuple, so this callable can start a loop only
            // once.
            auto& [descriptor, flag, loop_hooks] = *parts;
            std::make_shared<ReadyLoop>(context, std::move(descriptor), std::move(flag), std::move(loop_hooks),
                                        std::move(done))
                ->start();
        });
}

}  // namespace qv
