// Connections through the MariaDB client library.
#include "libs/mysql/mysql_connection.h"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "libs/mysql/mysql_columns.h"
#include "libs/mysql/mariadb_on_demand.h"

namespace qv {
namespace {

// Opens and drives one connection to a MySQL or MariaDB server and lets another thread interrupt
// it. open sets the client options, connects and prepares the session. After that execute and
// query both take a statement from the cache or prepare it, bind the parameters, run it, and give
// it back through release_statement. query also describes each result column in a ColumnSlot,
// which the library fills on every fetch and decode_slot turns into a cell. Errors that spoil the
// connection set broken_, which keeps statements out of the cache and makes looks_alive answer no.
// MysqlCancelScope tracks the connections in use so that one cancel call can stop their input and
// output.
bool is_name(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Client-side error codes (2000..2999) and a server that went away leave
// nothing to reuse.
bool leaves_connection_unusable(unsigned code) { return code >= 2000 && code < 3000; }

// Builds texts such as "Duplicate entry (error 1062, SQLSTATE 23000)". The state "00000" means
// success in SQL and would only mislead in an error, so it is left out.
std::string error_text(unsigned code, const char* state, const char* message) {
    std::string out = message && *message ? message : "unknown error";
    out += " (error ";
    out += std::to_string(code);
    if (state && *state && std::strcmp(state, "00000") != 0) {
        out += ", SQLSTATE ";
        out += state;
    }
    out += ")";
    return out;
}

// The names returned here are the input of mysql_decode_for, which compares them exactly. A
// changed spelling would quietly turn a column into text.
std::string type_name_of(const MYSQL_FIELD& f) {
    const bool is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    const bool is_binary = f.charsetnr == 63;
    auto with_sign = [&](const char* name) { return is_unsigned ? std::string(name) + " UNSIGNED" : std::string(name); };
    switch (f.type) {
        // A display length of 1 is the only mark of a boolean column, and it wins over the
        // unsigned flag.
        case MYSQL_TYPE_TINY: return f.length == 1 ? "BOOLEAN" : with_sign("TINYINT");
        case MYSQL_TYPE_SHORT: return with_sign("SMALLINT");
        case MYSQL_TYPE_INT24: return with_sign("MEDIUMINT");
        case MYSQL_TYPE_LONG: return with_sign("INT");
        case MYSQL_TYPE_LONGLONG: return with_sign("BIGINT");
        case MYSQL_TYPE_YEAR: return "YEAR";
        case MYSQL_TYPE_BIT: return "BIT";
        case MYSQL_TYPE_FLOAT: return "FLOAT";
        case MYSQL_TYPE_DOUBLE: return "DOUBLE";
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return "DATE";
        case MYSQL_TYPE_TIME: return "TIME";
        case MYSQL_TYPE_DATETIME: return "DATETIME";
        case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
        case MYSQL_TYPE_JSON: return "JSON";
        case MYSQL_TYPE_NULL: return "NULL";
        case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
        default: break;
    }
    // ENUM and SET columns are recognised by their flags, so these tests come before the string
    // types below, which would name them CHAR.
    if (f.flags & ENUM_FLAG) return "ENUM";
    if (f.flags & SET_FLAG) return "SET";
    // MariaDB sends JSON columns as text marked by the extended metadata.
    MARIADB_CONST_STRING format{};
    if (mariadb_field_attr(&format, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && format.length == 4 &&
        std::memcmp(format.str, "json", 4) == 0)
        return "JSON";
    switch (f.type) {
        case MYSQL_TYPE_STRING: return is_binary ? "BINARY" : "CHAR";
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR: return is_binary ? "VARBINARY" : "VARCHAR";
        case MYSQL_TYPE_TINY_BLOB: return is_binary ? "TINYBLOB" : "TINYTEXT";
        case MYSQL_TYPE_MEDIUM_BLOB: return is_binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
        case MYSQL_TYPE_LONG_BLOB: return is_binary ? "LONGBLOB" : "LONGTEXT";
        case MYSQL_TYPE_BLOB:
            // The server names every BLOB/TEXT size BLOB here; its byte length tells them apart.
            if (f.length <= 255) return is_binary ? "TINYBLOB" : "TINYTEXT";
            if (f.length <= 65535) return is_binary ? "BLOB" : "TEXT";
            if (f.length <= 16777215) return is_binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
            return is_binary ? "LONGBLOB" : "LONGTEXT";
        default: return "UNKNOWN";
    }
}

// Copies the library's time into the plain struct that the text functions take, which keeps
// mysql.h out of their interface.
MysqlTimeParts time_parts(const MYSQL_TIME& t) {
    MysqlTimeParts p;
    p.year = t.year;
    p.month = t.month;
    p.day = t.day;
    p.hour = t.hour;
    p.minute = t.minute;
    p.second = t.second;
    // The library counts the fraction in microseconds: 250000 becomes 250000000 ns, which is later
    // written as ".250".
    p.nanos = static_cast<std::uint64_t>(t.second_part) * 1000;
    p.negative = t.neg != 0;
    return p;
}

// Where one result column is fetched to and how it is decoded.
struct ColumnSlot {
    std::string name;
    std::string type_name;
    MysqlDecode decode = MysqlDecode::Text;
    std::vector<char> buffer;
    // Set by the library on each fetch to the full length of the value, which can be larger than
    // the buffer it was given.
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

enum class SlotStorage { Integer, Double, Time, Raw };

// Numbers and times are fetched into fixed-size binary forms. The rest, DECIMAL, BIT, JSON, text
// and binary among them, arrives as raw bytes whose length varies by row.
SlotStorage storage_for(MysqlDecode d) {
    switch (d) {
        case MysqlDecode::Bool:
        case MysqlDecode::Signed:
        case MysqlDecode::Unsigned: return SlotStorage::Integer;
        case MysqlDecode::Float: return SlotStorage::Double;
        case MysqlDecode::Date:
        case MysqlDecode::Time:
        case MysqlDecode::DateTime: return SlotStorage::Time;
        default: return SlotStorage::Raw;
    }
}

Result<MysqlCell> decode_slot(const ColumnSlot& s) {
    // Tested first because for a null the buffer has no value of this row, and may still hold
    // bytes of an earlier one.
    if (s.is_null) return MysqlCell{};
    switch (s.decode) {
        case MysqlDecode::Bool: {
            std::int64_t v;
            // The value is copied out of the char buffer instead of being read through a cast
            // pointer, which would break the aliasing rules. query has sized the buffer to at
            // least this many bytes.
            std::memcpy(&v, s.buffer.data(), sizeof v);
            return MysqlCell{v != 0};
        }
        case MysqlDecode::Signed: {
            std::int64_t v;
            std::memcpy(&v, s.buffer.data(), sizeof v);
            return MysqlCell{v};
        }
        case MysqlDecode::Unsigned: {
            std::uint64_t v;
            std::memcpy(&v, s.buffer.data(), sizeof v);
            return mysql_unsigned_cell(v);
        }
        case MysqlDecode::Float: {
            double v;
            std::memcpy(&v, s.buffer.data(), sizeof v);
            return MysqlCell{v};
        }
        case MysqlDecode::Date:
        case MysqlDecode::Time:
        case MysqlDecode::DateTime: {
            MYSQL_TIME t;
            std::memcpy(&t, s.buffer.data(), sizeof t);
            const MysqlTimeParts p = time_parts(t);
            if (s.decode == MysqlDecode::Date) return MysqlCell{mysql_date_text(p)};
            if (s.decode == MysqlDecode::DateTime) return MysqlCell{mysql_datetime_text(p)};
            auto text = mysql_time_text(p);
            if (!text) return fail(std::move(text).error());
            return MysqlCell{std::move(text).value()};
        }
        default: break;
    }
    // The reported length can exceed what was stored, so the copy is limited to the buffer.
    std::string raw(s.buffer.data(), std::min<std::size_t>(s.length, s.buffer.size()));
    switch (s.decode) {
        case MysqlDecode::Bit: {
            auto n = mysql_unsigned_from_bytes(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
            if (!n) return fail(std::move(n).error());
            return mysql_unsigned_cell(n.value());
        }
        // The digits stay as text, because a double could not hold every decimal value exactly.
        case MysqlDecode::Decimal: return MysqlCell{std::move(raw)};
        case MysqlDecode::Json: return MysqlCell{MysqlJsonText{std::move(raw)}};
        case MysqlDecode::Binary: return MysqlCell{mysql_base64(raw)};
        default: return mysql_text_cell(std::move(raw));
    }
}

// Describes one parameter to the library without copying it. The entry points into p, null_flag or
// tiny, so all three must stay in place until the statement has been executed.
void bind_param(MYSQL_BIND& b, const MysqlParam& p, my_bool& null_flag, char& tiny) {
    // Fields not set below, such as is_null and length, must read as zero; the library would
    // otherwise follow leftover pointers.
    std::memset(&b, 0, sizeof b);
    switch (p.index()) {
        case 0:
            b.buffer_type = MYSQL_TYPE_NULL;
            null_flag = 1;
            b.is_null = &null_flag;
            break;
        case 1:
            tiny = std::get<bool>(p) ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &tiny;
            break;
        case 2:
            // The cast only satisfies the library's non-const field; input parameters are read,
            // not written.
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<std::int64_t*>(&std::get<std::int64_t>(p));
            break;
        case 3:
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&std::get<double>(p));
            break;
        case 4: {
            const std::string& s = std::get<std::string>(p);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(s.data());
            b.buffer_length = s.size();
            break;
        }
        default: {
            const auto& bytes = std::get<MysqlBinary>(p).data;
            // Sent as a BLOB so that the bytes are taken as binary data and not as text in the
            // connection's character set.
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = const_cast<std::uint8_t*>(bytes.data());
            b.buffer_length = bytes.size();
            break;
        }
    }
}

}  // namespace

MysqlParam mysql_param_from_value(const Value& v) {
    // Bytes are picked out first so that they travel as binary; everything else goes through the
    // scalar conversion, whose alternatives line up with the cases below.
    if (v.is_bytes()) return MysqlBinary{v.as_bytes().data};
    Scalar s = value_to_scalar(v);
    switch (s.index()) {
        case 0: return std::monostate{};
        case 1: return std::get<bool>(s);
        case 2: return std::get<std::int64_t>(s);
        case 3: return std::get<double>(s);
        default: return std::move(std::get<std::string>(s));
    }
}

void mysql_library_setup() {
    static std::once_flag once;
    // The library's initialisation must not be run by two threads at once. Its result is not
    // looked at here, since open asks mariadb_library_failure() straight afterwards.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

MysqlConnection::MysqlConnection(st_mysql* db, std::size_t cache_capacity)
    : db_(db), cache_capacity_(cache_capacity), opened_at_(MysqlClock::now()) {}

MysqlConnection::~MysqlConnection() {
    {
        std::lock_guard<std::mutex> lock(abort_mutex_);
        // Set under the lock shared with abort_io. A cancel already running finishes before the
        // handle is closed, and one that comes later sees the flag and leaves db_ alone.
        closing_ = true;
    }
    // Statements belong to the connection, so they are closed before it.
    for (auto& [sql, stmt] : cache_) mysql_stmt_close(stmt);
    mysql_close(db_);
}

Result<std::unique_ptr<MysqlConnection>> MysqlConnection::open(const MysqlConnectOptions& o,
                                                               std::uint64_t connect_timeout_ms) {
    mysql_library_setup();
    // Must come before mysql_init: without the library no handle can be made, and the caller would
    // be told "out of memory" instead of the real reason.
    if (const std::string& missing = mariadb_library_failure(); !missing.empty()) return fail(missing);
    MYSQL* db = mysql_init(nullptr);
    if (!db) return fail("out of memory");
    // The message is built before the close because it is read from the handle that the close
    // frees.
    auto give_up = [db]() {
        std::string text = error_text(mysql_errno(db), mysql_sqlstate(db), mysql_error(db));
        mysql_close(db);
        return text;
    };
    // The charset and collation are put unquoted into the SET statement below, so only ASCII
    // letters, digits and underscores are let through. An empty name is refused as well.
    if (!is_name(o.charset)) {
        mysql_close(db);
        return fail("invalid charset `" + o.charset + "`");
    }
    if (o.collation && !is_name(*o.collation)) {
        mysql_close(db);
        return fail("invalid collation `" + *o.collation + "`");
    }
    mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
    // Without this the client library takes a local socket for the host name "localhost", even
    // though none was configured.
    if (!o.socket) {
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
    }
    if (connect_timeout_ms > 0) {
        // The library counts in whole seconds, so the time is rounded up: 1500 ms gives 2 and 1 ms
        // gives 1, where rounding down would give 0. The upper limit keeps the cast to unsigned
        // from cutting the number. A setting of 0 skips this option and leaves the library's
        // default.
        unsigned seconds = static_cast<unsigned>(std::min<std::uint64_t>((connect_timeout_ms + 999) / 1000, 1u << 30));
        mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    }
    if (o.ssl_mode != MysqlSslMode::Disabled) {
        mysql_ssl_set(db, o.ssl_key ? o.ssl_key->c_str() : nullptr, o.ssl_cert ? o.ssl_cert->c_str() : nullptr,
                      o.ssl_ca ? o.ssl_ca->c_str() : nullptr, nullptr, nullptr);
        my_bool enforce = o.ssl_mode != MysqlSslMode::Preferred;
        mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &enforce);
        my_bool verify = o.ssl_mode == MysqlSslMode::VerifyIdentity;
        mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
        if (o.ssl_mode == MysqlSslMode::VerifyCa && !o.ssl_ca) {
            mysql_close(db);
            return fail("ssl-mode verify_ca needs ssl-ca");
        }
    }
    // An absent option is passed as a null pointer, which the library tells apart from an empty
    // string.
    const char* password = o.password ? o.password->c_str() : nullptr;
    const char* database = o.database ? o.database->c_str() : nullptr;
    const char* socket = o.socket ? o.socket->c_str() : nullptr;
    if (!mysql_real_connect(db, o.host.c_str(), o.user.c_str(), password, database, o.port, socket, 0))
        return fail(give_up());
    if (o.ssl_mode == MysqlSslMode::VerifyCa || o.ssl_mode == MysqlSslMode::VerifyIdentity) {
        // The chain is checked by the library when a CA is given; refuse a
        // connection that did not end up encrypted.
        if (!mysql_get_ssl_cipher(db)) {
            mysql_close(db);
            return fail("the server did not accept TLS");
        }
    }
    // The library requires room for twice the input plus one byte, since each character may need
    // an escape and a terminator is added. For "+08:00" that is 13 bytes, and the resize then cuts
    // the string to the 6 actually written.
    std::string tz(o.time_zone.size() * 2 + 1, '\0');
    tz.resize(mysql_real_escape_string(db, tz.data(), o.time_zone.data(), o.time_zone.size()));
    // The session is set up in one round trip. The new modes are appended to the server's
    // sql_mode, so those already active stay on. NAMES comes last because the optional COLLATE
    // added below belongs to it.
    std::string setup =
        "SET sql_mode=(SELECT CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION')),time_zone='" + tz +
        "',NAMES " + o.charset;
    if (o.collation) setup += " COLLATE " + *o.collation;
    if (mysql_real_query(db, setup.data(), setup.size()) != 0) return fail(give_up());
    // From here the object owns the handle and its destructor closes it; each earlier failure
    // after mysql_init had to close it itself.
    return std::unique_ptr<MysqlConnection>(new MysqlConnection(db, o.statement_cache_capacity));
}

std::string MysqlConnection::connection_error() {
    const unsigned code = mysql_errno(db_);
    // Server errors such as a duplicate key leave the connection usable; a client-side code such
    // as 2013, a lost connection, marks it broken for good.
    if (leaves_connection_unusable(code)) broken_ = true;
    return error_text(code, mysql_sqlstate(db_), mysql_error(db_));
}

std::string MysqlConnection::statement_error(st_mysql_stmt* stmt) {
    const unsigned code = mysql_stmt_errno(stmt);
    if (leaves_connection_unusable(code)) broken_ = true;
    return error_text(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// Hands out a statement that the caller holds alone and must give back through release_statement.
// A cached one is taken out of the cache for that time, which also moves it to the front when it
// returns.
Result<st_mysql_stmt*> MysqlConnection::prepared(std::string_view sql) {
    if (auto it = cache_index_.find(sql); it != cache_index_.end()) {
        // The pointer is copied out first, because both erasures below destroy what it is read
        // through.
        MYSQL_STMT* stmt = it->second->second;
        cache_.erase(it->second);
        cache_index_.erase(it);
        return stmt;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(db_);
    if (!stmt) return fail(connection_error());
    // Asks the library to work out max_length for each column while it stores a result. query uses
    // that number to size its buffers.
    my_bool update_max = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
        // The text is taken before the close, which frees the statement it is read from.
        std::string text = statement_error(stmt);
        mysql_stmt_close(stmt);
        return fail(std::move(text));
    }
    return stmt;
}

// Statements go back into the cache (most recent first) unless they failed
// or the cache is full, when the least recently used one is closed.
void MysqlConnection::release_statement(std::string_view sql, st_mysql_stmt* stmt, bool failed) {
    // Comes before anything else so that rows still waiting are discarded; the connection could
    // not take its next command with a result half read.
    mysql_stmt_free_result(stmt);
    if (failed || broken_ || cache_capacity_ == 0) {
        mysql_stmt_close(stmt);
        return;
    }
    cache_.emplace_front(std::string(sql), stmt);
    // The index refers to the entry's position in cache_, so it can only be filled in after the
    // entry is at the front.
    cache_index_[cache_.front().first] = cache_.begin();
    while (cache_.size() > cache_capacity_) {
        // The index entry goes first because its key is read from the entry that pop_back
        // destroys.
        cache_index_.erase(cache_.back().first);
        mysql_stmt_close(cache_.back().second);
        cache_.pop_back();
    }
}

Result<void> MysqlConnection::bind_and_execute(st_mysql_stmt* stmt, const std::vector<MysqlParam>& params) {
    // The library takes the number of entries from the statement, not from the array, so with too
    // few arguments it would read beyond the end of binds.
    const unsigned long expected = mysql_stmt_param_count(stmt);
    if (expected != params.size())
        return fail("the statement has " + std::to_string(expected) + " placeholders but " +
                    std::to_string(params.size()) + " arguments were given");
    // These three vectors get their final size at once. The entries of binds hold addresses inside
    // the other two, which a later resize could move.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<my_bool> nulls(params.size(), 0);
    std::vector<char> tinies(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) bind_param(binds[i], params[i], nulls[i], tinies[i]);
    if (!params.empty() && mysql_stmt_bind_param(stmt, binds.data())) return fail(statement_error(stmt));
    if (mysql_stmt_execute(stmt) != 0) return fail(statement_error(stmt));
    return {};
}

// Runs a statement for its effect only. Both exits after prepared() succeeded hand the statement
// back, marked as failed where it must be closed instead of cached.
Result<MysqlExecOutcome> MysqlConnection::execute(std::string_view sql, const std::vector<MysqlParam>& params) {
    auto stmt = prepared(sql);
    if (!stmt) return fail(std::move(stmt).error());
    auto executed = bind_and_execute(stmt.value(), params);
    if (!executed) {
        release_statement(sql, stmt.value(), true);
        return fail(std::move(executed).error());
    }
    MysqlExecOutcome out;
    // A statement that answers with rows: they are read and dropped.
    if (mysql_stmt_field_count(stmt.value()) > 0 && mysql_stmt_store_result(stmt.value()) != 0) {
        std::string text = statement_error(stmt.value());
        release_statement(sql, stmt.value(), true);
        return fail(std::move(text));
    }
    const my_ulonglong affected = mysql_stmt_affected_rows(stmt.value());
    // The library returns all ones when it has no count to give; without this test the caller
    // would see 18446744073709551615 affected rows.
    out.affected = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
    // Read before the release, which may close the statement when the cache is off or full.
    out.last_insert_id = mysql_stmt_insert_id(stmt.value());
    release_statement(sql, stmt.value(), false);
    return out;
}

// Runs a statement and collects its rows, or just the first one. A value that cannot be decoded is
// not an error of the call: the rows before it are returned, and column_error says why reading
// stopped.
Result<MysqlRowSet> MysqlConnection::query(std::string_view sql, const std::vector<MysqlParam>& params,
                                           bool first_only) {
    auto prepared_stmt = prepared(sql);
    if (!prepared_stmt) return fail(std::move(prepared_stmt).error());
    MYSQL_STMT* stmt = prepared_stmt.value();
    auto executed = bind_and_execute(stmt, params);
    if (!executed) {
        release_statement(sql, stmt, true);
        return fail(std::move(executed).error());
    }
    MysqlRowSet out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (!meta) {
        // No result set (an INSERT run through all()): no rows.
        release_statement(sql, stmt, false);
        return out;
    }
    // All rows are stored first, which tells each column's longest value;
    // the first row alone is read as it arrives, and releasing the
    // statement discards the rest unread into memory.
    if (!first_only && mysql_stmt_store_result(stmt) != 0) {
        std::string text = statement_error(stmt);
        mysql_free_result(meta);
        release_statement(sql, stmt, true);
        return fail(std::move(text));
    }
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    // Sized once and not grown afterwards, since the bind entries point at the length, is_null and
    // error members of these slots.
    std::vector<ColumnSlot> slots(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned i = 0; i < n; ++i) {
        ColumnSlot& s = slots[i];
        s.name.assign(fields[i].name, fields[i].name_length);
        s.type_name = type_name_of(fields[i]);
        s.decode = mysql_decode_for(s.type_name);
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        switch (storage_for(s.decode)) {
            case SlotStorage::Integer:
                s.buffer.resize(sizeof(std::int64_t));
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                // The flag makes the library store the 64 bits as unsigned, matching the type
                // decode_slot reads back, so values above the signed range survive.
                b.is_unsigned = s.decode == MysqlDecode::Unsigned;
                break;
            case SlotStorage::Double:
                s.buffer.resize(sizeof(double));
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                break;
            case SlotStorage::Time:
                s.buffer.resize(sizeof(MYSQL_TIME));
                b.buffer_type = fields[i].type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : fields[i].type;
                break;
            case SlotStorage::Raw:
                // At least one byte, so that the library gets a valid address even when no maximum
                // is known or the column holds only empty values.
                s.buffer.resize(std::max<unsigned long>(fields[i].max_length, 1));
                b.buffer_type = MYSQL_TYPE_BLOB;
                break;
        }
        b.buffer = s.buffer.data();
        b.buffer_length = s.buffer.size();
        b.length = &s.length;
        b.is_null = &s.is_null;
        b.error = &s.error;
        out.names.push_back(s.name);
    }
    // Can go now: the names have been copied and the types are in binds. The fields pointer leads
    // into this result and must not be used after it.
    mysql_free_result(meta);
    if (n > 0 && mysql_stmt_bind_result(stmt, binds.data())) {
        std::string text = statement_error(stmt);
        release_statement(sql, stmt, true);
        return fail(std::move(text));
    }
    for (;;) {
        const int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA) break;
        // Only 1 means an error. A truncated row comes back with a different code and passes on,
        // because the loop below fetches long values again.
        if (rc == 1) {
            std::string text = statement_error(stmt);
            release_statement(sql, stmt, true);
            return fail(std::move(text));
        }
        std::vector<MysqlCell> cells;
        cells.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            ColumnSlot& s = slots[i];
            // When only the first row is wanted nothing was stored, so the buffer may be a single
            // byte. For a 5-byte text the fetch reports length 5, which exceeds 1, and the column
            // is read again from offset 0 into a larger buffer.
            if (!s.is_null && storage_for(s.decode) == SlotStorage::Raw && s.length > s.buffer.size()) {
                // Longer than the stored maximum said: fetch the column whole.
                s.buffer.resize(s.length);
                binds[i].buffer = s.buffer.data();
                binds[i].buffer_length = s.buffer.size();
                mysql_stmt_fetch_column(stmt, &binds[i], i, 0);
            }
            auto cell = decode_slot(s);
            if (!cell) {
                out.column_error =
                    "Failed to read MySQL column " + std::to_string(i + 1) + " (" + s.name + "): " + cell.error();
                break;
            }
            cells.push_back(std::move(cell).value());
        }
        // The row with the bad column is dropped instead of being returned with fewer cells than
        // names.
        if (out.column_error) break;
        out.rows.push_back(std::move(cells));
        if (first_only) break;
    }
    // Not marked as failed even after a column error, since the statement itself ran and can be
    // used again.
    release_statement(sql, stmt, false);
    return out;
}

Result<void> MysqlConnection::run_plain(std::string_view sql) {
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return fail(connection_error());
    // A result has to be taken off the connection even if nobody wants it, or the next command
    // would be out of step with the server.
    if (MYSQL_RES* r = mysql_store_result(db_)) mysql_free_result(r);
    return {};
}

bool MysqlConnection::looks_alive() const {
    if (broken_) return false;
    const my_socket fd = mysql_get_socket(db_);
    if (fd == MARIADB_INVALID_SOCKET) return false;
    // A timeout of 0 in the poll below makes it look without waiting. Its answer must be exactly
    // 0: a positive number means data or a hang-up, and -1, a failed poll, counts as not alive
    // too.
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    // An idle connection has nothing to read: readable means closed (or a
    // stray packet, which leaves it just as unusable).
    return ::poll(&p, 1, 0) == 0;
}

void MysqlConnection::abort_io() {
    // Runs on the cancelling thread while another may be using the connection. The lock keeps the
    // destructor from closing the handle during the call.
    std::lock_guard<std::mutex> lock(abort_mutex_);
    if (!closing_) mariadb_cancel(db_);
}

bool MysqlCancelScope::enter(MysqlConnection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The test and the registration happen under one lock, so a connection is either in the list
    // when cancel walks it or is refused here; none can slip in between.
    if (cancelled_) return false;
    active_.push_back(connection);
    return true;
}

void MysqlCancelScope::leave(MysqlConnection* connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The scope keeps plain pointers, so a connection has to leave before it is destroyed. If a
    // cancel is under way, the lock makes this wait until it is done.
    std::erase(active_, connection);
}

void MysqlCancelScope::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated cancel does nothing, so connections are interrupted once.
    if (cancelled_) return;
    cancelled_ = true;
    for (MysqlConnection* c : active_) {
        // Marked before the interruption, so that by the time the blocked call fails on its own
        // thread the connection already counts as broken and its statement is closed, not cached.
        c->mark_broken();
        c->abort_io();
    }
}

bool MysqlCancelScope::cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

}  // namespace qv
