/*
 * Converts the package descriptor between JSON text and a struct, and decides whether this engine
 * can run what it describes. Parsing looks at presence and type alone, so a descriptor with an
 * unknown format still parses and is refused by the separate check, which reads the values. The
 * writer lays out its text by hand, in a form the parser reads back.
 */
#include "bundle/qvr_manifest.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "bundle/qvr_names.h"
#include "lang/white_space.h"

namespace qv {

namespace json = boost::json;

namespace {

// Text nested deeper than this is a parse error, even inside a field that would be ignored.
constexpr unsigned kManifestMaxDepth = 128;

// The field `key` of `object`, or the reader's complaint.
Result<const json::value*, std::string> field(const json::object& object, std::string_view key) {
    const auto it = object.find(json::string_view(key.data(), key.size()));
    if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
    // Points into the parsed document, so it may be used only while that document lives.
    return &it->value();
}

// Returns a copy, which outlives the document. A null or a number is refused, not converted.
Result<std::string, std::string> text_field(const json::object& object, std::string_view key) {
    auto value = field(object, key);
    if (!value) return fail(std::move(value.error()));
    if (!value.value()->is_string())
        return fail("invalid type for `" + std::string(key) + "`: expected a string");
    const auto& text = value.value()->get_string();
    return std::string(text.data(), text.size());
}

}  // namespace

QvrManifest current_qvr_manifest() {
    // The same version goes in twice: a package written here asks for at least the engine that
    // wrote it.
    return {"qvr", 1, std::string(kQvEngineVersion), std::string(kQvEngineVersion)};
}

Result<QvrManifest, std::string> parse_qvr_manifest(std::string_view text) {
    json::parse_options options;
    options.max_depth = kManifestMaxDepth;
    json::error_code ec;
    // `root` has to stay alive to the end of the function, as `object` and the field pointers
    // refer into it.
    const json::value root = json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
    if (ec) return fail(ec.message());
    if (!root.is_object()) return fail(std::string("invalid type: expected an object"));
    const json::object& object = root.get_object();
    QvrManifest manifest;
    // Fields are read in a fixed order, so with several missing the error names the first of them
    // in that order.
    auto format = text_field(object, "format");
    if (!format) return fail(std::move(format.error()));
    manifest.format = std::move(format.value());
    auto version = field(object, "format_version");
    if (!version) return fail(std::move(version.error()));
    const json::value& number = *version.value();
    if (number.is_uint64() && number.get_uint64() <= UINT32_MAX) {
        manifest.format_version = static_cast<std::uint32_t>(number.get_uint64());
    } else if (number.is_int64() && number.get_int64() >= 0 && number.get_int64() <= UINT32_MAX) {
        // Boost.JSON parses small integers as signed, so a plain 1 arrives here. -1 and 4294967296
        // fall outside the range, and 1.0 is a double, so these end in the error below.
        manifest.format_version = static_cast<std::uint32_t>(number.get_int64());
    } else {
        return fail(std::string("invalid type for `format_version`: expected an unsigned 32-bit integer"));
    }
    auto qv_version = text_field(object, "qv_version");
    if (!qv_version) return fail(std::move(qv_version.error()));
    manifest.qv_version = std::move(qv_version.value());
    auto min_version = text_field(object, "qv_min_version");
    if (!min_version) return fail(std::move(min_version.error()));
    manifest.qv_min_version = std::move(min_version.value());
    return manifest;
}

Result<void, DesktopError> check_qvr_manifest(const QvrManifest& manifest) {
    // The format is judged before its version, since the number means something only for a known
    // format.
    if (manifest.format != "qvr")
        return fail(DesktopError::bundle("QVR format must be `qvr`; current value: " + manifest.format));
    if (manifest.format_version != 1)
        return fail(DesktopError::bundle("Unsupported QVR format version: " +
                                         std::to_string(manifest.format_version) +
                                         "; only 1 is currently supported"));
    // This version need only be non-blank; it is not parsed or compared.
    if (trim_white_space(manifest.qv_version).empty())
        return fail(DesktopError::bundle("QVR qv_version cannot be empty"));
    auto engine = parse_qv_version(kQvEngineVersion);
    if (!engine) return fail(std::move(engine.error()));
    // A blank or malformed minimum version fails here, in the parser.
    auto needed = parse_qv_version(manifest.qv_min_version);
    if (!needed) return fail(std::move(needed.error()));
    // An equal version passes. Engine 1.1.3 runs packages that need "1.1" or "1.1.3" and refuses
    // "1.2", as {1, 1, 3} sorts before {1, 2, 0}.
    if (qv_version_older(engine.value(), needed.value()))
        return fail(DesktopError::bundle("QVR requires at least QV " + manifest.qv_min_version +
                                         "; current runtime is " + std::string(kQvEngineVersion)));
    return {};
}

std::string qvr_manifest_text(const QvrManifest& manifest) {
    // Serialising each string adds the quotes and escapes, so a quote or newline in a value cannot
    // break the JSON.
    const auto quoted = [](const std::string& text) { return json::serialize(json::value(text)); };
    // Assembled by hand because Boost's serialize writes compact text without line breaks.
    return "{\n  \"format\": " + quoted(manifest.format) + ",\n  \"format_version\": " +
           std::to_string(manifest.format_version) + ",\n  \"qv_version\": " + quoted(manifest.qv_version) +
           ",\n  \"qv_min_version\": " + quoted(manifest.qv_min_version) + "\n}";
}

}  // namespace qv
