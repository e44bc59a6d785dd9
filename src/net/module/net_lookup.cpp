/*
 * Resolves host names and finds the address this machine sends from. Both net_local_ip and
 * net_interfaces rest on local_ip_probe, which connects a UDP socket and asks the system which
 * local address it got. Neither passes a failed probe on to the script: one answers with the
 * loopback address, the other leaves the default entry out.
 */
#include "net/module/net_lookup.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lang/value_text.h"
#include "net/runtime/socket_address.h"
#include "platform/os_error.h"

namespace qv {
namespace {

// A public address on port 80: connecting a UDP socket to it only makes the
// system choose the outgoing interface.
constexpr std::string_view kProbeDestination = "8.8.8.8:80";

// Owns one descriptor and closes it on every way out of the probe. Copying is deleted because two
// owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

Value interface_entry(const char* name, const std::string& ip, bool v6, bool internal) {
    ObjectMap entry;
    entry.set(std::string_view("name"), Value::string(name));
    entry.set(std::string_view("ip"), Value::string(ip));
    entry.set(std::string_view("family"), Value::string(v6 ? "IPv6" : "IPv4"));
    entry.set(std::string_view("internal"), Value::boolean(internal));
    return value_object_from_map(std::move(entry));
}

}  // namespace

Result<Value> net_resolve(const std::vector<Value>& args) {
    const std::string host = args.empty() ? std::string() : value_to_string(args[0]);
    if (host.empty()) return fail(std::string("net.resolve() requires hostname argument"));
    // The resolver takes an address with a port, so port 0 is added to the host; only the IP text
    // of the answers is used.
    auto resolved = address_text_resolve(host + ":0");
    if (!resolved) return fail("Resolving host `" + host + "` failed: " + resolved.error().text);
    std::vector<Value> ips;
    std::vector<std::string> seen;
    for (const SocketAddress& a : resolved.value()) {
        std::string ip = a.ip_text();
        bool known = false;
        // Keeps the first of equal texts: answers A, B, A give A, B.
        for (const std::string& s : seen) known = known || s == ip;
        if (known) continue;
        ips.push_back(Value::string(ip));
        seen.push_back(std::move(ip));
    }
    return value_array_from(std::move(ips));
}

Result<std::string> local_ip_probe() {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started meanwhile.
    Descriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The zeroed address and port leave both choices to the system. If the socket could not be
    // created, bind is skipped, so errno still tells why.
    if (socket.get() < 0 || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return fail("failed to create UDP detection socket: " + os_error_text(errno));
    auto destinations = address_text_resolve(kProbeDestination);
    if (!destinations) return fail("failed to detect local IP address: " + destinations.error().text);
    // Reported when the resolver gives an empty list and the loop has no error of its own.
    std::string last = no_address_error().text;
    bool connected = false;
    for (const SocketAddress& a : destinations.value()) {
        if (::connect(socket.get(), a.data(), a.length) == 0) {
            connected = true;
            break;
        }
        // Saved at once, as the next attempt may overwrite errno. The last failure is the one
        // reported.
        last = os_error_text(errno);
    }
    if (!connected) return fail("failed to detect local IP address: " + last);
    SocketAddress local;
    // getsockname reads this as the room available and replaces it with the size of the address
    // written.
    local.length = sizeof local.storage;
    if (::getsockname(socket.get(), local.data(), &local.length) != 0)
        return fail("failed to read local IP address: " + os_error_text(errno));
    return local.ip_text();
}

Value net_local_ip() {
    auto ip = local_ip_probe();
    return Value::string(ip ? ip.value() : std::string("127.0.0.1"));
}

Value net_interfaces() {
    std::vector<Value> entries;
    // A colon occurs in IPv6 text but not in dotted IPv4 text, so it decides the family.
    if (auto ip = local_ip_probe())
        entries.push_back(interface_entry("default", ip.value(), ip.value().find(':') != std::string::npos, false));
    entries.push_back(interface_entry("loopback", "127.0.0.1", false, true));
    return value_array_from(std::move(entries));
}

}  // namespace qv
