// What the production commands (workspaces, credentials, HTTP streams,
// managed processes, the data store and its clean-up) share: their managed
// state behind one lock, the rule for identifiers a page chooses, the
// application's data folder and its fixed sub-folders, and the bounded tail
// buffer of captured output.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lang/result.h"
#include "net/runtime/guarded_state.h"
#include "runtime/io_runtime.h"

namespace qv {

// The one pending clean-up confirmation.
struct CleanupTicket {
    std::string data_name;
    std::string token;
    std::chrono::steady_clock::time_point created;
};

// A running stream: its task watches `cancelled`, which turns true once.
struct HttpStreamRegistration {
    std::shared_ptr<IoCancellation> cancelled = std::make_shared<IoCancellation>();
    std::uint64_t events = 0;
};

// The record of one managed process; the process commands define it.
struct ManagedProcess;

struct WorkspaceRegistration {
    std::string id;
    std::string root;  // canonical
};

struct ProductionFields {
    std::optional<CleanupTicket> cleanup_ticket;
    std::unordered_map<std::string, HttpStreamRegistration> http_streams;
    // Oldest first: a full table drops its oldest registration.
    std::vector<WorkspaceRegistration> workspaces;
    std::unordered_map<std::string, std::shared_ptr<ManagedProcess>> processes;
};

using ProductionState = GuardedState<ProductionFields>;

inline constexpr std::string_view kProductionStatePoisoned = "Production desktop API state lock is poisoned";

Result<ProductionState::Guard> lock_production_state(ProductionState& state);

// Run once when the application ends: every HTTP stream is told to cancel
// and dropped, and every managed process is taken out and handed to `stop`
// after the lock is released. Workspaces and a pending clean-up stay; a
// poisoned state is left alone.
void production_state_release(ProductionState& state,
                              const std::function<void(std::shared_ptr<ManagedProcess>)>& stop);

// The running application's data name, as the runtime state gives it.
using AppDataName = std::function<Result<std::string>()>;

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", else
// "Invalid {field} format". The value is not trimmed.
Result<void> validate_identifier(std::string_view value, std::string_view field);

// The trimmed name: 1 to 80 bytes of ASCII letters, digits, ".", "_" and
// "-", at least one of them not a dot.
Result<std::string> validate_app_data_name(std::string_view name);

// The data folder of a validated name: "." and the name without its leading
// dots, under QV_APP_DATA_HOME, else USERPROFILE, else HOME (the first one
// set and not empty, read on every call).
Result<std::string> app_data_root(std::string_view data_name);

struct CleanupCategoryFolder {
    std::string_view name;  // knowledge_cache, sessions, logs, temp, credentials
    std::string path;
};
std::array<CleanupCategoryFolder, 5> cleanup_categories(std::string_view data_root);

// The folder of a data root's category ("sessions", "credentials" ...).
std::string data_category_folder(std::string_view data_root, std::string_view folder_name);

// "{credential_id}.json" in the data folder's "credentials".
Result<std::string> credential_file_path(std::string_view data_name, std::string_view credential_id);

// 32 lowercase hexadecimal digits of a random version 4 UUID.
Result<std::string> random_uuid_hex();

// Appends to a buffer that keeps only the last `limit` bytes; `dropped`
// counts every byte received but no longer held.
void append_bounded_output(std::string& buffer, std::string_view data, std::size_t limit,
                           std::atomic<std::uint64_t>& dropped);

}  // namespace qv
