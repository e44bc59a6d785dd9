/*
 * Parses the two permission variables into bit masks, one bit per capability, and decides from
 * them whether an operation may go ahead. The masks are built once per process in
 * permission_settings; permission_check tests them, permission_check_within then applies an
 * extension's own limit, and Vm::require_capability turns a refusal into a runtime error at the
 * given pc. The threads share those fixed settings and an atomic count of denials.
 */
#include "vm/capabilities.h"

#include <array>
#include <atomic>

#include "vm/environment_read.h"
#include "vm/vm.h"
#include "lang/ascii_case.h"

namespace qv {
namespace {

// Indexed by the enum's value, which is also the bit number in a mask, so the order must match
// Capability.
constexpr std::array<std::string_view, kCapabilityCount> kNames = {
    "fs", "process", "net", "http", "mysql", "device", "env", "desktop", "screen", "ffi",
};

struct Word {
    std::string_view word;
    Capability capability;
};
// Several words may name one capability. They must be in lower case, since the parser lowers its
// input before comparing. The words `all` and `none` are handled in the parser itself.
constexpr std::array<Word, 25> kWords = {{
    {"fs", Capability::Fs},          {"file", Capability::Fs},         {"files", Capability::Fs},
    {"process", Capability::Process}, {"proc", Capability::Process},   {"net", Capability::Net},
    {"network", Capability::Net},    {"http", Capability::Http},       {"reqwest", Capability::Http},
    {"mysql", Capability::Mysql},    {"db", Capability::Mysql},        {"database", Capability::Mysql},
    {"device", Capability::Device},  {"serial", Capability::Device},   {"env", Capability::Env},
    {"environment", Capability::Env}, {"path", Capability::Env},       {"desktop", Capability::Desktop},
    {"app", Capability::Desktop},    {"qv_app", Capability::Desktop},  {"screen", Capability::Screen},
    {"capture", Capability::Screen}, {"screenshot", Capability::Screen}, {"ffi", Capability::Ffi},
    {"native", Capability::Ffi},
}};

std::optional<Capability> capability_of_word(std::string_view lower) {
    for (const Word& w : kWords)
        if (w.word == lower) return w.capability;
    return std::nullopt;
}

bool is_separator(unsigned char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::atomic<std::uint64_t> g_denials{0};

}  // namespace

std::string_view capability_name(Capability c) noexcept { return kNames[static_cast<std::size_t>(c)]; }

std::vector<std::string_view> capability_names(std::uint32_t mask) {
    std::vector<std::string_view> out;
    for (std::uint32_t i = 0; i < kCapabilityCount; ++i)
        if (mask & (1u << i)) out.push_back(kNames[i]);
    return out;
}

// An empty optional and a mask of 0 mean different things: `none` gives 0, while an unset variable
// or one holding only separators gives no mask, leaving the caller's default in force.
Result<std::optional<std::uint32_t>> parse_permission_list(std::string_view variable,
                                                           std::optional<std::string_view> value) {
    if (!value) return std::optional<std::uint32_t>{};
    std::uint32_t mask = 0;
    bool named = false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        // For ` fs,DB` the first round takes `fs` (start 1, end 3) and leaves `,DB`; the second
        // takes `DB`, giving bits 0 and 4, a mask of 17.
        std::size_t start = 0;
        while (start < rest.size() && is_separator(static_cast<unsigned char>(rest[start]))) ++start;
        std::size_t end = start;
        while (end < rest.size() && !is_separator(static_cast<unsigned char>(rest[end]))) ++end;
        const std::string_view piece = rest.substr(start, end - start);
        rest.remove_prefix(end);
        // Happens only when separators alone were left; the remainder is then empty and the loop
        // ends.
        if (piece.empty()) continue;
        named = true;
        const std::string lower = ascii_lower(piece);
        if (lower == "all") {
            mask |= kAllCapabilities;
        } else if (lower != "none") {
            // `none` adds no bits but clears none either, so `none,fs` still yields fs.
            auto c = capability_of_word(lower);
            if (!c)
                return fail(std::string(variable) + " contains unknown permission capability `" + std::string(piece) +
                            "`");
            mask |= 1u << static_cast<std::uint32_t>(*c);
        }
    }
    if (!named) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>{mask};
}

const Result<PermissionSettings>& permission_settings() {
    // The static initializer runs once, even when threads race to it, so later changes to the
    // environment have no effect. A parse error is kept as well, and every later check then fails
    // with it.
    static const Result<PermissionSettings> settings = []() -> Result<PermissionSettings> {
        const auto allow_text = environment_setting("QV_PERMISSION_ALLOW");
        auto allow = parse_permission_list("QV_PERMISSION_ALLOW",
                                           allow_text ? std::optional<std::string_view>(*allow_text) : std::nullopt);
        if (!allow) return fail(std::move(allow).error());
        const auto deny_text = environment_setting("QV_PERMISSION_DENY");
        auto deny = parse_permission_list("QV_PERMISSION_DENY",
                                          deny_text ? std::optional<std::string_view>(*deny_text) : std::nullopt);
        if (!deny) return fail(std::move(deny).error());
        PermissionSettings s;
        // An allow list replaces the default of everything; without a deny list nothing is taken
        // away.
        s.allow = allow->value_or(kAllCapabilities);
        s.allow_configured = allow->has_value();
        s.deny = deny->value_or(0);
        return s;
    }();
    return settings;
}

Result<void> permission_check(Capability c) {
    const auto& settings = permission_settings();
    // A configuration error refuses the operation but is not counted as a denial.
    if (!settings) return fail(settings.error());
    const std::uint32_t bit = 1u << static_cast<std::uint32_t>(c);
    // Deny wins over allow: with allow `fs,net` (5) and deny `net` (4), Fs passes and Net is
    // refused.
    if ((settings.value().allow & bit) && !(settings.value().deny & bit)) return {};
    // Relaxed order is enough because the count guards no other data.
    g_denials.fetch_add(1, std::memory_order_relaxed);
    return fail("Permission denied: capability `" + std::string(capability_name(c)) +
                "` is disabled; check QV_PERMISSION_ALLOW and QV_PERMISSION_DENY");
}

std::uint64_t permission_denials() noexcept { return g_denials.load(std::memory_order_relaxed); }

Result<void> permission_check_within(Capability c, const CapabilityLimit* limit) {
    // The process's rules come first, so a limit can only narrow them, and returning here keeps a
    // refusal from being counted twice.
    if (auto ok = permission_check(c); !ok) return ok;
    if (!limit || (limit->allowed & (1u << static_cast<std::uint32_t>(c)))) return {};
    g_denials.fetch_add(1, std::memory_order_relaxed);
    return fail("Permission denied: capability `" + std::string(capability_name(c)) + "` is not declared by extension `" +
                limit->extension + "`; add its permission to the extension's manifest.json");
}

VoidResult Vm::require_capability(Capability c, std::uint64_t pc) const {
    auto ok = permission_check_within(c, capability_limit.get());
    if (!ok) return fail(runtime_error(std::move(ok).error(), pc));
    return {};
}

}  // namespace qv
