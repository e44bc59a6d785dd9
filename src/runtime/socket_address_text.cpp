/*
 * Turns address literals into sockaddr storage and back, and asks sockets for their own and their
 * peer's address. The parsers split off the port, then hand the bare IP to v4_address or
 * v6_address, which fill in the family-specific structure and its length. Ports and addresses are
 * stored in network byte order and converted only when read or written as text. Bad input gives an
 * empty optional, with no reason attached.
 */
#include "runtime/socket_address_text.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace qv {
namespace {

std::optional<SocketAddress> v4_address(const std::string& ip, std::uint16_t port) {
    SocketAddress a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    // inet_pton needs a terminated string, so the callers pass a std::string, not a view.
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
}

// "::1" or "fe80::1%2" / "fe80::1%eth0".
std::optional<SocketAddress> v6_address(std::string_view text, std::uint16_t port) {
    std::string ip(text);
    std::uint32_t scope = 0;
    if (const std::size_t percent = ip.find('%'); percent != std::string::npos) {
        const std::string zone = ip.substr(percent + 1);
        ip.resize(percent);
        if (zone.empty()) return std::nullopt;
        // Digits up to 65535 are taken as the interface index itself; any other zone is looked up
        // as an interface name, and an unknown name fails the parse.
        if (auto numeric = port_number_parse(zone)) {
            scope = *numeric;
        } else {
            scope = if_nametoindex(zone.c_str());
            if (scope == 0) return std::nullopt;
        }
    }
    SocketAddress a;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_scope_id = scope;
    a.length = sizeof(sockaddr_in6);
    return a;
}

template <class Query>
std::optional<SocketAddress> ask_socket(int fd, Query query) {
    SocketAddress a;
    // The length goes in as the room available and comes back as the size of the address.
    a.length = sizeof a.storage;
    if (query(fd, a.data(), &a.length) != 0) return std::nullopt;
    // Sockets of other families, such as Unix ones, have no IP address to show.
    if (a.storage.ss_family != AF_INET && a.storage.ss_family != AF_INET6) return std::nullopt;
    return a;
}

}  // namespace

std::uint16_t SocketAddress::port() const noexcept {
    if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string SocketAddress::ip_text() const {
    // The IPv6 size also has room for any IPv4 text and the terminator.
    char shown[INET6_ADDRSTRLEN] = {};
    if (is_v6()) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &v6->sin6_addr, shown, sizeof shown);
        std::string text = shown;
        // The scope is shown as a number even if it was written as a name: "fe80::1%eth0" with
        // index 2 gives "fe80::1%2", which parses back to the same scope.
        if (v6->sin6_scope_id != 0) text += "%" + std::to_string(v6->sin6_scope_id);
        return text;
    }
    // Whatever is not IPv6 is read as IPv4, so a default-constructed address shows as 0.0.0.0.
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, shown, sizeof shown);
    return shown;
}

std::string SocketAddress::text() const {
    if (is_v6()) return "[" + ip_text() + "]:" + std::to_string(port());
    return ip_text() + ":" + std::to_string(port());
}

std::optional<std::uint16_t> port_number_parse(std::string_view text) {
    // Five digits at most keep n within 99999, so it cannot overflow; "00080" is still 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

std::optional<SocketAddress> socket_address_parse(std::string_view text) {
    if (text.starts_with('[')) {
        // For "[::1]:80" close is 4: the IP is the 3 characters from 1, the port starts at 6.
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = port_number_parse(text.substr(close + 2));
        if (!port) return std::nullopt;
        return v6_address(text.substr(1, close - 1), *port);
    }
    // Without brackets only IPv4 is accepted: "::1:80" splits into "::1" and 80, and v4_address
    // refuses "::1".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = port_number_parse(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return v4_address(std::string(text.substr(0, colon)), *port);
}

std::optional<SocketAddress> ip_address_parse(std::string_view ip, std::uint16_t port) {
    if (auto v4 = v4_address(std::string(ip), port)) return v4;
    return v6_address(ip, port);
}

std::optional<SocketAddress> socket_local_address(int fd) { return ask_socket(fd, ::getsockname); }
std::optional<SocketAddress> socket_peer_address(int fd) { return ask_socket(fd, ::getpeername); }

}  // namespace qv
