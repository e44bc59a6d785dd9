// Registers the mysql module: the global constructor and the two kinds.
#include "libs/mysql/mysql_module.h"
#include "vm/registry.h"

namespace qv {

void register_mysql(Registry& r) {
    r.add_global("mysql", builtin_mysql, Capability::Mysql);
    r.add_family(ValueKind::Mysql, "mysql", mysql_method, Capability::Mysql);
    r.add_family(ValueKind::MysqlTransaction, "mysql", mysql_transaction_method, Capability::Mysql);
}

}  // namespace qv
