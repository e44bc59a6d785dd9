// What the network unit tests share: configuration values, the port of a
// handle, a plain blocking TCP peer, and the next event of the network
// event queue within a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lang/value.h"
#include "lang/value_objects.h"
#include "net/runtime/net_event_queue.h"
#include "net/runtime/net_runtime_state.h"
#include "runtime/net_handle.h"

namespace qv::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline Value object(std::initializer_list<std::pair<const char*, Value>> entries) {
    ObjectMap map;
    for (const auto& [key, value] : entries) map.set(std::string_view(key), value);
    return value_object_from_map(std::move(map));
}

inline Value text(const char* s) { return Value::string(s); }

inline Value bytes_value(std::vector<std::uint8_t> bytes) {
    return Value::bytes(make_ref<BytesObject>(std::move(bytes)));
}

inline std::uint16_t port_of(const Value& handle) {
    const std::string address(net_handle_of(handle).address->view());
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

inline std::string payload_text(const NetEvent& e) { return std::string(e.payload.begin(), e.payload.end()); }

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A plain blocking client socket, as an independent peer.
class Peer {
public:
    explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool connected() const { return connected_; }
    void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Up to `n` bytes, or what came before the end of the stream.
    std::string receive(std::size_t n) {
        std::string out;
        char buffer[65536];
        while (out.size() < n) {
            const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // Bytes up to and including `ending`, or what came before the end.
    std::string receive_until(const std::string& ending) {
        std::string out;
        while (!out.ends_with(ending)) {
            const std::string got = receive(1);
            if (got.empty()) break;
            out += got;
        }
        return out;
    }
    bool at_end() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset rather than an orderly end.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

private:
    int fd_;
    bool connected_ = false;
};

// The next event other than Wake, within a few seconds.
inline std::optional<NetEvent> next_event(std::chrono::milliseconds wait = 5s) {
    NetEventChannel* channel = net_event_queue().value();
    const auto deadline = Clock::now() + wait;
    while (auto event = channel->channel.recv_until(deadline)) {
        channel->queued.fetch_sub(1);
        if (event->kind != NetEventKind::Wake) return event;
    }
    return std::nullopt;
}

// Whatever earlier cases left in the queue.
inline void drop_queued_events() {
    NetEventChannel* channel = net_event_queue().value();
    while (channel->channel.try_recv()) channel->queued.fetch_sub(1);
}

// The services end soon after their closes: true once none runs.
inline bool services_end() {
    const auto deadline = Clock::now() + 3s;
    while (net_event_services_running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return !net_event_services_running();
}

}  // namespace qv::test
