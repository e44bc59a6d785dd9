// The one list of modules: each line registers one module's globals, value
// kinds and methods (the core registers itself first, with stand-ins for the
// modules not in this list).
#include "host/modules.h"

#include "extensions/manager/extension_loader.h"
#include "libs/bytes/bytes_module.h"
#include "libs/crypto/crypto_module.h"
#include "libs/date/date_module.h"
#include "libs/device/device_module.h"
#include "libs/ffi/ffi_module.h"
#include "libs/fs/fs_module.h"
#include "libs/html/html_module.h"
#include "libs/math/math_module.h"
#include "libs/md5/md5_module.h"
#include "libs/modbus/modbus_module.h"
#include "libs/mysql/mysql_module.h"
#include "libs/path/path_module.h"
#include "libs/process/process_module.h"
#include "libs/url/url_module.h"
#include "net/module/net_module.h"
#include "net/runtime/net_runtime_state.h"
#include "net/http_client/reqwest_module.h"
#include "runtime/background_entries.h"
#include "runtime/io_runtime.h"
#include "vm/host_hooks.h"
#include "vm/registry.h"

namespace qv {
namespace {

void install_modules(Registry& r) {
    register_fs(r);
    register_path(r);
    register_bytes(r);
    register_md5(r);
    register_crypto(r);
    register_html(r);
    register_math(r);
    register_date(r);
    register_device(r);
    register_modbus(r);
    register_ffi(r);
    register_url(r);
    register_mysql(r);
    register_process(r);
    register_net(r);
    register_reqwest(r);
    register_tasks(r);
}

}  // namespace

void start_host() {
    set_module_installer(install_modules);
    HostHooks hooks;
    hooks.io_default_timeout = io_default_timeout;
    hooks.load_extension_manager = load_extension_manager_shared;
    set_host_hooks(hooks);
    net_runtime_install_hooks();
}

}  // namespace qv
