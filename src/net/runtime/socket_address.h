// Address texts as scripts write them ("127.0.0.1:80", "[::1]:0",
// "localhost:8080"), the socket addresses they resolve to, and the display
// form of a socket address ("127.0.0.1:80", "[::1]:8080").
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "net/runtime/net_messages.h"
#include "runtime/io_runtime.h"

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

// An IP literal with a port: "1.2.3.4:80", "[::1]:80" (an IPv6 scope after
// "%" allowed); none for anything else.
std::optional<SocketAddress> socket_address_parse(std::string_view text);

// What an address text names: an IP socket address, or a host name (or an
// IP address without brackets) and a port after the last colon.
struct AddressTarget {
    std::optional<SocketAddress> literal;
    std::string host;
    std::uint16_t port = 0;
};
// Invalid input "invalid socket address" without a colon, "invalid port
// value" for a port that is not a number from 0 to 65535.
Result<AddressTarget, NetIoError> address_text_target(std::string_view text);

using ResolvedAddresses = std::vector<SocketAddress>;
using ResolveDone = std::function<void(Result<ResolvedAddresses, NetIoError>)>;

// Resolves an address text with the system resolver, on the calling thread.
Result<ResolvedAddresses, NetIoError> address_text_resolve(std::string_view text);
// The same without blocking: the resolver works on a thread of its own and
// `done` runs on `context`.
void address_text_resolve_async(IoContext& context, std::string_view text, ResolveDone done);

// Invalid input "could not resolve to any address": a name with no address.
NetIoError no_address_error();

}  // namespace qv
