// Column values: the type names of result columns, the texts of dates and
// times, and the conversion of decoded rows into script Objects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"
#include "libs/mysql/mysql_connection.h"

namespace qv {

// How a column of a type name is decoded.
enum class MysqlDecode : std::uint8_t { Bool, Signed, Unsigned, Bit, Float, Decimal, Date, Time, DateTime, Json, Binary, Text };
MysqlDecode mysql_decode_for(std::string_view type_name);

// Calendar parts of a date, time or date-time value as the server sends it.
struct MysqlTimeParts {
    std::uint32_t year = 0, month = 0, day = 0;
    std::uint32_t hour = 0, minute = 0, second = 0;
    std::uint64_t nanos = 0;
    bool negative = false;
};
std::string mysql_date_text(const MysqlTimeParts& t);      // %Y-%m-%d
std::string mysql_datetime_text(const MysqlTimeParts& t);  // %Y-%m-%d %H:%M:%S%.f
// %H:%M:%S%.f, or the reason the value is no time of day.
Result<std::string> mysql_time_text(const MysqlTimeParts& t);
// ".250", ".000001", ".123456789" or "" for no fraction.
std::string mysql_fraction_text(std::uint64_t nanos);

// An unsigned value sent as big-endian bytes (BIT); at most 8 of them.
Result<std::uint64_t> mysql_unsigned_from_bytes(std::span<const std::uint8_t> bytes);
// An unsigned column value: Int, or its decimal text above the signed range.
MysqlCell mysql_unsigned_cell(std::uint64_t n);
// Text columns: UTF-8 as it is, anything else as Base64.
MysqlCell mysql_text_cell(std::string bytes);
std::string mysql_base64(std::string_view bytes);

Value mysql_cell_value(const MysqlCell& cell);
// One row as an Object keyed by column name (a repeated name keeps its
// first position and its last value).
Value mysql_row_object(const std::vector<std::string>& names, const std::vector<MysqlCell>& cells);
Value mysql_rows_array(const MysqlRowSet& rows);

}  // namespace qv
