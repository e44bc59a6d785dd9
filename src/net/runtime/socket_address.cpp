/*
 * Turns an address text into socket addresses, either blocking or through Asio's resolver. Both
 * ways first split the text with address_text_target and skip the resolver when it yields a
 * literal address. Otherwise they look the host up, drop repeated addresses and put failures into
 * the same wording.
 */
#include "net/runtime/socket_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <cstring>

namespace qv {

namespace asio = boost::asio;

namespace {

NetIoError resolver_error(int code) {
    // EAI_SYSTEM means the real cause is in errno, which has to be read before another call can
    // change it.
    if (code == EAI_SYSTEM) return NetIoError::from_errno(errno);
    return {NetIoError::Kind::Other, std::string("failed to lookup address information: ") + gai_strerror(code)};
}

// The resolver's errors by their getaddrinfo cause, as address_text_resolve
// words them.
NetIoError async_resolver_error(const boost::system::error_code& ec) {
    // Asio reports some lookup failures with its own netdb codes. They are mapped back to EAI
    // codes, so host_not_found gives the same text as EAI_NONAME from the blocking call.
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

// The first occurrence stays in place, so the resolver's order is preserved. Only the first
// `length` bytes of the storage are compared.
void keep_distinct(ResolvedAddresses& out, const SocketAddress& a) {
    for (const SocketAddress& seen : out)
        if (seen.length == a.length && std::memcmp(&seen.storage, &a.storage, a.length) == 0) return;
    out.push_back(a);
}

}  // namespace

Result<AddressTarget, NetIoError> address_text_target(std::string_view text) {
    AddressTarget target;
    // On this return host and port stay empty and 0, so callers must look at literal first.
    if ((target.literal = socket_address_parse(text))) return target;
    // The last colon separates the port: "localhost:8080" gives host "localhost" and port 8080,
    // while "::1:80" gives host "::1" and port 80, which then becomes a literal.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(NetIoError::invalid_input("invalid socket address"));
    auto port = port_number_parse(text.substr(colon + 1));
    if (!port) return fail(NetIoError::invalid_input("invalid port value"));
    target.host = std::string(text.substr(0, colon));
    target.port = *port;
    target.literal = ip_address_parse(target.host, target.port);
    return target;
}

Result<ResolvedAddresses, NetIoError> address_text_resolve(std::string_view text) {
    auto target = address_text_target(text);
    if (!target) return fail(std::move(target).error());
    if (target.value().literal) return ResolvedAddresses{*target.value().literal};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(target.value().port);
    if (int rc = getaddrinfo(target.value().host.c_str(), port.c_str(), &hints, &list); rc != 0)
        return fail(resolver_error(rc));
    ResolvedAddresses out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // The length check keeps the copy below inside the storage. If every entry is skipped the
        // result is an empty list, not an error.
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
    // The target owns a copy of the host, so the text need not outlive this call.
    auto target = address_text_target(text);
    // Even an immediate result is posted, so `done` never runs inside this call.
    if (!target) return asio::post(context, [done, e = std::move(target).error()] { done(fail(e)); });
    if (target.value().literal)
        return asio::post(context, [done, a = *target.value().literal] { done(ResolvedAddresses{a}); });
    // The handler keeps the resolver alive, since destroying it would cancel the lookup.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(context);
    resolver->async_resolve(target.value().host, std::to_string(target.value().port),
                            asio::ip::tcp::resolver::numeric_service,
                            [resolver, done](const boost::system::error_code& ec,
                                             const asio::ip::tcp::resolver::results_type& results) {
                                if (ec) return done(fail(async_resolver_error(ec)));
                                ResolvedAddresses out;
                                for (const auto& entry : results) keep_distinct(out, socket_address_of(entry.endpoint()));
                                done(std::move(out));
                            });
}

NetIoError no_address_error() { return NetIoError::invalid_input("could not resolve to any address"); }

}  // namespace qv
