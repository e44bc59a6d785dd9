#include "net/runtime/socket_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <cstring>

namespace qv {

namespace asio = boost::asio;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
}

std::optional<SocketAddress> v4_address(const std::string& ip, std::uint16_t port) {
    SocketAddress a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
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
        if (auto numeric = parse_port(zone); numeric && zone.size() <= 5) {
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

std::optional<SocketAddress> ip_literal(const std::string& host, std::uint16_t port) {
    if (auto v4 = v4_address(host, port)) return v4;
    return v6_address(host, port);
}

NetIoError resolver_error(int code) {
    if (code == EAI_SYSTEM) return NetIoError::from_errno(errno);
    return {NetIoError::Kind::Other, std::string("failed to lookup address information: ") + gai_strerror(code)};
}

// The resolver's errors by their getaddrinfo cause, as address_text_resolve
// words them.
NetIoError async_resolver_error(const boost::system::error_code& ec) {
    if (ec.category() == asio::error::get_netdb_category()) {
        switch (ec.value()) {
            case asio::error::host_not_found: return resolver_error(EAI_NONAME);
            case asio::error::host_not_found_try_again: return resolver_error(EAI_AGAIN);
            case asio::error::no_data: return resolver_error(EAI_NODATA);
            default: return resolver_error(EAI_FAIL);
        }
    }
    if (ec.category() == asio::error::get_addrinfo_category()) return resolver_error(ec.value());
    return NetIoError::from_code(ec.value(), ec.category().name(), ec.message());
}

void keep_distinct(ResolvedAddresses& out, const SocketAddress& a) {
    for (const SocketAddress& seen : out)
        if (seen.length == a.length && std::memcmp(&seen.storage, &a.storage, a.length) == 0) return;
    out.push_back(a);
}

}  // namespace

std::uint16_t SocketAddress::port() const noexcept {
    if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

std::string SocketAddress::ip_text() const {
    char shown[INET6_ADDRSTRLEN] = {};
    if (is_v6()) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &v6->sin6_addr, shown, sizeof shown);
        std::string text = shown;
        if (v6->sin6_scope_id != 0) text += "%" + std::to_string(v6->sin6_scope_id);
        return text;
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, shown, sizeof shown);
    return shown;
}

std::string SocketAddress::text() const {
    if (is_v6()) return "[" + ip_text() + "]:" + std::to_string(port());
    return ip_text() + ":" + std::to_string(port());
}

std::optional<SocketAddress> socket_address_parse(std::string_view text) {
    if (text.starts_with('[')) {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        return v6_address(text.substr(1, close - 1), *port);
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return v4_address(std::string(text.substr(0, colon)), *port);
}

Result<AddressTarget, NetIoError> address_text_target(std::string_view text) {
    AddressTarget target;
    if ((target.literal = socket_address_parse(text))) return target;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(NetIoError::invalid_input("invalid socket address"));
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return fail(NetIoError::invalid_input("invalid port value"));
    target.host = std::string(text.substr(0, colon));
    target.port = *port;
    target.literal = ip_literal(target.host, target.port);
    return target;
}

Result<ResolvedAddresses, NetIoError> address_text_resolve(std::string_view text) {
    auto target = address_text_target(text);
    if (!target) return fail(std::move(target).error());
    if (target.value().literal) return ResolvedAddresses{*target.value().literal};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(target.value().port);
    if (int rc = getaddrinfo(target.value().host.c_str(), port.c_str(), &hints, &list); rc != 0)
        return fail(resolver_error(rc));
    ResolvedAddresses out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = static_cast<socklen_t>(ai->ai_addrlen);
        keep_distinct(out, a);
    }
    freeaddrinfo(list);
    return out;
}

void address_text_resolve_async(IoContext& context, std::string_view text, ResolveDone done) {
    auto target = address_text_target(text);
    if (!target) return asio::post(context, [done, e = std::move(target).error()] { done(fail(e)); });
    if (target.value().literal)
        return asio::post(context, [done, a = *target.value().literal] { done(ResolvedAddresses{a}); });
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(context);
    resolver->async_resolve(target.value().host, std::to_string(target.value().port),
                            asio::ip::tcp::resolver::numeric_service,
                            [resolver, done](const boost::system::error_code& ec,
                                             const asio::ip::tcp::resolver::results_type& results) {
                                if (ec) return done(fail(async_resolver_error(ec)));
                                ResolvedAddresses out;
                                for (const auto& entry : results) {
                                    const auto endpoint = entry.endpoint();
                                    SocketAddress a;
                                    std::memcpy(&a.storage, endpoint.data(), endpoint.size());
                                    a.length = static_cast<socklen_t>(endpoint.size());
                                    keep_distinct(out, a);
                                }
                                done(std::move(out));
                            });
}

NetIoError no_address_error() { return NetIoError::invalid_input("could not resolve to any address"); }

}  // namespace qv
