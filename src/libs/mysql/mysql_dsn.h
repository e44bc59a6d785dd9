// MySQL DSNs: mysql://user:password@host:port/database?options, read with
// the shared URL parser, and their redaction for messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

enum class MysqlSslMode : std::uint8_t { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

struct MysqlConnectOptions {
    std::string host = "localhost";
    std::uint16_t port = 3306;
    std::string user = "root";
    std::optional<std::string> password;
    std::optional<std::string> database;
    MysqlSslMode ssl_mode = MysqlSslMode::Preferred;
    std::optional<std::string> ssl_ca, ssl_cert, ssl_key;
    std::string charset = "utf8mb4";
    std::optional<std::string> collation;
    std::string time_zone = "+00:00";
    std::optional<std::string> socket;
    std::size_t statement_cache_capacity = 100;
};

Result<MysqlConnectOptions> mysql_parse_dsn(std::string_view dsn);

// The DSN with its password shown as "***"; "<invalid-dsn>" when it is no URL.
std::string mysql_redact_dsn(std::string_view dsn);
// A client error's text with every occurrence of the DSN redacted.
std::string mysql_error_text(std::string_view error, std::string_view dsn);

}  // namespace qv
