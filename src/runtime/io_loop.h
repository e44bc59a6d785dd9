// An event loop that one thread runs: an io_context told so (Asio may then
// leave out what many threads would need) that never runs out of work until
// released. Its reactor, with the descriptors it holds, is made with it and
// not with its first socket, so what a runtime of loops holds open is fixed
// from its start whichever loops its connections reached.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qv {

class IoLoop {
public:
    IoLoop() { boost::asio::steady_timer made(context_); }
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    boost::asio::io_context& context() noexcept { return context_; }
    // run() returns once the loop has nothing left to do.
    void release() { work_.reset(); }
    // Drops every handler not run yet, before the loop is destroyed: with
    // several loops, one's handlers may hold objects of another, so all are
    // dropped before any is destroyed.
    void shutdown() { context_.shutdown(); }

private:
    struct Context : boost::asio::io_context {
        Context() : boost::asio::io_context(1) {}
        using boost::asio::execution_context::shutdown;
    };
    Context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        boost::asio::make_work_guard(context_)};
};

}  // namespace qv
