// The message texts every network service shares, and the I/O error record
// they are made from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// An operating-system I/O error as the messages show it: what kind of
// failure it is, and its own text ("Connection refused (os error 111)").
struct NetIoError {
    enum class Kind {
        NotFound,
        PermissionDenied,
        ConnectionRefused,
        ConnectionReset,
        ConnectionAborted,
        NotConnected,
        AddrInUse,
        AddrNotAvailable,
        InvalidInput,
        TimedOut,
        Other,
    };
    Kind kind = Kind::Other;
    std::string text;

    // From the system's error number.
    static NetIoError from_errno(int errnum);
    // From an error code's parts: the system's (or generic) category by its
    // number, the resolver's ("failed to lookup address information: {}"),
    // any other by its message (kind Other).
    static NetIoError from_code(int value, std::string_view category, const std::string& message);
    static NetIoError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
};

// From an error code of any library that has value(), category().name()
// and message() (the system's, Asio's).
template <class ErrorCode>
NetIoError net_io_error(const ErrorCode& code) {
    return NetIoError::from_code(code.value(), code.category().name(), code.message());
}

// "connection refused ({})" and the other texts by kind; the error's own
// text alone for the kinds without one.
std::string net_error_text(const NetIoError& error);
// "net.listen({protocol}): Listening on `{address}` failed: {net_error_text}"
std::string net_listen_error_text(std::string_view protocol, std::string_view address, const NetIoError& error);
// "net.connect({protocol}): failed to connect to `{address}`: {net_error_text}"
std::string net_connect_error_text(std::string_view protocol, std::string_view address, const NetIoError& error);
// "{operation}: {net_error_text}"
std::string net_op_error_text(std::string_view operation, const NetIoError& error);
// "{operation}: {thing} is closed"
std::string net_closed_error_text(std::string_view operation, std::string_view thing);
// "{operation}: write queue is full"
std::string net_write_queue_full_text(std::string_view operation);
// "{operation}: message size of {size} bytes exceeds the {limit}-byte limit"
std::string net_message_too_large_text(std::string_view operation, std::uint64_t size, std::uint64_t limit);
// "{operation}: network event queue is full"
std::string net_queue_full_text(std::string_view operation);

}  // namespace qv
