// libFuzzer target: any text is a configuration or one refusal, and a
// configuration that passes keeps every rule the reader promises. The first
// line, when the text has several, is also checked as a path, a resource
// path and a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bundle/app_json.h"
#include "bundle/app_json_rules.h"
#include "bundle/resource_path.h"

namespace {

void check_rule(const qv::Result<void, qv::DesktopError>& result) {
    if (!result.ok() && (result.error().kind() != qv::DesktopErrorKind::Config || result.error().text().empty()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = qv::parse_app_json(text);
    if (!config) {
        const auto kind = config.error().kind();
        if (kind != qv::DesktopErrorKind::Json && kind != qv::DesktopErrorKind::Config) std::abort();
        if (config.error().text().empty()) std::abort();
    } else {
        const qv::AppJson& c = config.value();
        // What passed once passes again, and its ids, sizes and paths hold.
        if (!qv::validate_app_json(c).ok()) std::abort();
        if (c.window.width == 0 || c.window.height == 0) std::abort();
        if (c.app.id.empty() || c.app.id.size() > 255 || c.app.name.empty()) std::abort();
        if (c.app.mode == "static" && !qv::validate_relative_path_field(c.app.entry, "app.entry").ok()) std::abort();
        for (const auto& r : c.resources)
            if (r.find('\\') != std::string::npos || r.find('\0') != std::string::npos) std::abort();
    }
    const std::string_view line = text.substr(0, text.find('\n'));
    check_rule(qv::validate_relative_path_field(line, "field"));
    check_rule(qv::validate_resource_pattern(line, "resources"));
    check_rule(qv::validate_app_name(line));
    // A resource path that passes names no parent, root or prefix.
    if (qv::validate_resource_path(line).ok() &&
        (line.find('\0') != std::string_view::npos || line.substr(0, 1) == "/" || line.substr(0, 1) == "\\"))
        std::abort();
    (void)qv::default_app_id(line);
    return 0;
}
