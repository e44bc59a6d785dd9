// An event loop that one thread runs: an io_context told so (Asio may then
// leave out what many threads would need) that never runs out of work until
// released. Its reactor, with the descriptors it holds, is made with it and
// not with its first socket, so what a runtime of loops holds open is fixed
// from its start whichever loops its connections reached.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace qv {

class IoLoop {
public:
    IoLoop();
    ~IoLoop();
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    boost::asio::io_context& context() noexcept;
    // run() returns once the loop has nothing left to do.
    void release();
    // Drops every handler not run yet, before the loop is destroyed: with
    // several loops, one's handlers may hold objects of another, so all are
    // dropped before any is destroyed.
    void shutdown();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qv
