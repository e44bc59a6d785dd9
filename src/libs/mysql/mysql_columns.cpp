// Column decoding rules and the conversion of rows into Objects.
#include "libs/mysql/mysql_columns.h"

#include <cstdio>

#include "lang/utf8_valid.h"
#include "vm/methods_string_json.h"

namespace qv {

// Turns what the server sends for a column into script values. The type name selects a decoding
// rule, with names not listed falling back to text, and the connection code applies that rule to
// produce a cell with the help of the date, time, unsigned and text functions here. The last
// functions then convert cells to script Values, cells with their names to an Object, and a whole
// row set to an Array. Values a script Int or string cannot hold directly change form on the way:
// large unsigned numbers become decimal text and bytes that are not UTF-8 become Base64.
MysqlDecode mysql_decode_for(std::string_view t) {
    if (t == "BOOLEAN") return MysqlDecode::Bool;
    if (t == "TINYINT" || t == "SMALLINT" || t == "MEDIUMINT" || t == "INT" || t == "BIGINT") return MysqlDecode::Signed;
    if (t == "TINYINT UNSIGNED" || t == "SMALLINT UNSIGNED" || t == "MEDIUMINT UNSIGNED" || t == "INT UNSIGNED" ||
        t == "BIGINT UNSIGNED" || t == "YEAR")
        return MysqlDecode::Unsigned;
    if (t == "BIT") return MysqlDecode::Bit;
    if (t == "FLOAT" || t == "DOUBLE") return MysqlDecode::Float;
    if (t == "DECIMAL") return MysqlDecode::Decimal;
    if (t == "DATE") return MysqlDecode::Date;
    if (t == "TIME") return MysqlDecode::Time;
    if (t == "DATETIME" || t == "TIMESTAMP") return MysqlDecode::DateTime;
    if (t == "JSON") return MysqlDecode::Json;
    if (t == "BINARY" || t == "VARBINARY" || t == "TINYBLOB" || t == "BLOB" || t == "MEDIUMBLOB" || t == "LONGBLOB")
        return MysqlDecode::Binary;
    return MysqlDecode::Text;
}

std::string mysql_fraction_text(std::uint64_t nanos) {
    if (nanos == 0) return {};
    char buf[32];
    // The shortest of 3, 6 or 9 digits that loses nothing is used: 250000000 gives ".250", 1000
    // gives ".000001", and 123456789 needs all nine. The zero padding matters, since 1000 ns would
    // otherwise read as ".1".
    if (nanos % 1000000 == 0) {
        std::snprintf(buf, sizeof buf, ".%03llu", static_cast<unsigned long long>(nanos / 1000000));
    } else if (nanos % 1000 == 0) {
        std::snprintf(buf, sizeof buf, ".%06llu", static_cast<unsigned long long>(nanos / 1000));
    } else {
        std::snprintf(buf, sizeof buf, ".%09llu", static_cast<unsigned long long>(nanos));
    }
    return buf;
}

std::string mysql_date_text(const MysqlTimeParts& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
    return buf;
}

std::string mysql_datetime_text(const MysqlTimeParts& t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf + mysql_fraction_text(t.nanos);
}

Result<std::string> mysql_time_text(const MysqlTimeParts& t) {
    // A TIME column holds a duration (-838:59:59 to 838:59:59); only the
    // part that is a time of day reads as one.
    if (t.negative || t.day != 0 || t.hour > 23 || t.minute > 59 || t.second > 59) {
        // Days are folded into the hours for the message, so a value of 1 day and 2 hours is shown
        // as 26:00:00.
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.negative ? "-" : "", t.day * 24 + t.hour, t.minute,
                      t.second);
        return fail(std::string("TIME value ") + buf + " is not a time of day (00:00:00 to 23:59:59.999999999)");
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t.hour, t.minute, t.second);
    return buf + mysql_fraction_text(t.nanos);
}

Result<std::uint64_t> mysql_unsigned_from_bytes(std::span<const std::uint8_t> bytes) {
    // A ninth byte would push the first one out of the 64-bit result without notice, so longer
    // input is refused.
    if (bytes.size() > 8)
        return fail("an unsigned value of " + std::to_string(bytes.size()) + " bytes does not fit in 8 bytes");
    std::uint64_t n = 0;
    // The first byte is the most significant: 0x01 0x02 gives (1 << 8) | 2 = 258. Empty input
    // gives 0.
    for (std::uint8_t b : bytes) n = (n << 8) | b;
    return n;
}

MysqlCell mysql_unsigned_cell(std::uint64_t n) {
    // 9223372036854775807 is still an integer; one more is returned as the text
    // "9223372036854775808" instead of turning negative in the cast.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::to_string(n);
    return static_cast<std::int64_t>(n);
}

std::string mysql_base64(std::string_view bytes) { return base64_encode(bytes, Base64Variant::Standard); }

MysqlCell mysql_text_cell(std::string bytes) {
    if (utf8_is_valid(bytes)) return bytes;
    return mysql_base64(bytes);
}

Value mysql_cell_value(const MysqlCell& cell) {
    // The case numbers are positions in the MysqlCell variant, so reordering its alternatives
    // means changing this switch too.
    switch (cell.index()) {
        case 0: return Value::null();
        case 1: return Value::boolean(std::get<bool>(cell));
        case 2: return Value::integer(std::get<std::int64_t>(cell));
        case 3: return Value::number(std::get<double>(cell));
        case 4: return Value::string(std::get<std::string>(cell));
        default: {
            const std::string& text = std::get<MysqlJsonText>(cell).text;
            // Text that does not parse as JSON is handed over as a plain string, so the row is
            // still delivered.
            if (auto v = json_text_to_value(text)) return std::move(*v);
            return Value::string(text);
        }
    }
}

Value mysql_row_object(const std::vector<std::string>& names, const std::vector<MysqlCell>& cells) {
    Value row = Value::new_object();
    auto& m = row.as_object().map;
    // The loop ends at the shorter of the two lists, so neither is read past its end.
    for (std::size_t i = 0; i < cells.size() && i < names.size(); ++i) m.set(names[i], mysql_cell_value(cells[i]));
    return row;
}

Value mysql_rows_array(const MysqlRowSet& rows) {
    Value out = Value::new_array();
    ValueItems& items = out.as_array().items;
    items.reserve(rows.rows.size());
    for (const auto& cells : rows.rows) items.push_back(mysql_row_object(rows.names, cells));
    return out;
}

}  // namespace qv
