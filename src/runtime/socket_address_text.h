// IP socket addresses and their texts: the display form scripts see
// ("127.0.0.1:80", "[::1]:8080") and the literals they write.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* data() noexcept { return reinterpret_cast<sockaddr*>(&storage); }
    bool is_v6() const noexcept { return storage.ss_family == AF_INET6; }
    std::uint16_t port() const noexcept;
    // The IP address alone: "127.0.0.1", "::1".
    std::string ip_text() const;
    // IPv4 address, colon, port; or the IPv6 address in brackets, colon, port.
    std::string text() const;
};

// A decimal port from 0 to 65535; none for anything else.
std::optional<std::uint16_t> port_number_parse(std::string_view text);

// An IP literal with a port: "1.2.3.4:80", "[::1]:80" (an IPv6 scope after
// "%" allowed); none for anything else.
std::optional<SocketAddress> socket_address_parse(std::string_view text);
// An IP address without brackets ("1.2.3.4", "::1", "fe80::1%eth0") and a port.
std::optional<SocketAddress> ip_address_parse(std::string_view ip, std::uint16_t port);

// The addresses a socket is bound and connected to; none when the system
// cannot tell.
std::optional<SocketAddress> socket_local_address(int fd);
std::optional<SocketAddress> socket_peer_address(int fd);

}  // namespace qv
