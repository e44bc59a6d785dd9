/*
 * Builds the statistics object from nested groups, most of them filled by calling a provider
 * function held in one process-wide table. A missing provider leaves zero counters and fallback
 * settings, so a group has the same keys whether or not its subsystem registered. Permission
 * figures and the process times are read directly instead. Groups are read one after another, so
 * their figures can come from slightly different moments. Providers must be registered before
 * statistics are asked for, because the table's pointers are plain and unlocked.
 */
#include "vm/runtime_stats.h"

#include <algorithm>
#include <limits>

#include "vm/capabilities.h"
#include "vm/system_info.h"
#include "vm/vm.h"

namespace qv {
namespace {

constexpr std::uint64_t kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// An object whose keys keep the order they are added in.
class Fields {
public:
    // Returning the object itself lets calls chain, even on a temporary, which lives until the end
    // of the full expression that calls done().
    Fields& add(std::string_view key, Value v) {
        map_.set(key, std::move(v));
        return *this;
    }
    // The limit is applied before the cast: a counter of 2^63 shows as 2^63 - 1, where a bare cast
    // would turn it negative.
    Fields& count(std::string_view key, std::uint64_t n) {
        return add(key, Value::integer(static_cast<std::int64_t>(std::min(n, kIntMax))));
    }
    Fields& flag(std::string_view key, bool b) { return add(key, Value::boolean(b)); }
    // A null pointer means no error and still adds the key, with Empty as its value, so scripts
    // find the key in both cases.
    Fields& error(std::string_view key, const std::string* text) {
        return add(key, text ? Value::string(*text) : Value::empty());
    }
    // Moves the map out, so this must be the last call on the object.
    Value done() { return value_object_from_map(std::move(map_)); }

private:
    ObjectMap map_;
};

Value names_array(std::uint32_t mask) {
    Value out = Value::new_array();
    for (std::string_view name : capability_names(mask)) out.as_array().items.push_back(Value::string(name));
    return out;
}

// Suits groups whose fallbacks are already the member initialisers of Figures; a group with other
// fallbacks tests its provider itself.
template <class Figures>
Figures provided(Figures (*provider)()) {
    return provider ? provider() : Figures{};
}

Value io_group() {
    const IoStatsFigures f = provided(stats_providers().io);
    IoSettingsFigures config;
    // Settings are absent both when no provider is set and when the provider could not read them;
    // the two cases show the same fallbacks.
    if (f.config) {
        config = *f.config;
    } else {
        // One worker per available thread, at most 64: 8 threads give 8 and 128 give 64. The same
        // number serves the async and the blocking workers.
        const auto workers = std::min<std::uint64_t>(static_cast<std::uint64_t>(available_threads()), 64);
        // Filled by position, so the values must follow the order of the members in
        // IoSettingsFigures: both worker counts, queue limit, default timeout, shutdown timeout.
        config = {workers, workers, 256, 30000, 1000};
    }
    return Fields()
        .flag("async_runtime_started", f.async_runtime_started)
        .count("async_active", f.async_active)
        .count("async_completed", f.async_completed)
        .count("async_failed", f.async_failed)
        .count("async_timeouts", f.async_timeouts)
        .count("async_rejected", f.async_rejected)
        .flag("blocking_pool_started", f.blocking_pool_started)
        .count("blocking_queued", f.blocking_queued)
        .count("blocking_running", f.blocking_running)
        .count("blocking_completed", f.blocking_completed)
        .count("blocking_rejected", f.blocking_rejected)
        .count("blocking_timeouts", f.blocking_timeouts)
        .flag("blocking_shutdown", f.blocking_shutdown)
        .add("config", Fields()
                           .count("async_workers", config.async_workers)
                           .count("blocking_workers", config.blocking_workers)
                           .count("blocking_queue_limit", config.blocking_queue_limit)
                           .count("default_timeout_ms", config.default_timeout_ms)
                           .count("shutdown_timeout_ms", config.shutdown_timeout_ms)
                           .done())
        .done();
}

Value task_group() {
    // The member initialisers leave both limits at 0, so the fallbacks are set here by hand. A
    // provider's answer replaces the whole struct, its limits included.
    TaskStatsFigures f;
    if (auto provider = stats_providers().task) {
        f = provider();
    } else {
        // The capped readers' defaults.
        f.queue_limit = 256;
        // The cap is 32 here, half that of the io workers: 64 available threads give 32.
        f.workers = std::min<std::uint64_t>(static_cast<std::uint64_t>(available_threads()), 32);
    }
    return Fields()
        .flag("executor_started", f.executor_started)
        .count("queue_limit", f.queue_limit)
        .count("workers", f.workers)
        .count("queued", f.queued)
        .count("running", f.running)
        .count("completed", f.completed)
        .count("rejected", f.rejected)
        .done();
}

Value timer_group() {
    TimerStatsFigures f;
    if (auto provider = stats_providers().timer) {
        f = provider();
    } else {
        // Only the limits need a value; the flag and the counters keep their initial false and 0.
        f.limit = 4096;
        f.event_queue_limit = 1024;
    }
    return Fields()
        .flag("runtime_started", f.runtime_started)
        .count("active", f.active)
        .count("queued", f.queued)
        .count("limit", f.limit)
        .count("event_queue_limit", f.event_queue_limit)
        .done();
}

Value net_group() {
    const NetStatsFigures f = provided(stats_providers().net);
    // The fallbacks are positional too: event queue, connection, message and write queue limits,
    // then the idle time. They replace the settings as a whole, never a single member.
    const NetSettingsFigures settings = f.settings.value_or(NetSettingsFigures{4096, 4096, 1048576, 1024, 0});
    // The event queue limit shown is the capacity of the existing channel, if there is one, and
    // the configured limit otherwise: a channel made with 100 shows 100 even when the setting now
    // says 4096.
    return Fields()
        .flag("runtime_started", f.runtime_started)
        .count("web_services", f.web_services)
        .count("event_services", f.event_services)
        .flag("event_queue_bounded", true)
        .count("event_queue_limit", f.event_queue_capacity.value_or(settings.event_queue_limit))
        .count("event_queue_queued", f.event_queue_queued)
        .count("event_queue_sent", f.event_queue_sent)
        .count("event_queue_rejected", f.event_queue_rejected)
        .count("connection_limit", settings.connection_limit)
        .count("message_limit", settings.message_limit)
        .count("write_queue_limit", settings.write_queue_limit)
        .count("idle_ttl_ms", settings.idle_ttl_ms)
        .done();
}

// Appends to a group under construction, so the place of the call decides where these keys stand
// in the finished object. HTTP and MySQL share it to keep the same names and order.
void add_pool_counters(Fields& out, const PoolCounterFigures& c) {
    out.count("hits", c.hits)
        .count("misses", c.misses)
        .count("created", c.created)
        .count("evicted", c.evicted)
        .count("bypassed", c.bypassed)
        .count("build_failed", c.build_failed)
        .count("slow_calls", c.slow_calls);
}

Value http_group() {
    const HttpStatsFigures f = provided(stats_providers().http);
    // A failed read gives the default settings, and config_error below then carries the reason. A
    // script can tell defaults shown after a failure from real settings only by that key.
    const HttpSettingsFigures config = f.config ? f.config.value() : HttpSettingsFigures{};
    // A named object rather than one chain, because add_pool_counters has to add its keys in the
    // middle.
    Fields out;
    out.flag("pool_started", f.pool_started).count("entries", f.entries);
    add_pool_counters(out, f.counters);
    out.add("config", Fields()
                          .flag("enabled", config.enabled)
                          .count("pool_limit", config.pool_limit)
                          .count("idle_ttl_ms", config.idle_ttl_ms)
                          .count("slow_ms", config.slow_ms)
                          .error("config_error", f.config ? nullptr : &f.config.error())
                          .done());
    return out.done();
}

Value mysql_group() {
    const MysqlStatsFigures f = provided(stats_providers().mysql);
    // As in the HTTP group, an error selects the defaults; the error text is taken from f, which
    // lives until the group is built.
    const MysqlSettingsFigures config = f.config ? f.config.value() : MysqlSettingsFigures{};
    Fields out;
    out.flag("pool_started", f.pool_started)
        .count("entries", f.entries)
        .count("connections", f.connections)
        .count("idle_connections", f.idle_connections);
    // Puts the shared counters after the connection figures and before the transaction figures.
    add_pool_counters(out, f.counters);
    out.count("transactions_active", f.transactions_active)
        .count("transactions_started", f.transactions_started)
        .count("transactions_committed", f.transactions_committed)
        .count("transactions_rolled_back", f.transactions_rolled_back)
        .count("transactions_closed", f.transactions_closed)
        .count("transactions_failed", f.transactions_failed)
        .add("config", Fields()
                           .flag("enabled", config.enabled)
                           .count("pool_limit", config.pool_limit)
                           .count("min_connections", config.min_connections)
                           .count("max_connections", config.max_connections)
                           .count("idle_ttl_ms", config.idle_ttl_ms)
                           .count("connect_timeout_ms", config.connect_timeout_ms)
                           .count("query_timeout_ms", config.query_timeout_ms)
                           .count("slow_ms", config.slow_ms)
                           .error("config_error", f.config ? nullptr : &f.config.error())
                           .done());
    return out.done();
}

Value bytes_group() {
    // The limit is itself a result: on an error 16777216 is shown beside the error text, and
    // without a provider the same number appears with no error.
    const BytesStatsFigures f = provided(stats_providers().bytes);
    return Fields()
        .count("limit", f.limit ? f.limit.value() : std::uint64_t{16'777'216})
        .error("config_error", f.limit ? nullptr : &f.limit.error())
        .done();
}

Value ffi_group() {
    const FfiStatsFigures f = provided(stats_providers().ffi);
    // The enabled flag is a constant, since the provider's figures have no such member.
    return Fields()
        .flag("enabled", true)
        .count("open_libraries", f.open_libraries)
        .count("buffers", f.buffers)
        .count("buffer_bytes", f.buffer_bytes)
        .done();
}

Value cache_group() {
    // These figures belong to the calling thread's caches, so two threads can get different
    // answers. The limits are constants written below, not provider figures, and have to be kept
    // in step by hand.
    const CacheStatsFigures f = provided(stats_providers().cache);
    return Fields()
        .count("compiled_file_entries", f.compiled_file_entries)
        .count("compiled_file_limit", 32)
        .count("compiled_file_bytes", f.compiled_file_bytes)
        .count("compiled_file_bytes_limit", 16'777'216)
        .count("compiled_file_hits", f.compiled_file_hits)
        .count("compiled_file_misses", f.compiled_file_misses)
        .count("compiled_file_invalidations", f.compiled_file_invalidations)
        .count("compiled_file_evictions", f.compiled_file_evictions)
        .count("compiled_file_fingerprint_checks", f.compiled_file_fingerprint_checks)
        .count("template_fragment_entries", f.template_fragment_entries)
        .count("template_fragment_limit", 512)
        .count("template_fragment_bytes", f.template_fragment_bytes)
        .count("template_fragment_bytes_limit", 8'388'608)
        .count("template_fragment_hits", f.template_fragment_hits)
        .count("template_fragment_misses", f.template_fragment_misses)
        .count("template_fragment_evictions", f.template_fragment_evictions)
        .count("template_fragment_bypassed", f.template_fragment_bypassed)
        .count("template_fragment_max_code_bytes", 16384)
        .done();
}

Value permission_group() {
    const auto& settings = permission_settings();
    Fields config;
    if (settings) {
        // Deny wins over allow: allow 0111 with deny 0010 leaves 0101 as allowed. All three lists
        // are shown, so a script can see why a capability is missing.
        const PermissionSettings& s = settings.value();
        config.flag("allow_configured", s.allow_configured)
            .add("allow", names_array(s.allow))
            .add("deny", names_array(s.deny))
            .add("allowed", names_array(s.allow & ~s.deny))
            .error("config_error", nullptr);
    } else {
        // With unreadable settings the lists show every capability as allowed and none as denied,
        // with allow_configured false and the error text beside them.
        config.flag("allow_configured", false)
            .add("allow", names_array(kAllCapabilities))
            .add("deny", names_array(0))
            .add("allowed", names_array(kAllCapabilities))
            .error("config_error", &settings.error());
    }
    return Fields().count("denied", permission_denials()).add("config", config.done()).done();
}

}  // namespace

StatsProviders& stats_providers() {
    // Built on the first call, so a subsystem can register during static initialisation, whatever
    // the order of the source files. Callers get the one table itself and assign its members
    // directly.
    static StatsProviders providers;
    return providers;
}

Value runtime_stats(const Vm&) {
    const std::uint64_t start = process_start_time();
    const std::uint64_t now = unix_time_now().seconds;
    // A clock set back after the start would make the unsigned difference wrap to a huge number,
    // so start 1000 and now 990 give an uptime of 0. The keys appear in the order of the calls
    // here.
    return Fields()
        .count("uptime", now > start ? now - start : 0)
        .count("threads", static_cast<std::uint64_t>(available_threads()))
        .count("start_time", start)
        .add("io", io_group())
        .add("task", task_group())
        .add("timer", timer_group())
        .add("net", net_group())
        .add("http", http_group())
        .add("mysql", mysql_group())
        .add("bytes", bytes_group())
        .add("ffi", ffi_group())
        .add("cache", cache_group())
        .add("permission", permission_group())
        .done();
}

}  // namespace qv
