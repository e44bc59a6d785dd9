/*
 * Wraps an io_context with a work guard, which keeps run() from returning on an idle loop until
 * release() drops it.
 */
#include "runtime/io_loop.h"

#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qv {

struct IoLoop::State {
    // Derived only to make the protected shutdown() callable from IoLoop.
    struct Context : boost::asio::io_context {
        Context() : boost::asio::io_context(1) {}
        using boost::asio::execution_context::shutdown;
    };
    Context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(context)};
};

// Constructing a timer sets up the context's timer service and the reactor behind it; the timer
// itself is not needed afterwards.
IoLoop::IoLoop() : state_(std::make_unique<State>()) { boost::asio::steady_timer made(state_->context); }
IoLoop::~IoLoop() = default;

boost::asio::io_context& IoLoop::context() noexcept { return state_->context; }
void IoLoop::release() { state_->work.reset(); }
void IoLoop::shutdown() { state_->context.shutdown(); }

}  // namespace qv
