// libmariadb, opened the first time a connection is made. Linked directly,
// it and the TLS libraries it brings were relocated at every start, whether
// the script used a database or not.
#include "libs/mysql/mariadb_on_demand.h"

#include <mysql.h>

#include <cstdarg>

#include "platform/library_functions.h"

// Gives the rest of the program the MariaDB client functions under their own C names while the
// real ones are reached through library(). One list names the functions along with their return
// types, parameters and argument names, and it is expanded twice: once to declare the library's
// table and once to define a forwarder for each row. A variadic function cannot be forwarded that
// way, so mysql_optionsv is in a second list and is written by hand. A call to it looks up the
// shared library object, checks that the object is usable, then goes through the matching entry in
// its table. A caller that wants the reason for a failed load asks mariadb_library_failure(), as
// MysqlConnection::open does before it creates a handle.
#define QV_MARIADB_FUNCTIONS(X)                                                                                  \
    X(mariadb_cancel, int, (MYSQL * mysql), (mysql))                                                             \
    X(mariadb_field_attr, int,                                                                                   \
      (MARIADB_CONST_STRING * attr, const MYSQL_FIELD* field, enum mariadb_field_attr_t type),                   \
      (attr, field, type))                                                                                       \
    X(mysql_close, void, (MYSQL * sock), (sock))                                                                 \
    X(mysql_errno, unsigned int, (MYSQL * mysql), (mysql))                                                       \
    X(mysql_error, const char*, (MYSQL * mysql), (mysql))                                                        \
    X(mysql_fetch_fields, MYSQL_FIELD*, (MYSQL_RES * res), (res))                                                \
    X(mysql_free_result, void, (MYSQL_RES * result), (result))                                                   \
    X(mysql_get_socket, my_socket, (MYSQL * mysql), (mysql))                                                     \
    X(mysql_get_ssl_cipher, const char*, (MYSQL * mysql), (mysql))                                               \
    X(mysql_init, MYSQL*, (MYSQL * mysql), (mysql))                                                              \
    X(mysql_num_fields, unsigned int, (MYSQL_RES * res), (res))                                                  \
    X(mysql_real_connect, MYSQL*,                                                                                \
      (MYSQL * mysql, const char* host, const char* user, const char* passwd, const char* db, unsigned int port, \
       const char* unix_socket, unsigned long clientflag),                                                       \
      (mysql, host, user, passwd, db, port, unix_socket, clientflag))                                            \
    X(mysql_real_escape_string, unsigned long, (MYSQL * mysql, char* to, const char* from, unsigned long length), \
      (mysql, to, from, length))                                                                                 \
    X(mysql_real_query, int, (MYSQL * mysql, const char* q, unsigned long length), (mysql, q, length))           \
    X(mysql_server_init, int, (int argc, char** argv, char** groups), (argc, argv, groups))                      \
    X(mysql_sqlstate, const char*, (MYSQL * mysql), (mysql))                                                     \
    X(mysql_ssl_set, int,                                                                                        \
      (MYSQL * mysql, const char* key, const char* cert, const char* ca, const char* capath, const char* cipher), \
      (mysql, key, cert, ca, capath, cipher))                                                                    \
    X(mysql_stmt_affected_rows, unsigned long long, (MYSQL_STMT * stmt), (stmt))                                 \
    X(mysql_stmt_attr_set, my_bool, (MYSQL_STMT * stmt, enum enum_stmt_attr_type attr_type, const void* attr),   \
      (stmt, attr_type, attr))                                                                                   \
    X(mysql_stmt_bind_param, my_bool, (MYSQL_STMT * stmt, MYSQL_BIND* bnd), (stmt, bnd))                         \
    X(mysql_stmt_bind_result, my_bool, (MYSQL_STMT * stmt, MYSQL_BIND* bnd), (stmt, bnd))                        \
    X(mysql_stmt_close, my_bool, (MYSQL_STMT * stmt), (stmt))                                                    \
    X(mysql_stmt_errno, unsigned int, (MYSQL_STMT * stmt), (stmt))                                               \
    X(mysql_stmt_error, const char*, (MYSQL_STMT * stmt), (stmt))                                                \
    X(mysql_stmt_execute, int, (MYSQL_STMT * stmt), (stmt))                                                      \
    X(mysql_stmt_fetch, int, (MYSQL_STMT * stmt), (stmt))                                                        \
    X(mysql_stmt_fetch_column, int,                                                                              \
      (MYSQL_STMT * stmt, MYSQL_BIND* bind_arg, unsigned int column, unsigned long offset),                      \
      (stmt, bind_arg, column, offset))                                                                          \
    X(mysql_stmt_field_count, unsigned int, (MYSQL_STMT * stmt), (stmt))                                         \
    X(mysql_stmt_free_result, my_bool, (MYSQL_STMT * stmt), (stmt))                                              \
    X(mysql_stmt_init, MYSQL_STMT*, (MYSQL * mysql), (mysql))                                                    \
    X(mysql_stmt_insert_id, unsigned long long, (MYSQL_STMT * stmt), (stmt))                                     \
    X(mysql_stmt_param_count, unsigned long, (MYSQL_STMT * stmt), (stmt))                                        \
    X(mysql_stmt_prepare, int, (MYSQL_STMT * stmt, const char* query, unsigned long length),                     \
      (stmt, query, length))                                                                                     \
    X(mysql_stmt_result_metadata, MYSQL_RES*, (MYSQL_STMT * stmt), (stmt))                                       \
    X(mysql_stmt_sqlstate, const char*, (MYSQL_STMT * stmt), (stmt))                                             \
    X(mysql_stmt_store_result, int, (MYSQL_STMT * stmt), (stmt))                                                 \
    X(mysql_store_result, MYSQL_RES*, (MYSQL * mysql), (mysql))                                                  \
    X(mysql_thread_end, void, (void), ())                                                                        \
    X(mysql_thread_init, my_bool, (void), ())

// The one written out below: its arguments vary with the option.
#define QV_MARIADB_OWN_FUNCTIONS(X) X(mysql_optionsv, , , )

// Both lists go in, because the table needs an entry for mysql_optionsv as well: the function
// below calls it through lib.f. A function the program starts to use has to be added to one of the
// two lists, or its name has no definition here to link against.
QV_ON_DEMAND_LIBRARY(QV_MARIADB_FUNCTIONS, QV_MARIADB_OWN_FUNCTIONS, "libmariadb.so.3", "libmariadb")

const std::string& qv::mariadb_library_failure() { return library().failure; }

extern "C" {

// Each row becomes a definition with C linkage, and mysql.h already declares the same names. The
// return type and parameters in a row must therefore agree with that header, or the definition
// conflicts with the declaration and the build stops.
QV_MARIADB_FUNCTIONS(QV_LIBRARY_FORWARDER)

// Every option this program sets takes one pointer.
int mysql_optionsv(MYSQL* mysql, enum mysql_option option, ...) {
    // Taking a reference to the one shared library object keeps the check of ok and the later use
    // of the table on the same load result.
    const auto& lib = library();
    // Nonzero is how this function reports failure in the client library's own convention. The
    // return comes before the table is used, since its entries can't be relied on when the load
    // did not succeed.
    if (!lib.ok) return 1;
    // C++ has no way to hand a caller's "..." on to another variadic function, so the argument is
    // taken out here and passed again as an ordinary one.
    va_list ap;
    va_start(ap, option);
    // Exactly one pointer is read, whatever the option. MysqlConnection::open keeps to this by
    // passing addresses such as &protocol or &enforce, or a C string for the charset. An option
    // called with no argument, or with a plain integer, would make this read undefined, and the
    // second argument of an option that takes two would be lost.
    void* value = va_arg(ap, void*);
    va_end(ap);
    return lib.f.mysql_optionsv(mysql, option, value);
}

}  // extern "C"
