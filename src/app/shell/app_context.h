// The fixed record the desktop shell starts from: product and package
// information, the placeholder page of the toolkit's own origin, and the
// permission table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/shell/permission_table.h"

namespace qv {

struct ShellContext {
    std::string_view product_name = "QV App";
    std::string_view version = "0.1.0";  // the shell's own, apart from the engine's
    std::string_view identifier = "dev.qv.app";
    std::string_view package_name = "qv";
    std::string_view authors = "QV developers";
    std::string_view description =
        "A compact interpreted language runtime with CLI, web, desktop, FFI, and extension support";
    CommandAccessTable permissions;
};

ShellContext build_app_context(const std::optional<std::string>& entry_origin);

// The toolkit origin's only asset: the page at "/index.html"; none for any
// other path.
std::optional<std::string_view> embedded_asset(std::string_view path);

}  // namespace qv
