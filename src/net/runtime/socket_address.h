// Address texts as scripts write them ("127.0.0.1:80", "[::1]:0",
// "localhost:8080") and the socket addresses they resolve to.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "net/runtime/net_messages.h"
#include "runtime/io_runtime.h"
#include "runtime/socket_address_text.h"

namespace qv {

// An Asio endpoint (anything with data(), size() and resize()) and the
// socket address it holds, both ways.
template <class Endpoint>
SocketAddress socket_address_of(const Endpoint& endpoint) {
    SocketAddress a;
    std::memcpy(a.data(), endpoint.data(), endpoint.size());
    a.length = static_cast<socklen_t>(endpoint.size());
    return a;
}
template <class Endpoint>
Endpoint endpoint_of(const SocketAddress& a) {
    Endpoint endpoint;
    std::memcpy(endpoint.data(), a.data(), a.length);
    endpoint.resize(a.length);
    return endpoint;
}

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
