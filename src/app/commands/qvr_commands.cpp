// app_info and app_run: describing a package on disk, and starting one in
// an engine process of its own.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/command_support.h"
#include "app/commands/info_commands.h"
#include "bundle/desktop_command_line.h"
#include "bundle/qvr_package.h"
#include "bundle/qvr_writer.h"
#include "lang/value_ops.h"
#include "platform/detached_child.h"
#include "platform/os_error.h"

extern char** environ;

namespace qv {

namespace {

// `realpath` follows symbolic links and removes "." and ".." parts, and it fails with `errno` set
// when the file does not exist. The result is absolute, so it means the same file whatever the
// working directory. The buffer has the PATH_MAX bytes that `realpath` requires of its caller.
Result<std::string> canonical_qvr_path(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return fail("Read QVR path failed: " + os_error_text(errno));
    return std::string(buffer);
}

// An absent text becomes JSON null, so the key still appears in the record.
boost::json::value optional_text(const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// Flattens the package's own error into the plain text that both commands report.
Result<QvrPackageRef> open_package(const std::string& canonical) {
    auto package = qvr_open_file(canonical);
    if (!package) return fail(package.error().display_text());
    return std::move(package).value();
}

// Gives null both when the configuration names no icon and when the named file is not in the
// package. An icon that is present but cannot be read within kQvrMaxIconBytes is a failure
// instead, and `app_info` then fails as a whole.
Result<boost::json::value> icon_data_url(const QvrPackage& package) {
    const auto& icon = package.configuration().app.icon;
    if (!icon || !qvr_contains_resource(package, *icon)) return boost::json::value(nullptr);
    auto bytes = qvr_read_resource(package, *icon, kQvrMaxIconBytes);
    if (!bytes) return fail(bytes.error().display_text());
    // The media type is fixed, whatever the file holds.
    return boost::json::value("data:image/x-icon;base64," + base64_encode(bytes.value(), Base64Variant::Standard));
}

}  // namespace

// Permission and the blank-path check come before any access to the disk. Everything that can fail
// is done before the record is built, so the page gets either a complete record or an error text,
// not a partial one.
Result<std::string> app_info(const std::string& path) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    if (auto text = require_non_empty_text(path, "QVR path"); !text) return fail(std::move(text).error());
    auto canonical = canonical_qvr_path(path);
    if (!canonical) return fail(std::move(canonical).error());
    auto package = open_package(canonical.value());
    if (!package) return fail(std::move(package).error());
    auto icon = icon_data_url(*package.value());
    if (!icon) return fail(std::move(icon).error());
    auto shown = absolute_path_text(canonical.value());
    if (!shown) return fail(std::move(shown).error());

    // Both references point into the package held by the local `package`, which must therefore
    // stay alive until the record is serialized.
    const QvrPackage& qvr = *package.value();
    const AppInfo& app = qvr.configuration().app;
    boost::json::object info;
    info["path"] = shown.value();
    info["id"] = app.id;
    info["name"] = app.name;
    info["title"] = app.title;
    info["version"] = app.version;
    info["description"] = optional_text(app.description);
    info["mode"] = app.mode;
    info["entry"] = app.entry;
    info["icon"] = optional_text(app.icon);
    info["icon_data_url"] = std::move(icon.value());
    info["format_version"] = qvr.manifest().format_version;
    info["qv_version"] = qvr.manifest().qv_version;
    info["qv_min_version"] = qvr.manifest().qv_min_version;
    // The cast picks a fixed-width unsigned type for the JSON number, independent of the
    // platform's `size_t`.
    info["file_count"] = static_cast<std::uint64_t>(qvr_list_resources(qvr).size());
    info["package_bytes"] = qvr.package_bytes();
    info["uncompressed_bytes"] = qvr.uncompressed_bytes();
    return boost::json::serialize(info);
}

// Checks the arguments, opens the package once to learn its id, then starts this same engine
// program again with the package's path. The reply carries the child's pid, the path and the id;
// the command does not wait for the child to end.
Result<std::string> app_run(const InfoContext& context, const std::string& path, const std::vector<std::string>& args) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    // Both limits are inclusive: 256 arguments of 32768 bytes each pass, a 257th argument or one
    // more byte is refused. Sizes count bytes, not characters.
    if (args.size() > kMaxQvrLaunchArgs) return fail("QVR launch arguments cannot exceed 256 entries");
    for (const std::string& arg : args)
        if (arg.size() > kMaxQvrLaunchArgBytes) return fail("Each QVR launch argument cannot exceed 32768 bytes");
    if (auto text = require_non_empty_text(path, "QVR path"); !text) return fail(std::move(text).error());
    auto canonical = canonical_qvr_path(path);
    if (!canonical) return fail(std::move(canonical).error());
    std::string id;
    {
        // Opening here also means that a file that is not a readable package is reported to the
        // page before any process is started. The id is copied out because the configuration goes
        // away with the package at the end of this block.
        auto package = open_package(canonical.value());  // released before the launch
        if (!package) return fail(std::move(package).error());
        id = package.value()->configuration().app.id;
    }
    auto engine = context.engine_path();
    if (!engine) return fail("Read qv_app path failed: the system does not tell the running program's path");

    // There is no console window to choose here: the package's
    // `dev.console` changes nothing, the streams go to the null device.
    ChildSpec spec;
    spec.program = engine->string();
    // The launch flag and the path come first, and the caller's arguments follow "--". With args
    // {"a", "-b"} the child gets the flag, the path, "--", "a", "-b", so a caller's "-b" stands
    // behind the separator.
    spec.args = {std::string(kInternalLaunchFlag), canonical.value(), "--"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.environment = current_environment();
    spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = ChildStdio::Null;
    int pid = -1;
    // The spawn returns its error number directly, so the text is made from `rc` and not from
    // `errno`. `pid` is used only after a zero result, which is why the cast to unsigned below
    // does not see the initial -1.
    if (const int rc = child_spawn_detached(spec, pid); rc != 0)
        return fail("Launch QVR application failed: " + os_error_text(rc));

    auto shown = absolute_path_text(canonical.value());
    if (!shown) return fail(std::move(shown).error());
    boost::json::object result;
    result["pid"] = static_cast<std::uint32_t>(pid);
    result["path"] = shown.value();
    result["id"] = id;
    return boost::json::serialize(result);
}

}  // namespace qv
