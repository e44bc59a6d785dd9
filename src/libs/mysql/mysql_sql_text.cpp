// Placeholder rendering and INSERT recognition; both read quotes the same
// way: ' and " open a string, a backslash escapes inside one, and only the
// opening quote closes it.
#include "libs/mysql/mysql_sql_text.h"

#include <cmath>

#include "lang/value.h"
#include "lang/ascii_case.h"

namespace qv {
namespace {

// Reads SQL byte by byte with a small quote tracker, so that question marks, brackets and keywords
// inside string literals are passed over. On top of it, one part writes bound values into a
// statement for display. The other cuts an INSERT into the text before its row group, the group
// and the text after it, then repeats the group for many rows. The tracker has to be fed the bytes
// in order, starting outside a string.
struct QuoteState {
    char quote = 0;
    bool escaped = false;
    // Feeds one byte; true when it is outside any quoted string.
    bool outside(char c) {
        if (quote) {
            // In 'a\'b' the backslash sets the flag, the next quote is skipped because of it, and
            // the last quote closes. A doubled quote closes and reopens at once, which comes to
            // the same result.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == quote) {
                quote = 0;
            }
            return false;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            return false;
        }
        return true;
    }
};

bool is_ident_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Continuation bytes of UTF-8 have the form 10xxxxxx; the end of the text counts as a boundary.
bool is_utf8_boundary(std::string_view s, std::size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace

std::string mysql_sql_literal(const MysqlParam& p) {
    // The numbers follow the order of the alternatives in MysqlParam, so a change there must be
    // repeated here.
    switch (p.index()) {
        case 0: return "NULL";
        case 1: return std::get<bool>(p) ? "1" : "0";
        case 2: return std::to_string(std::get<std::int64_t>(p));
        case 3: {
            const double d = std::get<double>(p);
            // Infinity and NaN have no SQL literal and are shown as NULL.
            return std::isfinite(d) ? format_float(d) : "NULL";
        }
        case 4: {
            std::string out = "'";
            for (char c : std::get<std::string>(p)) {
                // Quotes and backslashes are doubled: O'Neil becomes 'O''Neil'.
                if (c == '\'' || c == '\\') out += c;
                out += c;
            }
            return out + "'";
        }
        default: {
            // Bytes travel as binary data: shown as the hexadecimal literal they stand for.
            const auto& bytes = std::get<MysqlBinary>(p).data;
            return "X'" + bytes_to_hex(bytes, "") + "'";
        }
    }
}

std::string render_sql_with_binds(std::string_view text, const std::vector<MysqlParam>& params) {
    std::string out;
    out.reserve(text.size() + params.size() * 4);
    std::size_t used = 0;
    QuoteState q;
    for (char c : text) {
        // outside() must stay first in the condition, since it moves the tracker on and has to see
        // each byte. Placeholders beyond the last parameter stay as question marks. With binds 1
        // and 2, a = ? and b = '?' becomes a = 1 and b = '?' with a note of one extra bind.
        if (q.outside(c) && c == '?' && used < params.size()) {
            out += mysql_sql_literal(params[used++]);
            continue;
        }
        out += c;
    }
    if (used < params.size()) out += " /* extra binds: " + std::to_string(params.size() - used) + " */";
    return out;
}

// For insert into t(a) values (?, now()); the prefix ends just before the bracket after values,
// the row group is (?, now()), the suffix is the semicolon and placeholders is 1. Texts that do
// not fit this shape give nullopt.
std::optional<InsertValuesTemplate> parse_insert_values(std::string_view sql) {
    std::string_view lead = sql;
    while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
    if (lead.size() < 6 || !ascii_equals_ignoring_case(lead.substr(0, 6), "insert")) return std::nullopt;
    if (lead.size() > 6 && is_ident_byte(lead[6])) return std::nullopt;

    std::size_t from = 0;
    for (;;) {
        // Find the next VALUES keyword outside quotes.
        QuoteState q;
        std::size_t keyword = std::string_view::npos;
        for (std::size_t i = from; i < sql.size(); ++i) {
            const char c = sql[i];
            if (!q.outside(c)) continue;
            if ((c != 'v' && c != 'V') || i + 6 > sql.size() || !is_utf8_boundary(sql, i + 6)) continue;
            // The keyword must stand alone: neither myvalues nor values_old counts.
            if (i > 0 && is_ident_byte(sql[i - 1])) continue;
            if (i + 6 < sql.size() && is_ident_byte(sql[i + 6])) continue;
            if (!ascii_equals_ignoring_case(sql.substr(i, 6), "values")) continue;
            keyword = i;
            break;
        }
        if (keyword == std::string_view::npos) return std::nullopt;
        std::size_t open = keyword + 6;
        while (open < sql.size() && is_space(sql[open])) ++open;
        if (open >= sql.size()) return std::nullopt;
        if (sql[open] != '(') {
            // This was some other use of the word, such as a column name. It lies outside quotes,
            // so the search can resume behind it with a fresh tracker.
            from = keyword + 6;
            continue;
        }
        QuoteState gq;
        int depth = 0;
        std::size_t close = std::string_view::npos;
        std::size_t placeholders = 0;
        for (std::size_t i = open; i < sql.size(); ++i) {
            const char c = sql[i];
            if (!gq.outside(c)) continue;
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // Depth starts at 1 with the opening bracket itself, so the brackets of a nested
                // now() do not end the group.
                if (--depth == 0) {
                    close = i;
                    break;
                }
            } else if (c == '?') {
                ++placeholders;
            }
        }
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = trim(sql.substr(close + 1));
        // A second row group or a trailing clause such as ON DUPLICATE KEY UPDATE rules the
        // statement out.
        if (!rest.empty() && rest != ";") return std::nullopt;
        if (placeholders == 0) return std::nullopt;
        InsertValuesTemplate t;
        t.prefix = std::string(sql.substr(0, open));
        t.row_group = std::string(sql.substr(open, close - open + 1));
        t.suffix = std::string(sql.substr(close + 1));
        t.placeholders = placeholders;
        return t;
    }
}

// Three rows of (?, ?) give (?, ?), (?, ?), (?, ?) between prefix and suffix. The caller passes at
// least one row, as none would leave VALUES without a group.
std::string build_multi_row_insert(const InsertValuesTemplate& t, std::size_t rows) {
    std::string out;
    out.reserve(t.prefix.size() + rows * (t.row_group.size() + 2) + t.suffix.size());
    out += t.prefix;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i) out += ", ";
        out += t.row_group;
    }
    out += t.suffix;
    return out;
}

}  // namespace qv
