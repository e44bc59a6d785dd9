/*
 * Turns manifest JSON into a checked ExtensionManifest, or into the first error met.
 * `parse_extension_manifest` runs two stages in order: `read_manifest` fills the struct, with
 * nested readers for permissions, limits and runtime, and `validate_manifest` then checks ranges,
 * versions, paths and fields that depend on each other. Its last step asks about the permissions
 * of the running process, so the same text can pass in one process and fail in another.
 */
#include "extensions/descriptors/manifest.h"

#include "extensions/descriptors/names.h"
#include "extensions/descriptors/record_reader.h"
#include "lang/text_utf8.h"

namespace qv {
namespace {

// Position i means the same permission here, in kPermissionCapabilities and in `declared`, and
// equals the ExtensionPermission value. Reordering one table alone would check the wrong
// capability.
constexpr std::array<std::string_view, kExtensionPermissionCount> kPermissionWords = {
    "fs_read", "fs_write", "net", "http", "process", "env"};
constexpr std::array<Capability, kExtensionPermissionCount> kPermissionCapabilities = {
    Capability::Fs, Capability::Fs, Capability::Net, Capability::Http, Capability::Process, Capability::Env};
constexpr std::array<std::string_view, 2> kKindWords = {"qv", "wasm"};
constexpr std::array<std::string_view, 2> kModeWords = {"thread_local", "shared"};
constexpr std::array<std::string_view, 2> kAbiWords = {"qvs-qv-1", "qvs-wasi-1"};

constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxTextChars = 512;
constexpr std::size_t kMaxPathChars = 256;

using F = FieldNeed;
// The position is the `switch` case in `read_manifest`: "abi" is 7, and "runtime", at 14, falls to
// `default`. A field inserted in the middle shifts the cases after it.
constexpr RecordField kManifestFields[] = {
    {"format", F::Required},      {"format_version", F::Required}, {"name", F::Required},
    {"version", F::Required},     {"description", F::RequiredInArray}, {"author", F::RequiredInArray},
    {"kind", F::Required},        {"abi", F::Required},            {"qv_min_version", F::Required},
    {"api_version", F::Required}, {"entry", F::Required},          {"bindings", F::Required},
    {"permissions", F::Default},  {"limits", F::Default},          {"runtime", F::Default},
};
constexpr RecordField kLimitsFields[] = {{"max_args_bytes"}, {"max_result_bytes"}};
constexpr RecordField kRuntimeFields[] = {{"mode"},        {"workers"},          {"queue_limit"},
                                          {"call_timeout_ms"}, {"idle_ttl_ms"},   {"max_objects"},
                                          {"max_worker_objects"}, {"max_inflight_calls"}};
constexpr RecordShape kManifestShape{"ExtensionManifest", kManifestFields};
constexpr RecordShape kLimitsShape{"ExtensionLimits", kLimitsFields};
constexpr RecordShape kRuntimeShape{"ExtensionRuntime", kRuntimeFields};

// Assigns a read value to its field, or passes the failure on.
template <class T, class U>
Result<void> store(Result<U> read, T& field) {
    if (!read) return fail(std::move(read).error());
    field = static_cast<T>(std::move(read.value()));
    return {};
}

// Turns the list of words into flags, so their order in the file is lost. A repeat such as ["net",
// "net"] is an error and is not merged.
Result<void> read_permissions(StrictJsonReader& r, ExtensionPermissions& out) {
    return read_list(r, [&](std::size_t, std::size_t at) -> Result<void> {
        auto word = read_text(r);
        if (!word) return fail(std::move(word).error());
        for (std::size_t i = 0; i < kPermissionWords.size(); ++i) {
            if (kPermissionWords[i] != word.value()) continue;
            if (out.declared[i])
                return fail(r.error_at(at, "manifest.permissions declares `" + word.value() + "` more than once"));
            out.declared[i] = true;
            return {};
        }
        return fail(r.error_at(at, "manifest.permissions contains unknown permission `" + word.value() + "`"));
    });
}

Result<void> read_limits(StrictJsonReader& r, ExtensionLimits& out) {
    return read_record(r, kLimitsShape, [&](std::size_t field) -> Result<void> {
        // The conditional refers directly to one of the two members, which works only while both
        // have the same type; otherwise it would give a temporary that `store` cannot bind to.
        return store(read_u64(r), field == 0 ? out.max_args_bytes : out.max_result_bytes);
    });
}

// Ranges are not tested here: a zero count is stored like any other and refused later in
// `check_runtime`.
Result<void> read_runtime(StrictJsonReader& r, ExtensionRuntime& out) {
    return read_record(r, kRuntimeShape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return store(read_variant(r, kModeWords), out.mode);
            case 1: return store(read_u32(r), out.workers);
            case 2: return store(read_u32(r), out.queue_limit);
            case 3: return store(read_u64(r), out.call_timeout_ms);
            case 4: return store(read_u64(r), out.idle_ttl_ms);
            case 5: return store(read_u32(r), out.max_objects);
            case 6: return store(read_u32(r), out.max_worker_objects);
            default: return store(read_u32(r), out.max_inflight_calls);
        }
    });
}

Result<ExtensionManifest> read_manifest(std::string_view text) {
    StrictJsonReader r(text);
    ExtensionManifest m;
    auto read = read_record(r, kManifestShape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return store(read_text(r), m.format);
            case 1: return store(read_u32(r), m.format_version);
            case 2: return store(read_text(r), m.name);
            case 3: return store(read_text(r), m.version);
            case 4: return store(read_optional_text(r), m.description);
            case 5: return store(read_optional_text(r), m.author);
            case 6: return store(read_variant(r, kKindWords), m.kind);
            case 7: return store(read_text(r), m.abi);
            case 8: return store(read_text(r), m.qv_min_version);
            case 9: return store(read_u32(r), m.api_version);
            case 10: return store(read_text(r), m.entry);
            case 11: return store(read_text(r), m.bindings);
            case 12: return read_permissions(r, m.permissions);
            case 13: return read_limits(r, m.limits);
            default: return read_runtime(r, m.runtime);
        }
    });
    if (read) read = r.expect_end();
    if (!read) return fail("Failed to parse manifest.json: " + std::move(read).error());
    return m;
}

std::string length_text(std::string_view label, std::size_t bound) {
    return std::string(label) + " length cannot exceed " + std::to_string(bound) + " characters";
}

// The lower end is fixed at 1, so callers must test for zero too. The label
// "manifest.runtime.workers" with 64 gives "manifest.runtime.workers must be in the range 1..=64".
std::string range_text(std::string_view label, std::uint64_t bound) {
    return std::string(label) + " must be in the range 1..=" + std::to_string(bound);
}

// Keeps the verdict and drops the parsed version. `validate_manifest` parses qv_min_version itself
// because it needs the value to compare.
Result<void> check_version(std::string_view label, std::string_view text) {
    auto version = parse_manifest_version(text);
    if (!version) return fail(std::string(label) + " " + version.error());
    return {};
}

Result<void> check_in_package_path(std::string_view label, const std::string& path) {
    // The limit counts characters, not bytes: 256 two-byte letters, 512 bytes in all, still fit.
    // Testing it first keeps an overlong path out of the message below.
    if (utf8_char_count(path) > kMaxPathChars) return fail(length_text(label, kMaxPathChars));
    if (!is_safe_relative_path(path))
        return fail(std::string(label) + " `" + path +
                    "` must be a safe relative path and cannot contain empty segments, `.`, `..`, backslashes, "
                    "absolute paths, or drive letters");
    return {};
}

Result<void> check_runtime(const ExtensionManifest& m) {
    const ExtensionRuntime& rt = m.runtime;
    if (m.kind == ExtensionKind::Qv && rt.mode == RuntimeMode::Shared)
        return fail("manifest.runtime.mode=shared in v1 only supports kind=wasm, current kind=qv");
    // One table lets a single loop test counts and times alike, and the first row out of range
    // picks the error. Both ends are allowed: workers may be 1 or 64, but not 0 or 65.
    const struct {
        std::string_view field;
        std::uint64_t value, bound;
    } bounds[] = {{"workers", rt.workers, 64},
                  {"queue_limit", rt.queue_limit, 65'536},
                  {"call_timeout_ms", rt.call_timeout_ms, 300'000},
                  {"idle_ttl_ms", rt.idle_ttl_ms, 3'600'000},
                  {"max_objects", rt.max_objects, 65'536},
                  {"max_worker_objects", rt.max_worker_objects, 4096},
                  {"max_inflight_calls", rt.max_inflight_calls, 4096}};
    for (const auto& b : bounds)
        if (b.value < 1 || b.value > b.bound) return fail(range_text("manifest.runtime." + std::string(b.field), b.bound));
    // Catches pairs that are each in range but do not fit together, such as max_worker_objects
    // 4096 with max_objects 1000. Equal values pass.
    if (rt.max_worker_objects > rt.max_objects)
        return fail("manifest.runtime.max_worker_objects cannot exceed manifest.runtime.max_objects");
    return {};
}

// Stops at the first failure, so the order of the checks decides which message a manifest with
// several faults gets. The format checks come first, so that a text of another format is reported
// as such.
Result<void> validate_manifest(const ExtensionManifest& m) {
    if (m.format != "qvs") return fail("manifest.format must be `qvs`, got `" + m.format + "`");
    if (m.format_version != 1)
        return fail("manifest.format_version only supports 1, got " + std::to_string(m.format_version));
    if (m.name.empty()) return fail("manifest.name cannot be empty");
    // Length comes before spelling, so the name quoted in the next message has at most 64
    // characters.
    if (utf8_char_count(m.name) > kMaxNameChars) return fail(length_text("manifest.name", kMaxNameChars));
    if (!is_snake_case_name(m.name))
        return fail("manifest.name `" + m.name +
                    "` may contain only lowercase letters, digits, and underscores, and must start with a lowercase "
                    "letter");
    if (auto ok = check_version("manifest.version", m.version); !ok) return ok;
    if (m.description && utf8_char_count(*m.description) > kMaxTextChars)
        return fail(length_text("manifest.description", kMaxTextChars));
    if (m.author && utf8_char_count(*m.author) > kMaxTextChars)
        return fail(length_text("manifest.author", kMaxTextChars));
    // The kind fixes the ABI, as kAbiWords has the order of kKindWords: "wasm" is at index 1 and
    // demands "qvs-wasi-1".
    const std::string_view abi = kAbiWords[static_cast<std::size_t>(m.kind)];
    if (m.abi != abi)
        return fail("manifest.kind=" + std::string(extension_kind_word(m.kind)) + " must use ABI `" +
                    std::string(abi) + "`, got `" + m.abi + "`");
    auto min_version = parse_manifest_version(m.qv_min_version);
    if (!min_version) return fail("manifest.qv_min_version " + min_version.error());
    // Parsed versions are compared because text order would be wrong: "1.10.0" sorts before
    // "1.9.0" as a string. A minimum equal to the engine's own version passes.
    if (min_version.value() > kEngineVersion)
        return fail("manifest.qv_min_version `" + m.qv_min_version + "` is higher than the current QV version `" +
                    std::string(kEngineVersionText) + "`");
    if (m.api_version != 1) return fail("manifest.api_version only supports 1, got " + std::to_string(m.api_version));
    if (auto ok = check_in_package_path("manifest.entry", m.entry); !ok) return ok;
    if (auto ok = check_in_package_path("manifest.bindings", m.bindings); !ok) return ok;
    // Zero does not mean unlimited; it is refused, and kMaxCallBytes itself is the largest value
    // allowed.
    if (m.limits.max_args_bytes < 1 || m.limits.max_args_bytes > kMaxCallBytes)
        return fail(range_text("manifest.limits.max_args_bytes", kMaxCallBytes));
    if (m.limits.max_result_bytes < 1 || m.limits.max_result_bytes > kMaxCallBytes)
        return fail(range_text("manifest.limits.max_result_bytes", kMaxCallBytes));
    if (auto ok = check_runtime(m); !ok) return ok;
    // Only declared permissions are asked about, so a manifest that declares none passes this step
    // in any process. fs_read and fs_write both ask for Capability::Fs.
    for (std::size_t i = 0; i < kExtensionPermissionCount; ++i) {
        if (!m.permissions.declared[i]) continue;
        auto allowed = permission_check(kPermissionCapabilities[i]);
        if (!allowed)
            return fail("Extension `" + m.name + "` declares `" + std::string(kPermissionWords[i]) +
                        "` permission, but the current process permissions do not allow it: " + allowed.error());
    }
    return {};
}

}  // namespace

std::string_view extension_kind_word(ExtensionKind kind) noexcept { return kKindWords[static_cast<std::size_t>(kind)]; }

std::string_view extension_permission_word(ExtensionPermission p) noexcept {
    return kPermissionWords[static_cast<std::size_t>(p)];
}

Capability extension_permission_capability(ExtensionPermission p) noexcept {
    return kPermissionCapabilities[static_cast<std::size_t>(p)];
}

// Sets the bit of each declared permission's capability. fs_read and fs_write share one bit, so
// declaring both gives the same mask as declaring either, and the difference is kept only in
// `declared`. With nothing declared the mask is 0.
std::uint32_t ExtensionPermissions::capability_mask() const noexcept {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < kExtensionPermissionCount; ++i)
        if (declared[i]) mask |= 1u << static_cast<std::uint32_t>(kPermissionCapabilities[i]);
    return mask;
}

// Only reading errors carry the "Failed to parse manifest.json: " prefix; those of
// `validate_manifest` are passed on unchanged, wrapped again because its result type holds no
// manifest.
Result<ExtensionManifest> parse_extension_manifest(std::string_view text) {
    auto manifest = read_manifest(text);
    if (!manifest) return manifest;
    if (auto ok = validate_manifest(manifest.value()); !ok) return fail(std::move(ok).error());
    return manifest;
}

}  // namespace qv
