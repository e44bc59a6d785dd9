/*
 * Turns system and library error codes into one record of kind and text, and builds the wording of
 * network errors from it. An error number is first sorted into a kind; `net_error_text` then puts
 * that kind's plain phrase before the system's own text, and the listen, connect and operation
 * texts wrap the result with their context. The functions keep no state, so any thread may call
 * them.
 */
#include "net/runtime/net_messages.h"

#include <cerrno>

#include "platform/os_error.h"

namespace qv {
namespace {

using Kind = NetIoError::Kind;

// Several numbers may share a kind, as EPERM and EACCES do. A number without a case becomes Other,
// which loses nothing, since the system's text is kept beside the kind.
Kind kind_of_errno(int errnum) {
    switch (errnum) {
        case ENOENT: return Kind::NotFound;
        case EPERM:
        case EACCES: return Kind::PermissionDenied;
        case ECONNREFUSED: return Kind::ConnectionRefused;
        case ECONNRESET: return Kind::ConnectionReset;
        case ECONNABORTED: return Kind::ConnectionAborted;
        case ENOTCONN: return Kind::NotConnected;
        case EADDRINUSE: return Kind::AddrInUse;
        case EADDRNOTAVAIL: return Kind::AddrNotAvailable;
        case EINVAL: return Kind::InvalidInput;
        case ETIMEDOUT: return Kind::TimedOut;
        default: return Kind::Other;
    }
}

std::string operation_text(std::string_view operation, std::string_view rest) {
    std::string text(operation);
    text += ": ";
    text += rest;
    return text;
}

}  // namespace

NetIoError NetIoError::from_errno(int errnum) { return {kind_of_errno(errnum), os_error_text(errnum)}; }

NetIoError NetIoError::from_code(int value, std::string_view category, const std::string& message) {
    // Only these two categories carry numbers that are `errno` values. For them the passed message
    // is dropped and the text is made anew from the number, so an error reads the same whether it
    // came from a system call or from Asio.
    if (category == "system" || category == "generic") return from_errno(value);
    // Resolver codes are numbered separately; sent through `from_errno`, they could match an
    // unrelated system error.
    if (category == "asio.netdb" || category == "asio.addrinfo")
        return {Kind::Other, "failed to lookup address information: " + message};
    return {Kind::Other, message};
}

std::string net_error_text(const NetIoError& error) {
    // Stays null only for Other, which returns before the lead is used. A new kind needs a case
    // here, because a string cannot be built from a null pointer. On Linux, error 111 gives
    // "connection refused (Connection refused (os error 111))".
    const char* lead = nullptr;
    switch (error.kind) {
        case Kind::NotFound: lead = "target does not exist"; break;
        case Kind::PermissionDenied: lead = "permission denied"; break;
        case Kind::ConnectionRefused: lead = "connection refused"; break;
        case Kind::ConnectionReset: lead = "connection was reset by the peer"; break;
        case Kind::ConnectionAborted: lead = "connection was aborted"; break;
        case Kind::NotConnected: lead = "connection was not established"; break;
        case Kind::AddrInUse: lead = "address is already in use"; break;
        case Kind::AddrNotAvailable: lead = "address is not available"; break;
        case Kind::InvalidInput: lead = "invalid address or parameters"; break;
        case Kind::TimedOut: lead = "operation timed out"; break;
        case Kind::Other: return error.text;
    }
    return std::string(lead) + " (" + error.text + ")";
}

std::string net_listen_error_text(std::string_view protocol, std::string_view address, const NetIoError& error) {
    return "net.listen(" + std::string(protocol) + "): Listening on `" + std::string(address) +
           "` failed: " + net_error_text(error);
}

std::string net_connect_error_text(std::string_view protocol, std::string_view address, const NetIoError& error) {
    return "net.connect(" + std::string(protocol) + "): failed to connect to `" + std::string(address) +
           "`: " + net_error_text(error);
}

std::string net_op_error_text(std::string_view operation, const NetIoError& error) {
    return operation_text(operation, net_error_text(error));
}

std::string net_closed_error_text(std::string_view operation, std::string_view thing) {
    return operation_text(operation, std::string(thing) + " is closed");
}

std::string net_write_queue_full_text(std::string_view operation) {
    return operation_text(operation, "write queue is full");
}

// Only words the refusal; the comparison is the caller's. With a size of 2000 and a limit of 1000
// it ends in "message size of 2000 bytes exceeds the 1000-byte limit".
std::string net_message_too_large_text(std::string_view operation, std::uint64_t size, std::uint64_t limit) {
    return operation_text(operation, "message size of " + std::to_string(size) + " bytes exceeds the " +
                                         std::to_string(limit) + "-byte limit");
}

std::string net_queue_full_text(std::string_view operation) {
    return operation_text(operation, "network event queue is full");
}

}  // namespace qv
