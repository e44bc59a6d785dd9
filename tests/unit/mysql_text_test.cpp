// The MySQL module's server-free parts: the settings' reading rules, DSN
// redaction, statement rendering, INSERT recognition and widening, and the
// column value texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "libs/mysql/mysql_columns.h"
#include "libs/mysql/mysql_config.h"
#include "libs/mysql/mysql_dsn.h"
#include "libs/mysql/mysql_sql_text.h"

namespace qv {
namespace {

using Vars = std::vector<std::pair<const char*, const char*>>;

// Sets the MySQL variables for one reading and restores them after.
class MysqlEnv {
public:
    explicit MysqlEnv(std::vector<std::pair<const char*, const char*>> vars) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        for (auto [name, value] : vars) ::setenv(name, value, 1);
    }
    ~MysqlEnv() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

private:
    static constexpr const char* kNames[] = {
        "QV_MYSQL_POOL",           "QV_MYSQL_POOL_LIMIT",        "QV_MYSQL_POOL_MIN_CONNECTIONS",
        "QV_MYSQL_POOL_MAX_CONNECTIONS", "QV_MYSQL_POOL_IDLE_TTL_MS", "QV_MYSQL_CONNECT_TIMEOUT_MS",
        "QV_MYSQL_QUERY_TIMEOUT_MS", "QV_MYSQL_SLOW_MS"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string config_error(std::vector<std::pair<const char*, const char*>> vars) {
    MysqlEnv env(std::move(vars));
    auto c = mysql_config_from_env();
    return c ? std::string("no error") : c.error();
}

TEST(MysqlConfigReading, DefaultsAndSwitch) {
    {
        MysqlEnv env(Vars{});
        auto c = mysql_config_from_env();
        ASSERT_TRUE(c);
        EXPECT_EQ(c.value().pool_limit, 16u);
        EXPECT_EQ(c.value().min_connections, 0u);
        EXPECT_EQ(c.value().max_connections, 8u);
        EXPECT_EQ(c.value().idle_ttl_ms, 300000u);
        EXPECT_EQ(c.value().connect_timeout_ms, 5000u);
        EXPECT_EQ(c.value().query_timeout_ms, 30000u);
        EXPECT_EQ(c.value().slow_ms, 0u);
        EXPECT_TRUE(c.value().enabled);
    }
    for (const char* off : {" Off ", "0", "FALSE", "no"}) {
        MysqlEnv env(Vars{{"QV_MYSQL_POOL", off}});
        auto c = mysql_config_from_env();
        ASSERT_TRUE(c) << off;
        EXPECT_FALSE(c.value().enabled) << off;
    }
    MysqlEnv env(Vars{{"QV_MYSQL_POOL", "Yes"}, {"QV_MYSQL_POOL_MIN_CONNECTIONS", "+3"}, {"QV_MYSQL_SLOW_MS", " 7 "}});
    auto c = mysql_config_from_env();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c.value().enabled);
    EXPECT_EQ(c.value().min_connections, 3u);
    EXPECT_EQ(c.value().slow_ms, 7u);
}

TEST(MysqlConfigReading, ErrorsInReadingOrder) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> vars;
        const char* message;
    };
    const Case cases[] = {
        {{{"QV_MYSQL_POOL_MIN_CONNECTIONS", "9"}},
         "QV_MYSQL_POOL_MIN_CONNECTIONS cannot be greater than QV_MYSQL_POOL_MAX_CONNECTIONS"},
        {{{"QV_MYSQL_POOL", "2"}}, "QV_MYSQL_POOL must be true/false or 1/0"},
        {{{"QV_MYSQL_POOL_LIMIT", "0"}}, "QV_MYSQL_POOL_LIMIT must be an integer between 1 and 256"},
        {{{"QV_MYSQL_POOL_LIMIT", "257"}}, "QV_MYSQL_POOL_LIMIT must be an integer between 1 and 256"},
        {{{"QV_MYSQL_SLOW_MS", "-1"}}, "QV_MYSQL_SLOW_MS must be an integer not less than 0"},
        {{{"QV_MYSQL_POOL_MAX_CONNECTIONS", "0"}},
         "QV_MYSQL_POOL_MAX_CONNECTIONS must be an integer between 1 and 1024"},
        {{{"QV_MYSQL_POOL_MIN_CONNECTIONS", "1025"}},
         "QV_MYSQL_POOL_MIN_CONNECTIONS must be an integer between 0 and 1024"},
        // The first bad variable in reading order wins.
        {{{"QV_MYSQL_SLOW_MS", "x"}, {"QV_MYSQL_POOL", "maybe"}}, "QV_MYSQL_POOL must be true/false or 1/0"},
        {{{"QV_MYSQL_QUERY_TIMEOUT_MS", "1.5"}, {"QV_MYSQL_CONNECT_TIMEOUT_MS", "-2"}},
         "QV_MYSQL_CONNECT_TIMEOUT_MS must be an integer not less than 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(config_error(c.vars), c.message);
}

TEST(MysqlDsn, RedactionAndOptions) {
    EXPECT_EQ(mysql_redact_dsn("mysql://app:s3cret@db.local:3307/shop"), "mysql://app:***@db.local:3307/shop");
    EXPECT_EQ(mysql_redact_dsn("mysql://app@db.local/shop"), "mysql://app@db.local/shop");
    EXPECT_EQ(mysql_redact_dsn("not a url"), "<invalid-dsn>");
    const std::string dsn = "mysql://u:pw@h/db";
    EXPECT_EQ(mysql_error_text("bad `mysql://u:pw@h/db` twice mysql://u:pw@h/db", dsn),
              "bad `mysql://u:***@h/db` twice mysql://u:***@h/db");

    auto o = mysql_parse_dsn("mysql://a%40b:p%3Aw@127.0.0.1:3310/my%20db?ssl-mode=REQUIRED&charset=latin1&timezone=%2B02:00");
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o.value().user, "a@b");
    EXPECT_EQ(o.value().password, "p:w");
    EXPECT_EQ(o.value().host, "127.0.0.1");
    EXPECT_EQ(o.value().port, 3310);
    EXPECT_EQ(o.value().database, "my db");
    EXPECT_EQ(o.value().ssl_mode, MysqlSslMode::Required);
    EXPECT_EQ(o.value().charset, "latin1");
    EXPECT_EQ(o.value().time_zone, "+02:00");

    auto d = mysql_parse_dsn("mysql://h");
    ASSERT_TRUE(d);
    EXPECT_EQ(d.value().user, "root");
    EXPECT_EQ(d.value().port, 3306);
    EXPECT_FALSE(d.value().database);
    EXPECT_EQ(d.value().ssl_mode, MysqlSslMode::Preferred);
    EXPECT_EQ(d.value().charset, "utf8mb4");
    EXPECT_EQ(d.value().time_zone, "+00:00");
    EXPECT_FALSE(mysql_parse_dsn("postgres://h/db"));
    EXPECT_FALSE(mysql_parse_dsn("mysql://h/db?sslmode=sometimes"));
}

TEST(MysqlSqlText, RenderingWithBinds) {
    using P = std::vector<MysqlParam>;
    struct Case {
        const char* sql;
        P params;
        const char* shown;
    };
    const Case cases[] = {
        {"SELECT ?, '?'", {std::string("it's")}, "SELECT 'it''s', '?'"},
        {"SELECT ?, ?", {}, "SELECT ?, ?"},
        {"SELECT ?", {std::int64_t{1}, std::int64_t{2}}, "SELECT 1 /* extra binds: 1 */"},
        {"SELECT ?, ?, ?, ?", {std::monostate{}, true, false, 2.0}, "SELECT NULL, 1, 0, 2"},
        {"SELECT ?, ?", {0.5, std::numeric_limits<double>::infinity()}, "SELECT 0.5, NULL"},
        {"SELECT \"a\\\"?\" , ?", {std::string("b\\c")}, "SELECT \"a\\\"?\" , 'b\\\\c'"},
        {"SELECT ?", {MysqlBinary{{0x00, 0xff}}}, "SELECT X'00ff'"},
    };
    for (const Case& c : cases) EXPECT_EQ(render_sql_with_binds(c.sql, c.params), c.shown) << c.sql;
}

TEST(MysqlSqlText, InsertTemplates) {
    auto t = parse_insert_values("INSERT INTO t (a, b) VALUES (?, ?)");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->prefix, "INSERT INTO t (a, b) VALUES ");
    EXPECT_EQ(t->row_group, "(?, ?)");
    EXPECT_EQ(t->placeholders, 2u);
    EXPECT_EQ(build_multi_row_insert(*t, 3), "INSERT INTO t (a, b) VALUES (?, ?), (?, ?), (?, ?)");

    auto lower = parse_insert_values("  insert into t values(?, ?);");
    ASSERT_TRUE(lower);
    EXPECT_EQ(build_multi_row_insert(*lower, 2), "  insert into t values(?, ?), (?, ?);");
    auto quoted = parse_insert_values("INSERT INTO t VALUES (?, '?')");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->placeholders, 1u);
    auto nested = parse_insert_values("INSERT INTO t VALUES (CONCAT(?, ')'), NOW())");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->row_group, "(CONCAT(?, ')'), NOW())");
    auto table_named_values = parse_insert_values("INSERT INTO vvalues VALUES (?)");
    ASSERT_TRUE(table_named_values);
    EXPECT_EQ(table_named_values->prefix, "INSERT INTO vvalues VALUES ");
    // A VALUES word not followed by a group is passed over.
    auto later = parse_insert_values("INSERT INTO t (`values`) VALUES (?)");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->prefix, "INSERT INTO t (`values`) VALUES ");

    for (const char* no : {"INSERT INTO t VALUES (?) ON DUPLICATE KEY UPDATE a = 1", "UPDATE t SET a = ? WHERE id = ?",
                           "INSERTED INTO t VALUES (?)", "INSERT INTO t VALUES (1, 2)", "INSERT INTO t VALUES (?",
                           "INSERT INTO t SELECT ?", "INSERT INTO t VALUES ('values (?)'"})
        EXPECT_FALSE(parse_insert_values(no)) << no;
}

TEST(MysqlColumnTexts, DatesTimesAndNumbers) {
    MysqlTimeParts d;
    d.year = 2024;
    d.month = 2;
    d.day = 29;
    d.hour = 10;
    EXPECT_EQ(mysql_date_text(d), "2024-02-29");
    EXPECT_EQ(mysql_datetime_text(d), "2024-02-29 10:00:00");
    d.nanos = 250000000;
    EXPECT_EQ(mysql_datetime_text(d), "2024-02-29 10:00:00.250");
    EXPECT_EQ(mysql_fraction_text(500000000), ".500");
    EXPECT_EQ(mysql_fraction_text(1000), ".000001");
    EXPECT_EQ(mysql_fraction_text(123456789), ".123456789");

    MysqlTimeParts t;
    t.hour = 23;
    t.minute = 59;
    t.second = 59;
    t.nanos = 999999000;
    EXPECT_EQ(mysql_time_text(t).value(), "23:59:59.999999");
    t.negative = true;
    EXPECT_FALSE(mysql_time_text(t));
    MysqlTimeParts long_time;
    long_time.hour = 25;
    auto refused = mysql_time_text(long_time);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("25:00:00"), std::string::npos) << refused.error();

    const std::uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FALSE(mysql_unsigned_from_bytes(nine));
    const std::uint8_t two[2] = {1, 2};
    EXPECT_EQ(mysql_unsigned_from_bytes(two).value(), 258u);
    EXPECT_EQ(value_to_string(mysql_cell_value(mysql_unsigned_cell(18446744073709551615ull))), "18446744073709551615");
    EXPECT_TRUE(mysql_cell_value(mysql_unsigned_cell(5)).is_int());
    EXPECT_EQ(value_to_string(mysql_cell_value(mysql_text_cell(std::string("\xff\xfe", 2)))), "//4=");
    EXPECT_EQ(mysql_decode_for("BOOLEAN"), MysqlDecode::Bool);
    EXPECT_EQ(mysql_decode_for("ENUM"), MysqlDecode::Text);
}

TEST(MysqlColumnTexts, JsonDocuments) {
    auto json = [](const char* text) { return mysql_cell_value(MysqlJsonText{text}); };
    EXPECT_EQ(value_to_json(json(R"({"b": 1, "a": [true, null, 2.5]})")), R"({"a":[true,null,2.5],"b":1})");
    EXPECT_TRUE(json("9223372036854775808").is_float());
    EXPECT_TRUE(json("-9223372036854775808").is_int());
    EXPECT_TRUE(json("1.0").is_float());
    const Value bad = json("{bad");
    ASSERT_TRUE(bad.is_string());
    EXPECT_EQ(bad.text(), "{bad");
    // A repeated column name keeps its first place and its last value.
    const Value row = mysql_row_object({"x", "y", "x"}, {MysqlCell{std::int64_t{1}}, MysqlCell{}, MysqlCell{std::int64_t{2}}});
    EXPECT_EQ(value_to_json(row), R"({"x":2,"y":null})");
}

}  // namespace
}  // namespace qv
