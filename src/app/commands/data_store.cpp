/*
 * Keeps one JSON document per key as a file in the application's sessions folder and reads it
 * back. Both directions ask for the desktop permission, then the data name, then a well-formed
 * key, before a path is built from them. Writing measures the serialised text against the size
 * limit before the folder is created. Reading measures the file twice, because it may grow while
 * it is read.
 */
#include "app/commands/data_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <boost/json.hpp>

#include "app/commands/atomic_write.h"
#include "app/commands/command_support.h"
#include "app/commands/file_reading.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

// The sessions folder of an application data name, once the name is valid.
Result<std::string> sessions_folder(std::string_view data_name) {
    auto valid = validate_app_data_name(data_name);
    if (!valid) return fail(std::move(valid).error());
    auto root = app_data_root(valid.value());
    if (!root) return root;
    return data_category_folder(root.value(), "sessions");
}

}  // namespace

// The key becomes a file name, so "/" and "." are outside the alphabet: "../x" is refused and
// "tab-1" gives "tab-1.json". An empty key passes the loop untouched, so the length test has to
// catch it.
Result<void> validate_data_key(std::string_view key) {
    bool ok = !key.empty() && key.size() <= 64;
    for (char c : key)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (!ok) return fail("Invalid application data key format");
    return {};
}

Result<void> data_store(const AppDataName& app_data_name, std::string_view key, const boost::json::value& value) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto name = app_data_name();
    if (!name) return fail(std::move(name).error());
    if (auto ok = validate_data_key(key); !ok) return fail(std::move(ok).error());
    std::string bytes;
    try {
        bytes = boost::json::serialize(value);
    } catch (const std::exception& e) {
        return fail(std::string("Failed to serialize application data: ") + e.what());
    }
    // The limit applies to the serialised text, the same bytes that data_load later measures in
    // the file; exactly 4194304 bytes still pass.
    if (bytes.size() > kDataFileLimit) return fail("An application data file cannot exceed 4 MiB");
    auto folder = sessions_folder(name.value());
    if (!folder) return fail(std::move(folder).error());
    // Reached only after the key and the size have passed, so a call refused for either does not
    // get this far.
    if (const int err = create_private_folders(folder.value()); err != 0)
        return fail("Failed to create sessions directory: " + os_error_text(err));
    return atomic_write_file(folder.value() + "/" + std::string(key) + ".json", bytes);
}

Result<boost::json::value> data_load(const AppDataName& app_data_name, std::string_view key) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto name = app_data_name();
    if (!name) return fail(std::move(name).error());
    if (auto ok = validate_data_key(key); !ok) return fail(std::move(ok).error());
    auto folder = sessions_folder(name.value());
    if (!folder) return fail(std::move(folder).error());
    const std::string path = folder.value() + "/" + std::string(key) + ".json";
    struct stat st{};
    // A path that stat cannot reach, or that is not a regular file, reads as JSON null and not as
    // a failure.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return boost::json::value();
    // The path may have changed since the stat above. O_NONBLOCK keeps the open from waiting if a
    // FIFO now stands there, and fstat refreshes the size from the file actually opened.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0) return fail("Failed to read application data: " + os_error_text(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kDataFileLimit) return fail("Application data file exceeds the 4 MiB limit");
    auto bytes = read_whole_file(fd.get(), kDataFileLimit);
    if (!bytes) return fail("Failed to read application data: " + bytes.error());
    // A file that grew after fstat comes back as 4194305 bytes, one past the limit, and is refused
    // here instead of being parsed cut short.
    if (bytes->size() > kDataFileLimit) return fail("Application data file exceeds the 4 MiB limit");
    boost::json::parse_options options;
    // Boost.JSON stops at 32 nested levels by default; stored documents may be nested up to 128
    // deep.
    options.max_depth = 128;
    boost::json::error_code ec;
    boost::json::value value = boost::json::parse(bytes.value(), ec, {}, options);
    if (ec) return fail("Failed to parse application data: " + ec.message());
    return value;
}

}  // namespace qv
