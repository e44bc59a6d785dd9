// Statement texts: placeholders shown with their values for display, and
// single-row INSERT ... VALUES statements widened to many rows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mysql/mysql_connection.h"

namespace qv {

// `text` with each "?" outside quotes replaced by the SQL literal of the
// next parameter; a leftover count is noted as " /* extra binds: {} */".
std::string render_sql_with_binds(std::string_view text, const std::vector<MysqlParam>& params);
std::string mysql_sql_literal(const MysqlParam& p);

struct InsertValuesTemplate {
    std::string prefix;     // up to the "(" that opens the row group
    std::string row_group;  // "(" ... ")"
    std::string suffix;     // white space and an optional ";"
    std::size_t placeholders = 0;
};

std::optional<InsertValuesTemplate> parse_insert_values(std::string_view sql);
std::string build_multi_row_insert(const InsertValuesTemplate& t, std::size_t rows);

}  // namespace qv
