/*
 * Watches folders for the page and sends it an event for each reported change. app_watch_path
 * starts a watcher first and then puts it in ApiState's table under the page's id, where it lives
 * until it is replaced or removed. Dropping an entry is what stops its watcher, so both functions
 * carry dropped entries out of the locked block and let them go afterwards.
 */
#include "app/commands/watch_commands.h"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/commands/page_events.h"
#include "platform/folder_watch.h"
#include "platform/os_error.h"

namespace qv {

// Defined where folder_watch.h is included, so that the members are destroyed with the watcher's
// full type in view.
WatchEntry::~WatchEntry() = default;

namespace {

constexpr std::size_t kWatchIdMaxBytes = 128;

// Accepts "src-1" but not "a.b" or empty text. As the accepted characters are all ASCII, the limit
// of 128 bytes is also one of 128 characters.
bool watch_id_is_valid(std::string_view id) {
    if (id.empty() || id.size() > kWatchIdMaxBytes) return false;
    for (const char c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    }
    return true;
}

std::optional<std::string_view> watch_kind_text(FolderChangeKind kind) {
    switch (kind) {
        case FolderChangeKind::Create: return "create";
        case FolderChangeKind::Modify: return "modify";
        case FolderChangeKind::Remove: return "remove";
        // Both halves of a rename get the same word, so the page cannot tell the old name's report
        // from the new one's by kind.
        case FolderChangeKind::RenameFrom:
        case FolderChangeKind::RenameTo: return "rename";
        // No text means no event: the page is not told of the watcher's own errors.
        case FolderChangeKind::Error: return std::nullopt;
    }
    return "other";
}

// One report, one page event, sent as it comes: no merging, no delay.
void handle_watch_event(PageEventSink& sink, const std::string& window_label, const std::string& watch_id,
                        const std::string& root, const FolderChange& change) {
    const auto kind = watch_kind_text(change.kind);
    if (!kind) return;
    boost::json::array paths;
    // A path without an absolute text form is left out; the event is sent even if the list ends up
    // empty.
    for (const std::string& path : change.paths)
        if (auto text = absolute_path_text(path)) paths.emplace_back(text.value());
    boost::json::object payload;
    payload["watch_id"] = watch_id;
    payload["root"] = root;
    payload["kind"] = *kind;
    payload["paths"] = std::move(paths);
    sink.send(window_label, kWatchPathEvent, boost::json::serialize(payload));
}

}  // namespace

Result<void> app_watch_path(ApiState& state, PageEventSink& sink, const std::string& window_label,
                            const std::string& watch_id, const std::string& path, bool recursive) {
    if (auto ok = require_desktop_permission(); !ok) return ok;
    // stat follows symbolic links, so a link to a folder passes as a folder. Whatever makes it
    // fail, the message is the same.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail("Watch path does not exist");
    if (!S_ISDIR(info.st_mode)) return fail("Only directory paths can be watched");
    auto root = absolute_path_text(path);
    if (!root) return fail(std::move(root).error());

    auto entry = std::make_shared<WatchEntry>();
    const int created = FolderWatcher::create(
        [&sink, window_label, watch_id, root = root.value()](const FolderChange& change) {
            handle_watch_event(sink, window_label, watch_id, root, change);
        },
        entry->watcher);
    if (created != 0) return fail("Failed to create file watcher: " + os_error_text(created));
    // The absolute form, so that the reported paths do not depend on the
    // current folder of later moments.
    if (const int watching = entry->watcher->watch(root.value(), recursive); watching != 0)
        return fail("Failed to watch directory `" + path + "`: " + os_error_text(watching));
    // Checked after the path, so a call with both wrong gets the path's error. The watcher already
    // runs by now; returning drops `entry` and stops it.
    if (!watch_id_is_valid(watch_id))
        return fail("watch_id may contain only letters, digits, hyphens, and underscores and cannot exceed 128 "
                    "characters");

    // Declared outside the block so that it outlives the guard.
    std::shared_ptr<WatchEntry> replaced;
    {
        auto guard = lock_api_state(state);
        if (!guard) return fail(std::move(guard).error());
        auto& watchers = guard.value()->watchers;
        auto found = watchers.find(watch_id);
        if (found == watchers.end()) {
            // Only a new id counts against the limit; an id already in the table can be replaced
            // even when the table is full.
            if (watchers.size() >= kMaxFileWatchers)
                return fail("File watcher count cannot exceed " + std::to_string(kMaxFileWatchers));
            watchers.emplace(watch_id, std::move(entry));
        } else {
            // The new watcher was started before the old one is let go, so watching the same
            // folder again leaves no gap between them.
            replaced = std::exchange(found->second, std::move(entry));
        }
    }
    return {};  // `replaced` stops its watcher here, outside the lock
}

Result<void> app_unwatch_path(ApiState& state, const std::optional<std::string>& watch_id) {
    if (auto ok = require_desktop_permission(); !ok) return ok;
    std::vector<std::shared_ptr<WatchEntry>> removed;
    {
        auto guard = lock_api_state(state);
        if (!guard) return fail(std::move(guard).error());
        auto& watchers = guard.value()->watchers;
        // An unknown id removes nothing and still succeeds; no id at all removes every watcher.
        if (watch_id) {
            if (auto found = watchers.find(*watch_id); found != watchers.end()) {
                removed.push_back(std::move(found->second));
                watchers.erase(found);
            }
        } else {
            // Moving leaves null entries in the table, which clear() removes before the lock is
            // released.
            for (auto& [id, entry] : watchers) removed.push_back(std::move(entry));
            watchers.clear();
        }
    }
    return {};  // the removed watchers stop here, outside the lock
}

void register_watch_commands(CommandDispatcher& dispatcher, ApiState& state, PageEventSink& sink) {
    dispatcher.set_handler("app_watch_path", immediate([&state, &sink](const CommandCall& call) -> Result<std::string> {
                               auto id = call.args.text("watchId");
                               if (!id) return fail(std::move(id).error());
                               auto path = call.args.text("path");
                               if (!path) return fail(std::move(path).error());
                               auto recursive = call.args.boolean("recursive");
                               if (!recursive) return fail(std::move(recursive).error());
                               // The label is copied into a string of its own, as the watch goes
                               // on after the call has ended.
                               auto done = app_watch_path(state, sink, std::string(call.window_label), id.value(),
                                                          path.value(), recursive.value());
                               if (!done) return fail(std::move(done).error());
                               return std::string("null");
                           }));
    dispatcher.set_handler("app_unwatch_path", immediate([&state](const CommandCall& call) -> Result<std::string> {
                               // Optional because a call without it means all watches.
                               auto id = call.args.optional_text("watchId");
                               if (!id) return fail(std::move(id).error());
                               auto done = app_unwatch_path(state, id.value());
                               if (!done) return fail(std::move(done).error());
                               return std::string("null");
                           }));
}

}  // namespace qv
