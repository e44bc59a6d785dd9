// The load client of the network benchmark, one thread per connection.
//   load_client echo <port> <connections> <messages per connection> <message bytes>
//     each connection sends a message, waits for all of it to come back and
//     repeats: messages per second and the round trip's percentiles
//   load_client connect <port> <threads> <connections per thread>
//     each thread connects, sends one byte, waits for it to come back and
//     closes, again and again: connections per second
//   load_client ws-echo <port> <connections> <messages per connection> <message bytes>
//     as echo, over WebSocket connections to the path /ws, in binary messages
//   load_client udp-echo <port> <clients> <datagrams per client> <datagram bytes>
//     as echo, with one UDP socket per client; a datagram without its echo
//     within a second counts as lost
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

int connect_to(int port, int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int on = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receive_all(int fd, char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, data, n, 0);
        if (got <= 0) return false;
        data += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// One message there and back on a connection: false when it failed.
using Exchange = bool (*)(int fd, const std::string& out, std::string& in);

bool tcp_exchange(int fd, const std::string& out, std::string& in) {
    return send_all(fd, out.data(), out.size()) && receive_all(fd, in.data(), in.size());
}

// The opening handshake of a WebSocket client; whether the server agreed.
int ws_connect_to(int port) {
    const int fd = connect_to(port);
    const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string answer;
    char c;
    if (!send_all(fd, request.data(), request.size())) std::exit(1);
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
        if (!receive_all(fd, &c, 1)) std::exit(1);
        answer += c;
    }
    if (answer.compare(0, 12, "HTTP/1.1 101") != 0) {
        std::fprintf(stderr, "ws: the server answered %s\n", answer.substr(0, answer.find('\r')).c_str());
        std::exit(1);
    }
    return fd;
}

// A masked binary frame out, the server's unmasked binary frame back.
bool ws_exchange(int fd, const std::string& out, std::string& in) {
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame;
    frame += static_cast<char>(0x82);
    if (out.size() < 126) {
        frame += static_cast<char>(0x80 | out.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(out.size() >> 8);
        frame += static_cast<char>(out.size() & 0xff);
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < out.size(); ++i) frame += static_cast<char>(out[i] ^ mask[i % 4]);
    if (!send_all(fd, frame.data(), frame.size())) return false;
    unsigned char head[4];
    if (!receive_all(fd, reinterpret_cast<char*>(head), 2)) return false;
    std::size_t length = head[1] & 0x7f;
    if (length == 126) {
        if (!receive_all(fd, reinterpret_cast<char*>(head + 2), 2)) return false;
        length = static_cast<std::size_t>(head[2]) << 8 | head[3];
    }
    return head[0] == 0x82 && length == in.size() && receive_all(fd, in.data(), in.size());
}

bool udp_exchange(int fd, const std::string& out, std::string& in) {
    if (::send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return false;
    return ::recv(fd, in.data(), in.size(), 0) == static_cast<ssize_t>(in.size());
}

int udp_connect_to(int port) {
    const int fd = connect_to(port, SOCK_DGRAM);
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Each connection sends a message and waits for its echo, `messages` times;
// a datagram protocol counts a failed exchange as lost and goes on.
int echo(const char* what, int (*open)(int), Exchange exchange, bool lossy, int port, int connections,
         int messages, std::size_t size) {
    std::vector<std::vector<double>> rtts(static_cast<std::size_t>(connections));
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) fds.push_back(open(port));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            std::string out(size, 'm'), in(size, '\0');
            auto& mine = rtts[static_cast<std::size_t>(i)];
            mine.reserve(static_cast<std::size_t>(messages));
            for (int m = 0; m < messages; ++m) {
                const auto sent = Clock::now();
                if (!exchange(fds[i], out, in)) {
                    ++failures;
                    if (lossy) continue;
                    return;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (int fd : fds) ::close(fd);
    std::vector<double> all;
    for (auto& r : rtts) all.insert(all.end(), r.begin(), r.end());
    std::sort(all.begin(), all.end());
    if (all.empty() || (failures > 0 && !lossy)) {
        std::fprintf(stderr, "%s: %d connections failed\n", what, failures.load());
        return 1;
    }
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    std::printf("%.0f msg/s  p50 %.0f us  p99 %.0f us", all.size() / seconds, at(0.50), at(0.99));
    if (lossy) std::printf("  lost %d", failures.load());
    std::printf("\n");
    return 0;
}

int connects(int port, int threads_count, int each) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                const int fd = connect_to(port);
                char c = 'c';
                if (!send_all(fd, &c, 1) || !receive_all(fd, &c, 1)) ++failures;
                ::close(fd);
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (failures > 0) {
        std::fprintf(stderr, "connect: %d connections failed\n", failures.load());
        return 1;
    }
    std::printf("%.0f connections/s\n", threads_count * each / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "echo" || mode == "ws-echo" || mode == "udp-echo") && argc == 6) {
        const int port = std::atoi(argv[2]), connections = std::atoi(argv[3]), messages = std::atoi(argv[4]);
        const std::size_t bytes = std::strtoul(argv[5], nullptr, 10);
        if (mode == "ws-echo") return echo("ws-echo", ws_connect_to, ws_exchange, false, port, connections, messages, bytes);
        if (mode == "udp-echo")
            return echo("udp-echo", udp_connect_to, udp_exchange, true, port, connections, messages, bytes);
        return echo("echo", [](int p) { return connect_to(p); }, tcp_exchange, false, port, connections, messages, bytes);
    }
    if (mode == "connect" && argc == 5) return connects(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: load_client echo|ws-echo|udp-echo <port> <connections> <messages> <bytes> | "
                 "connect <port> <threads> <each>\n");
    return 2;
}
