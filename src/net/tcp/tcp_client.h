// TCP connections as scripts use them through `TcpClient` values: the
// blocking connect, read, write and close of client connections, the writes
// of server-accepted ones (through their write task), and the methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

// `net.connect` with type "tcp": connects to `address` (host, colon, port),
// trying each address it resolves to, within `limit` when there is one, and
// registers the connection; the TcpClient value.
Result<Value> tcp_connect(const std::string& address, std::optional<std::chrono::milliseconds> limit);

// The methods of a TcpClient value (write, send, read, read_bytes, close).
Result<Value> tcp_client_method(std::uint64_t id, std::string_view name, const std::vector<Value>& args);

Result<std::vector<std::uint8_t>> tcp_client_read(std::uint64_t id);
Result<std::uint64_t> tcp_client_write(std::uint64_t id, std::span<const std::uint8_t> bytes);
// Takes the connection out of the table and ends it; true also for an id
// that is not registered.
Result<Value> tcp_client_close(std::uint64_t id);

}  // namespace qv
