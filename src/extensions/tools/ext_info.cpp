/*
 * Reads one package file and prints a plain-text report of its manifest, limits, runtime settings
 * and bindings. The whole report is gathered in one string and printed by a single call at the
 * end, so a package that cannot be read gives an error and no partial report. Small formatters
 * turn permissions, runtime values and signatures into text; the signature formatter serves
 * functions and object methods alike and is also open to other callers.
 */
#include "extensions/tools/ext_info.h"

#include "extensions/package/package_reader.h"
#include "extensions/tools/ext_commands.h"
#include "extensions/tools/package_file.h"
#include "extensions/tools/tool_output.h"
#include "extensions/tools/tool_paths.h"

namespace qv {
namespace {

std::string permissions_text(const ExtensionPermissions& permissions) {
    std::string text;
    for (std::size_t i = 0; i < kExtensionPermissionCount; ++i) {
        // The cast relies on the permission values running from 0 to kExtensionPermissionCount - 1
        // without gaps; the words come out in that order, whatever order the package declared them
        // in.
        const auto p = static_cast<ExtensionPermission>(i);
        if (!permissions.has(p)) continue;
        if (!text.empty()) text += ", ";
        text += extension_permission_word(p);
    }
    return text.empty() ? std::string("None") : text;
}

std::string runtime_text(const ExtensionRuntime& r) {
    return "Runtime: mode=" + std::string(r.mode == RuntimeMode::Shared ? "shared" : "thread_local") +
           " workers=" + std::to_string(r.workers) + " queue_limit=" + std::to_string(r.queue_limit) +
           " call_timeout_ms=" + std::to_string(r.call_timeout_ms) + " idle_ttl_ms=" + std::to_string(r.idle_ttl_ms) +
           " max_objects=" + std::to_string(r.max_objects) + " max_worker_objects=" +
           std::to_string(r.max_worker_objects) + " max_inflight_calls=" + std::to_string(r.max_inflight_calls);
}

}  // namespace

// The separator goes before each parameter but the first, so no parameters give "f() -> r", while
// a and b of type t, with role w on b, give "f(a:t, b:t w) -> r".
std::string format_binding_signature(std::string_view name, std::span<const BindingParam> params,
                                     std::string_view returns) {
    std::string text = std::string(name) + "(";
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) text += ", ";
        text += params[i].name + ":" + std::string(binding_type_name(params[i].type));
        if (params[i].role != BindingParamRole::Value) text += " " + std::string(binding_role_word(params[i].role));
    }
    return text + ") -> " + std::string(returns);
}

Result<void> ext_info(ToolArgs args) {
    if (args.size() != 1) return fail("Usage: qv ext info <file.qvs>");
    const std::string& path = args[0];
    auto package = read_package_file(path);
    if (!package) return fail(std::move(package).error());
    const ExtensionManifest& m = package->manifest;
    std::string report = "Extension package: " + path + "\n";
    report += "Name: " + m.name + "\n";
    report += "Version: " + m.version + "\n";
    report += "Backend: " + std::string(extension_kind_word(m.kind)) + "\n";
    report += "ABI: " + m.abi + "\n";
    report += "Entry point: " + m.entry + "\n";
    report += "Bindings: " + m.bindings + "\n";
    report += "Permissions: " + permissions_text(m.permissions) + "\n";
    report += "Limits: max_args_bytes=" + std::to_string(m.limits.max_args_bytes) +
              " max_result_bytes=" + std::to_string(m.limits.max_result_bytes) + "\n";
    report += runtime_text(m.runtime) + "\n";
    report += "File count: " + std::to_string(package->entries.size()) + "\n";
    // This heading is printed even when the package has no functions, unlike the objects heading
    // below, which is left out when there are none.
    report += "Public entry points:\n";
    for (const BindingFunction& f : package->bindings.functions)
        report += "  - " + format_binding_signature(f.name, f.params, f.returns) + "\n";
    if (!package->bindings.objects.empty()) {
        report += "Objects:\n";
        for (const BindingObject& o : package->bindings.objects) {
            report += "  - " + o.name + "#" + std::to_string(o.type_id) + "\n";
            for (const BindingMethod& method : o.methods) {
                std::string signature = format_binding_signature(method.name, method.params, method.returns);
                // The tag is added to the finished signature, since the formatter also serves
                // plain functions and is given no lifecycle.
                if (method.lifecycle == BindingLifecycle::Dispose) signature += " [dispose]";
                report += "    - " + signature + "\n";
            }
        }
    }
    tool_print(report);
    return {};
}

}  // namespace qv
