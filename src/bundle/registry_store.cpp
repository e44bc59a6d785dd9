/*
 * Keeps registry-like string values in one JSON file. A write converts and measures its texts,
 * takes an exclusive lock, reads the store, changes it in memory and replaces the file, all before
 * the lock is let go. A read takes no lock, since the replacement by rename shows it either the
 * old file or the new one. Both go through read_store, whose check of the shape lets the later
 * code take objects and strings without testing them again.
 */
#include "bundle/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bundle/json_pretty.h"
#include "bundle/replace_file.h"
#include "lang/value_text.h"
#include "libs/fs/fs_support.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "lang/ascii_case.h"

namespace qv {

namespace {

// A file of its own, because the store is replaced by rename: a lock on the store itself would
// stay with the old file while the next writer locked the new one.
constexpr std::string_view kLockFile = "registry.lock";

DesktopError store_error(std::string_view action, std::string_view key, std::string_view cause) {
    std::string text(action);
    text += " failed: HKCU\\";
    text += key;
    text += ": ";
    text += cause;
    return DesktopError::config(std::move(text));
}

DesktopError create_key_error(std::string_view key, std::string_view cause) {
    return store_error("create file-association registry key", key, cause);
}

DesktopError write_value_error(std::string_view key, std::string_view cause) {
    return store_error("write file-association registry value", key, cause);
}

// The member of `object` named `name` in any ASCII case.
boost::json::value* find_member(boost::json::object& object, std::string_view name) {
    for (auto& member : object)
        if (ascii_equals_ignoring_case(member.key(), name)) return &member.value();
    return nullptr;
}

// Code units of the text in UTF-16 (valid UTF-8): one per character, two
// for those past U+FFFF.
std::uint64_t utf16_units(std::string_view text) {
    // Continuation bytes are skipped and a lead byte of F0 or above counts twice: C3 A9 gives 1
    // unit, F0 9F 98 80 gives 2.
    std::uint64_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;
        if (byte >= 0xF0) ++units;
    }
    return units;
}

// Makes the text valid UTF-8, which utf16_units relies on and the JSON file needs.
std::string converted(std::string_view text) {
    std::string out;
    append_utf8_lossy(out, text);
    return out;
}

// A store of keys, each an object of texts; anything else is not ours.
bool well_formed(const boost::json::value& store) {
    if (!store.is_object()) return false;
    for (const auto& key : store.get_object()) {
        if (!key.value().is_object()) return false;
        for (const auto& value : key.value().get_object())
            if (!value.value().is_string()) return false;
    }
    return true;
}

// The store's content; an absent file is an empty store.
Result<boost::json::value, std::string> read_store(const std::filesystem::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Only a missing file counts as empty. Treating another failure that way would let the
        // next write replace a store that merely could not be read.
        if (errno == ENOENT) return boost::json::value(boost::json::object());
        return fail(os_error_text(errno));
    }
    std::string text;
    if (auto read = fs_support::read_rest(fd.get(), text); !read) return fail(std::move(read).error());
    boost::system::error_code ec;
    boost::json::value store = boost::json::parse(text, ec);
    // A file of another shape is refused, so a write never replaces it.
    if (ec || !well_formed(store)) return fail(file.string() + " is not a registry store of this program");
    return store;
}

// The store's folder, made when missing (readable by its owner only).
Result<std::filesystem::path, std::string> store_folder_made() {
    auto folder = registry_store_folder();
    if (!folder) return fail(std::string("neither XDG_CONFIG_HOME nor HOME is set"));
    if (auto made = fs_support::create_dir_all(folder->parent_path().string()); !made)
        return fail(std::move(made).error());
    // The last folder is made separately to give it mode 0700. One that exists already is accepted
    // with the mode it has.
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    return *folder;
}

}  // namespace

std::optional<std::filesystem::path> registry_store_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME, so the store does not
    // depend on the working directory through it.
    if (config && config[0] == '/') return std::filesystem::path(config) / "qv_app";
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return std::filesystem::path(home) / ".config" / "qv_app";
    return std::nullopt;
}

// Sets all the values with one read and one replacement, so either all are stored or none. When
// two entries name the same value, the later one wins.
Result<void, DesktopError> registry_set_values(const std::vector<RegistryValue>& values) {
    if (values.empty()) return {};
    std::vector<RegistryValue> converted_values;
    // Done before the folder or the lock is touched, so a text that is too long leaves nothing
    // behind.
    for (const RegistryValue& value : values) {
        std::string text = converted(value.text);
        // The longest text accepted has 2147483646 units.
        if (utf16_units(text) + 1 >= (std::uint64_t{1} << 31))
            return fail(DesktopError::config("File-association registry value is too long"));
        converted_values.push_back(
            {converted(value.key), value.name ? std::optional<std::string>(converted(*value.name)) : std::nullopt,
             std::move(text)});
    }
    // Later errors name this key, even when the batch holds several.
    const std::string& first_key = converted_values.front().key;

    auto folder = store_folder_made();
    if (!folder) return fail(create_key_error(first_key, folder.error()));
    const std::filesystem::path lock_path = folder.value() / kLockFile;
    // The lock lasts as long as this descriptor is open, so it must live until the replacement is
    // done.
    const UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return fail(create_key_error(first_key, os_error_text(errno)));
    // A signal can interrupt the wait, which is then simply taken up again.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail(create_key_error(first_key, os_error_text(errno)));

    auto store = read_store(folder.value() / kRegistryStoreFile);
    if (!store) return fail(create_key_error(first_key, store.error()));
    boost::json::object& keys = store->get_object();
    bool changed = false;
    for (const RegistryValue& value : converted_values) {
        boost::json::value* named = find_member(keys, value.key);
        // A new key starts as an empty object, so its value is always added below and marks the
        // store as changed.
        if (!named) named = &keys.emplace(value.key, boost::json::object()).first->value();
        const std::string name = value.name.value_or("");
        boost::json::value* existing = find_member(named->get_object(), name);
        if (existing && existing->get_string() == value.text) continue;
        // Only the text changes; the name keeps the letter case it was first stored with.
        if (existing)
            *existing = boost::json::string(value.text);
        else
            named->get_object().emplace(name, boost::json::string(value.text));
        changed = true;
    }
    // The same values again leave the file as it is.
    if (!changed) return {};
    if (auto written = replace_file_contents(folder.value() / kRegistryStoreFile,
                                             json_pretty_text(store.value()) + "\n", 0600);
        !written)
        return fail(write_value_error(first_key, written.error()));
    return {};
}

Result<void, DesktopError> registry_set_string_value(std::string_view key, std::optional<std::string_view> name,
                                                     std::string_view text) {
    return registry_set_values({{std::string(key), name ? std::optional<std::string>(*name) : std::nullopt,
                                 std::string(text)}});
}

Result<void, DesktopError> registry_set_default_value(std::string_view key, std::string_view text) {
    return registry_set_string_value(key, std::nullopt, text);
}

// No name and an empty name both mean the key's default value. Every failure gives the same empty
// answer, so a caller cannot tell an unreadable store from a missing value.
std::optional<std::string> registry_get_value(std::string_view key, std::optional<std::string_view> name) {
    auto folder = registry_store_folder();
    if (!folder) return std::nullopt;
    auto store = read_store(*folder / kRegistryStoreFile);
    if (!store) return std::nullopt;
    boost::json::value* values = find_member(store->get_object(), key);
    if (!values) return std::nullopt;
    boost::json::value* value = find_member(values->get_object(), name.value_or(""));
    if (!value) return std::nullopt;
    return std::string(value->get_string());
}

}  // namespace qv
