/*
 * Holds the helpers the production commands share: taking the state's lock, letting go of running
 * work at exit, checking names, building data paths and trimming captured output. Paths are put
 * together as text, from root to category folder to file name, and nothing here creates or looks
 * at a folder. credential_file_path checks the credential id itself, but app_data_root takes the
 * data name as given, so a name has to pass validate_app_data_name first.
 */
#include "app/commands/production_state.h"

#include <cstdlib>

#include "lang/white_space.h"
#include "libs/crypto/digests.h"

namespace qv {

namespace {

// Plain range tests keep the answer independent of the locale and turn down every byte of a
// multi-byte UTF-8 character.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A variable set to the empty string counts as unset, so the search moves on to the next one.
// app_data_root relies on this when it looks at the last character of the home folder.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The first text is the name given to callers, the second the folder on disk; they differ for
// knowledge_cache, whose folder is written with a hyphen.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCategories = {{
    {"knowledge_cache", "knowledge-cache"},
    {"sessions", "sessions"},
    {"logs", "logs"},
    {"temp", "temp"},
    {"credentials", "credentials"},
}};

}  // namespace

// The lock is held for as long as the caller keeps the returned guard.
Result<ProductionState::Guard> lock_production_state(ProductionState& state) {
    auto guard = state.lock();
    if (!guard) return fail(std::string(kProductionStatePoisoned));
    return std::move(*guard);
}

void production_state_release(ProductionState& state,
                              const std::function<void(std::shared_ptr<ManagedProcess>)>& stop) {
    std::vector<std::shared_ptr<ManagedProcess>> processes;
    {
        auto guard = state.lock();
        if (!guard) return;
        // The task shares ownership of its cancellation object, so it can still see the signal
        // after the registration is cleared.
        for (auto& [id, stream] : (*guard)->http_streams) stream.cancelled->cancel();
        (*guard)->http_streams.clear();
        // The pointers are moved out and the map is cleared under one lock, so no other holder of
        // the lock finds an emptied entry.
        for (auto& [id, process] : (*guard)->processes) processes.push_back(std::move(process));
        (*guard)->processes.clear();
    }
    // Runs without the lock, so a `stop` that is slow or takes the lock itself blocks neither
    // other users nor this thread.
    for (auto& process : processes) stop(std::move(process));
}

Result<void> validate_identifier(std::string_view value, std::string_view field) {
    bool ok = !value.empty() && value.size() <= 128;
    for (char c : value) ok = ok && (ascii_alnum(c) || c == '.' || c == '_' || c == '-');
    if (!ok) return fail("Invalid " + std::string(field) + " format");
    return {};
}

Result<std::string> validate_app_data_name(std::string_view name) {
    const std::string_view trimmed = trim_white_space(name);
    bool ok = !trimmed.empty() && trimmed.size() <= 80;
    // A name such as "..." has only allowed characters, yet app_data_root would strip it to
    // nothing and leave "." as the folder.
    bool not_only_dots = false;
    for (char c : trimmed) {
        ok = ok && (ascii_alnum(c) || c == '.' || c == '_' || c == '-');
        not_only_dots = not_only_dots || c != '.';
    }
    if (!ok || !not_only_dots) return fail("Application name is not valid for a secure data directory");
    return std::string(trimmed);
}

Result<std::string> app_data_root(std::string_view data_name) {
    std::optional<std::string> home = env_text("QV_APP_DATA_HOME");
    if (!home) home = env_text("USERPROFILE");
    if (!home) home = env_text("HOME");
    if (!home) return fail("USERPROFILE/HOME is unavailable; cannot determine application data directory");
    // With the home folder "/home/u", both "demo" and "..demo" give "/home/u/.demo".
    const std::size_t first = data_name.find_first_not_of('.');
    std::string root = std::move(*home);
    if (root.back() != '/') root += '/';
    root += '.';
    if (first != std::string_view::npos) root += data_name.substr(first);
    return root;
}

std::string data_category_folder(std::string_view data_root, std::string_view folder_name) {
    std::string path(data_root);
    path += '/';
    path += folder_name;
    return path;
}

std::array<CleanupCategoryFolder, 5> cleanup_categories(std::string_view data_root) {
    std::array<CleanupCategoryFolder, 5> out;
    for (std::size_t i = 0; i < kCategories.size(); ++i)
        out[i] = {kCategories[i].first, data_category_folder(data_root, kCategories[i].second)};
    return out;
}

Result<std::string> credential_file_path(std::string_view data_name, std::string_view credential_id) {
    if (auto ok = validate_identifier(credential_id, "credential_id"); !ok) return fail(std::move(ok).error());
    auto root = app_data_root(data_name);
    if (!root) return root;
    // The identifier rule admits no separator, so the id adds exactly one path component: "a.b"
    // becomes "a.b.json".
    return data_category_folder(root.value(), "credentials") + "/" + std::string(credential_id) + ".json";
}

Result<std::string> random_uuid_hex() {
    auto uuid = uuid_v4_text();
    if (!uuid) return uuid;
    // A UUID's text has 36 characters, four of them hyphens, which leaves 32 digits.
    std::string hex;
    for (char c : uuid.value())
        if (c != '-') hex += c;
    return hex;
}

void append_bounded_output(std::string& buffer, std::string_view data, std::size_t limit,
                           std::atomic<std::uint64_t>& dropped) {
    const std::size_t held = buffer.size();
    // The new data alone fills the buffer, so everything held is lost along with the start of the
    // data. With limit 10, 4 bytes held and 12 arriving, 4 + 2 = 6 are counted and the last 10 are
    // kept.
    if (data.size() >= limit) {
        dropped.fetch_add(held + (data.size() - limit));
        buffer.assign(data.substr(data.size() - limit));
        return;
    }
    if (held + data.size() > limit) {
        // With limit 10, 8 bytes held and 5 arriving, the oldest 3 go. The data is shorter than
        // the limit here, so the excess is less than what is held and the erase stays in range.
        const std::size_t excess = held + data.size() - limit;
        buffer.erase(0, excess);
        dropped.fetch_add(excess);
    }
    buffer.append(data);
}

}  // namespace qv
