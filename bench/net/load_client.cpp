// The load client of the network benchmark, one thread per connection.
//   load_client echo <port> <connections> <messages per connection> <message bytes>
//     each connection sends a message, waits for all of it to come back and
//     repeats: messages per second and the round trip's percentiles
//   load_client connect <port> <threads> <connections per thread>
//     each thread connects, sends one byte, waits for it to come back and
//     closes, again and again: connections per second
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

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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

int echo(int port, int connections, int messages, std::size_t size) {
    std::vector<std::vector<double>> rtts(static_cast<std::size_t>(connections));
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) fds.push_back(connect_to(port));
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
                if (!send_all(fds[i], out.data(), size) || !receive_all(fds[i], in.data(), size)) {
                    ++failures;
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
    if (all.empty() || failures > 0) {
        std::fprintf(stderr, "echo: %d connections failed\n", failures.load());
        return 1;
    }
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    std::printf("%.0f msg/s  p50 %.0f us  p99 %.0f us\n", all.size() / seconds, at(0.50), at(0.99));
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
    if (mode == "echo" && argc == 6)
        return echo(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::strtoul(argv[5], nullptr, 10));
    if (mode == "connect" && argc == 5) return connects(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: load_client echo <port> <connections> <messages> <bytes> | connect <port> <threads> <each>\n");
    return 2;
}
