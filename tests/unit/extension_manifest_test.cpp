// manifest.json: the name, path and version rules, what the reader refuses
// (with the reader's position) and every validation check with its text.
#include "extensions/descriptors/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "extensions/descriptors/names.h"

namespace qv {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The twelve required keys with valid values, then `changes`: a key given
// again replaces its value in place, an empty value removes the key, a new
// key comes last.
std::string manifest_json(const Fields& changes = {}) {
    // The values are raw JSON text with their own quotes, so a change can put in any type or even
    // broken syntax. A value can also carry a second key: `"geo","name":"geo"` given for `name`
    // makes a duplicate field. The order is fixed, and the reader's test relies on it to find its
    // columns.
    Fields fields = {{"format", "\"qvs\""},         {"format_version", "1"},     {"name", "\"geo\""},
                     {"version", "\"1.0.0\""},      {"kind", "\"qv\""},          {"abi", "\"qvs-qv-1\""},
                     {"qv_min_version", "\"1.0.0\""}, {"api_version", "1"},       {"entry", "\"lib.qv\""},
                     {"bindings", "\"bindings.json\""}};
    for (const auto& [key, value] : changes) {
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
        // A new key lands right after `bindings`, just before the closing brace. The test of
        // unknown fields looks for it there.
        if (it == fields.end()) fields.emplace_back(key, value);
        else if (value.empty()) fields.erase(it);
        else it->second = value;
    }
    std::string out = "{";
    // `out` holds just the brace before the first field, so its size of 1 means that no comma is
    // due yet.
    for (const auto& [key, value] : fields) out += (out.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return out + "}";
}

// Gives "(accepted)" for success, so one string comparison covers both outcomes and a manifest
// that wrongly passes is visible in the output.
std::string error_of(const std::string& text) {
    auto m = parse_extension_manifest(text);
    return m ? "(accepted)" : m.error();
}

// Stands before faults found while reading the JSON, which also end in a position. Validation
// faults have neither, so the expected text shows which of the two stages refused the manifest.
const std::string kParse = "Failed to parse manifest.json: ";

TEST(ExtensionNames, SnakeCaseAndSafePaths) {
    for (const char* ok : {"a", "a1_b2", "geo_tools", "x9"}) EXPECT_TRUE(is_snake_case_name(ok)) << ok;
    // An underscore may only stand between other characters and never twice in a row, and the
    // first character must be a letter. Letters outside ASCII are refused as well.
    for (const char* bad : {"", "a__b", "ab_", "_ab", "1ab", "Ab", "a-b", "a b", "\xC3\xA9"})
        EXPECT_FALSE(is_snake_case_name(bad)) << bad;
    // Dots are refused only when they make up a whole segment: `..c` is an ordinary name, while
    // `a/../b` is not allowed.
    for (const char* ok : {"src/lib.qv", "module.wasm", "a/b/c", "a.b/..c"}) EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
    // A colon or a backslash is refused wherever it stands, which also rules out drive letters and
    // Windows separators. A slash at either end or a doubled one leaves an empty segment, which is
    // refused too.
    for (const char* bad : {"", "./a", "a//b", "a/", "/a", "a/../b", "..", ".", "C:/a", "a:b", "a\\b", "src\\lib.qv"})
        EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
}

TEST(ExtensionNames, VersionsHaveThreeNumbers) {
    struct Case {
        const char* text;
        const char* error;  // null: accepted
    };
    // The shape is checked before the size of the numbers: with four parts, the oversized number
    // is not mentioned, and only the three-part version reports it. A number may not start with an
    // extra zero, as in `02`. A suffix after `-` or `+` passes as it is, unless it holds a slash,
    // a backslash or `..`.
    const Case cases[] = {
        {"1.2.3", nullptr},
        {"0.0.0", nullptr},
        {"1.2.3-rc.1", nullptr},
        {"1.2.3+build.7", nullptr},
        {"1.02.3", "`1.02.3` is not a three-part SemVer"},
        {"1.2", "`1.2` is not a three-part SemVer"},
        {"1.2.3.4", "`1.2.3.4` is not a three-part SemVer"},
        {"1..3", "`1..3` is not a three-part SemVer"},
        {"", "`` is not a three-part SemVer"},
        {"-1.2.3", "`-1.2.3` is not a three-part SemVer"},
        {"1.2.x", "`1.2.x` is not a three-part SemVer"},
        {"1.99999999999999999999.3", "`1.99999999999999999999.3` is not a valid SemVer number"},
        {"1.99999999999999999999.3.4", "`1.99999999999999999999.3.4` is not a three-part SemVer"},
        {"1.0.0-x/../../..", "`1.0.0-x/../../..` must not hold a path separator or `..`"},
        {"1.0.0+a\\b", "`1.0.0+a\\b` must not hold a path separator or `..`"},
        {"1.0.0-rc..1", "`1.0.0-rc..1` must not hold a path separator or `..`"},
    };
    for (const Case& c : cases) {
        auto v = parse_manifest_version(c.text);
        // A null error has to be handled here, as the comparison in the other branch needs a real
        // string.
        if (!c.error) EXPECT_TRUE(v) << c.text;
        else EXPECT_EQ(v ? "(accepted)" : v.error(), c.error) << c.text;
    }
    // The suffix is checked but not kept, so `10.20.30-x` equals plain 10.20.30. Comparisons of
    // versions therefore do not see it.
    EXPECT_EQ(parse_manifest_version("10.20.30-x").value(), (ManifestVersion{10, 20, 30}));
}

// `permissions`, `limits` and `runtime` are left out as a whole here, so all their values come
// from the defaults. These expected numbers change only if the defaults do.
TEST(ExtensionManifest, TheSmallestManifestTakesEveryDefault) {
    auto m = parse_extension_manifest(manifest_json());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, "geo");
    EXPECT_FALSE(m->description);
    for (bool declared : m->permissions.declared) EXPECT_FALSE(declared);
    // 16777216 bytes is 16 MiB, which is also the upper end of the range that validation allows.
    // By default a manifest can therefore only lower these two limits.
    EXPECT_EQ(m->limits.max_args_bytes, 16777216u);
    EXPECT_EQ(m->limits.max_result_bytes, 16777216u);
    const ExtensionRuntime& rt = m->runtime;
    EXPECT_EQ(rt.mode, RuntimeMode::ThreadLocal);
    EXPECT_EQ(rt.workers, 1u);
    EXPECT_EQ(rt.queue_limit, 1024u);
    EXPECT_EQ(rt.call_timeout_ms, 30000u);
    EXPECT_EQ(rt.idle_ttl_ms, 300000u);
    EXPECT_EQ(rt.max_objects, 65536u);
    // This default is the upper end of its own range. A manifest that lowers `max_objects` below
    // 4096 must therefore lower this value too, or validation refuses it.
    EXPECT_EQ(rt.max_worker_objects, 4096u);
    EXPECT_EQ(rt.max_inflight_calls, 64u);
}

TEST(ExtensionManifest, EveryFieldReadsInEveryForm) {
    // Uses the less common forms: null for an absent text, `kind` as an object with one key and a
    // null value, and `limits` as an array in field order. `abi` has to change along with `kind`,
    // and `max_worker_objects` along with `max_objects`, or validation would refuse the manifest
    // after the reader had accepted it.
    const std::string text = manifest_json({{"description", "null"},
                                            {"author", "\"Ann\""},
                                            {"kind", "{\"wasm\": null}"},
                                            {"abi", "\"qvs-wasi-1\""},
                                            {"permissions", "[\"fs_read\", \"env\"]"},
                                            {"limits", "[1, 16777216]"},
                                            {"runtime", "{\"mode\": \"shared\", \"workers\": 4, \"max_objects\": 8, "
                                                        "\"max_worker_objects\": 8}"}});
    auto m = parse_extension_manifest(text);
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->description);
    EXPECT_EQ(m->author, "Ann");
    EXPECT_EQ(m->kind, ExtensionKind::Wasm);
    EXPECT_TRUE(m->permissions.has(ExtensionPermission::FsRead));
    EXPECT_TRUE(m->permissions.has(ExtensionPermission::Env));
    EXPECT_FALSE(m->permissions.has(ExtensionPermission::Net));
    // In the array form the first number is `max_args_bytes`, so 1 lands here.
    EXPECT_EQ(m->limits.max_args_bytes, 1u);
    EXPECT_EQ(m->runtime.mode, RuntimeMode::Shared);
    EXPECT_EQ(m->runtime.workers, 4u);
    // `runtime` is given but without this key. Defaults fill in single fields, not just a missing
    // object.
    EXPECT_EQ(m->runtime.queue_limit, 1024u);

    // As an array of the fields in order: the twelve up to `bindings` are needed.
    const std::string twelve =
        R"(["qvs", 1, "geo", "1.0.0", null, null, "qv", "qvs-qv-1", "1.0.0", 1, "lib.qv", "bindings.json"])";
    // The two nulls are `description` and `author`, which keep their places in the array although
    // they are optional. Only the last three fields may be cut off.
    EXPECT_TRUE(parse_extension_manifest(twelve));
    const std::string eleven = R"(["qvs", 1, "geo", "1.0.0", null, null, "qv", "qvs-qv-1", "1.0.0", 1, "lib.qv"])";
    // The reader notices the missing `bindings` at the closing bracket, the last character, so the
    // column equals the length of the text. The 15 in the message counts all fields, the optional
    // ones included.
    EXPECT_EQ(error_of(eleven), kParse + "invalid length 11, expected struct ExtensionManifest with 15 elements" +
                                    " at line 1 column " + std::to_string(eleven.size()));
}

// The reader stops at its first fault and names the place. The texts and columns are compared
// exactly, so a change of wording or of the point where a fault is noticed breaks these cases.
TEST(ExtensionManifest, TheReaderRefusesWithItsPosition) {
    struct Case {
        std::string text;
        std::string message;  // after "Failed to parse manifest.json: ", before the position
        std::string after;    // the position is the character after this text ("": the closing brace)
    };
    // The message lists the fields in the same order as the array form takes them, so a new field
    // has to be added here at its place.
    const std::string names =
        "one of `format`, `format_version`, `name`, `version`, `description`, `author`, `kind`, `abi`, "
        "`qv_min_version`, `api_version`, `entry`, `bindings`, `permissions`, `limits`, `runtime`";
    // Type faults point at the value, unknown and duplicate fields at the key, and a missing field
    // at the closing brace, where its absence becomes certain. 4294967296 and 18446744073709551616
    // are one more than u32 and u64 can hold, and `1.0` is refused although it is whole. Faulty
    // permissions are found by the reader too, so their texts name `manifest.permissions` and
    // still carry a position.
    const std::vector<Case> cases = {
        {manifest_json({{"Name", "\"x\""}}), "unknown field `Name`, expected " + names, "\"bindings.json\","},
        {manifest_json({{"name", "\"geo\",\"name\":\"geo\""}}), "duplicate field `name`", "\"name\":\"geo\","},
        {manifest_json({{"entry", ""}}), "missing field `entry`", ""},
        {manifest_json({{"limits", "null"}}), "invalid type: null, expected struct ExtensionLimits", "\"limits\":"},
        {manifest_json({{"description", "5"}}), "invalid type: integer `5`, expected a string", "\"description\":"},
        {manifest_json({{"permissions", "null"}}), "invalid type: null, expected a sequence", "\"permissions\":"},
        {manifest_json({{"permissions", "[\"net\",\"http\",\"net\"]"}}),
         "manifest.permissions declares `net` more than once", "\"net\",\"http\","},
        {manifest_json({{"permissions", "[\"disk\"]"}}), "manifest.permissions contains unknown permission `disk`",
         "\"permissions\":["},
        {manifest_json({{"permissions", "[7]"}}), "invalid type: integer `7`, expected a string", "\"permissions\":["},
        {manifest_json({{"format_version", "-1"}}), "invalid value: integer `-1`, expected u32", "\"format_version\":"},
        {manifest_json({{"format_version", "4294967296"}}), "invalid value: integer `4294967296`, expected u32",
         "\"format_version\":"},
        {manifest_json({{"api_version", "1.0"}}), "invalid type: floating point `1.0`, expected u32",
         "\"api_version\":"},
        {manifest_json({{"format", "true"}}), "invalid type: boolean `true`, expected a string", "\"format\":"},
        {manifest_json({{"kind", "\"lua\""}}), "unknown variant `lua`, expected `qv` or `wasm`", "\"kind\":"},
        {manifest_json({{"kind", "{\"lua\":null}"}}), "unknown variant `lua`, expected `qv` or `wasm`", "\"kind\":{"},
        {manifest_json({{"kind", "[\"qv\"]"}}), "invalid type: sequence, expected `qv` or `wasm`", "\"kind\":"},
        {manifest_json({{"runtime", "{\"mode\":\"pooled\"}"}}),
         "unknown variant `pooled`, expected `thread_local` or `shared`", "\"mode\":"},
        {manifest_json({{"limits", "{\"max_args_bytes\":1,\"max\":2}"}}),
         "unknown field `max`, expected `max_args_bytes` or `max_result_bytes`", "\"max_args_bytes\":1,"},
        {manifest_json({{"limits", "{\"max_args_bytes\":18446744073709551616}"}}),
         "invalid value: integer `18446744073709551616`, expected u64", "\"max_args_bytes\":"},
        {manifest_json({{"name", "\"ge\\qo\""}}), "invalid escape", "\"ge\\"},
        {manifest_json({{"name", "\"geo\",}"}}), "trailing comma", "\"geo\","},
    };
    for (const Case& c : cases) {
        // Columns count from 1. For `format` set to true, `"format":` starts at index 1 and is 9
        // long, so the value is at index 10 and column 11. `find` takes the first match, which in
        // the duplicate case is the first `name`, so the column is that of the second.
        const std::size_t column = c.after.empty() ? c.text.rfind('}') + 1 : c.text.find(c.after) + c.after.size() + 1;
        EXPECT_EQ(error_of(c.text), kParse + c.message + " at line 1 column " + std::to_string(column)) << c.text;
    }
    const std::string trailing = manifest_json() + " x";
    // The `x` is the last character, so the length of the text is its column. Blanks after the
    // closing brace are skipped, not reported.
    EXPECT_EQ(error_of(trailing), kParse + "trailing characters at line 1 column " + std::to_string(trailing.size()));
    // Lines and columns (in characters) of a text spread over lines.
    EXPECT_EQ(error_of("{\n  \"format\": \"qvs\",\n  \"\xC3\xA9t\xC3\xA9\": 1\n}"),
              kParse + "unknown field `\xC3\xA9t\xC3\xA9`, expected " + names + " at line 3 column 3");
    EXPECT_EQ(error_of(""), kParse + "EOF while parsing a value at line 1 column 1");
    // The text is 16 characters long, and an end that comes too early is reported one past the
    // last, at 17.
    EXPECT_EQ(error_of("{\"format\": \"qvs\""), kParse + "EOF while parsing an object at line 1 column 17");
}

// These manifests are well-formed JSON with the right types, so they pass the reader and fail, if
// at all, on their values. Only one fault is reported even where a manifest has several, so the
// order of the checks is part of what is tested.
TEST(ExtensionManifest, ValidationReportsTheFirstFault) {
    // The texts of 65, 513 and 257 characters are each one longer than allowed, while a name of
    // exactly 64 is accepted below.
    const std::string long_name(65, 'a');
    const std::string long_text(513, 'x');
    // 512 characters of two bytes each make 1024 bytes. This text is accepted as a description, so
    // the limit counts characters and not bytes.
    std::string accented_512;
    for (int i = 0; i < 512; ++i) accented_512 += "\xC3\xA9";
    const std::string path_257(257, 'p');
    struct Case {
        Fields changes;
        std::string error;  // empty: accepted
    };
    // Several cases fix the order of checks: a wrong `format` comes before an empty name, and the
    // shared mode of a `qv` package before its 0 workers. `max_objects` of 100 fails alone because
    // `max_worker_objects` stays at its default of 4096. The version cases depend on the current
    // version 1.1.3: 1.1.4 is too high, and 1.1.3-beta passes as the suffix is not compared. They
    // need new numbers when that version changes.
    const std::vector<Case> cases = {
        {{{"format", "\"zip\""}}, "manifest.format must be `qvs`, got `zip`"},
        {{{"format_version", "2"}}, "manifest.format_version only supports 1, got 2"},
        {{{"name", "\"\""}}, "manifest.name cannot be empty"},
        {{{"name", "\"" + std::string(64, 'a') + "\""}}, ""},
        {{{"name", "\"" + long_name + "\""}}, "manifest.name length cannot exceed 64 characters"},
        {{{"name", "\"a__b\""}},
         "manifest.name `a__b` may contain only lowercase letters, digits, and underscores, and must start with a "
         "lowercase letter"},
        {{{"name", "\"Geo\""}},
         "manifest.name `Geo` may contain only lowercase letters, digits, and underscores, and must start with a "
         "lowercase letter"},
        {{{"version", "\"1.2\""}}, "manifest.version `1.2` is not a three-part SemVer"},
        {{{"description", "\"" + accented_512 + "\""}}, ""},
        {{{"description", "\"" + long_text + "\""}}, "manifest.description length cannot exceed 512 characters"},
        {{{"author", "\"" + long_text + "\""}}, "manifest.author length cannot exceed 512 characters"},
        {{{"kind", "\"wasm\""}}, "manifest.kind=wasm must use ABI `qvs-wasi-1`, got `qvs-qv-1`"},
        {{{"abi", "\"qvs-wasi-1\""}}, "manifest.kind=qv must use ABI `qvs-qv-1`, got `qvs-wasi-1`"},
        {{{"qv_min_version", "\"1.1.3\""}}, ""},
        {{{"qv_min_version", "\"1.1.3-beta\""}}, ""},
        {{{"qv_min_version", "\"0.9.0\""}}, ""},
        {{{"qv_min_version", "\"1.1.4\""}},
         "manifest.qv_min_version `1.1.4` is higher than the current QV version `1.1.3`"},
        {{{"qv_min_version", "\"2.0.0\""}},
         "manifest.qv_min_version `2.0.0` is higher than the current QV version `1.1.3`"},
        {{{"qv_min_version", "\"1..3\""}}, "manifest.qv_min_version `1..3` is not a three-part SemVer"},
        {{{"api_version", "2"}}, "manifest.api_version only supports 1, got 2"},
        {{{"entry", "\"src/lib.qv\""}}, ""},
        {{{"entry", "\"./src/lib.qv\""}},
         "manifest.entry `./src/lib.qv` must be a safe relative path and cannot contain empty segments, `.`, `..`, "
         "backslashes, absolute paths, or drive letters"},
        {{{"entry", "\"src/\""}},
         "manifest.entry `src/` must be a safe relative path and cannot contain empty segments, `.`, `..`, "
         "backslashes, absolute paths, or drive letters"},
        {{{"entry", "\"" + path_257 + "\""}}, "manifest.entry length cannot exceed 256 characters"},
        {{{"bindings", "\"C:/x.json\""}},
         "manifest.bindings `C:/x.json` must be a safe relative path and cannot contain empty segments, `.`, `..`, "
         "backslashes, absolute paths, or drive letters"},
        {{{"entry", "\"same.json\""}, {"bindings", "\"same.json\""}}, ""},  // the package reader tells them apart
        {{{"limits", "{\"max_args_bytes\":0}"}}, "manifest.limits.max_args_bytes must be in the range 1..=16777216"},
        {{{"limits", "{\"max_args_bytes\":16777217}"}},
         "manifest.limits.max_args_bytes must be in the range 1..=16777216"},
        {{{"limits", "{\"max_args_bytes\":1,\"max_result_bytes\":16777216}"}}, ""},
        {{{"limits", "{\"max_result_bytes\":0}"}},
         "manifest.limits.max_result_bytes must be in the range 1..=16777216"},
        {{{"runtime", "{\"mode\":\"shared\"}"}},
         "manifest.runtime.mode=shared in v1 only supports kind=wasm, current kind=qv"},
        {{{"runtime", "{\"mode\":\"shared\",\"workers\":0}"}},
         "manifest.runtime.mode=shared in v1 only supports kind=wasm, current kind=qv"},
        {{{"runtime", "{\"workers\":0}"}}, "manifest.runtime.workers must be in the range 1..=64"},
        {{{"runtime", "{\"workers\":65}"}}, "manifest.runtime.workers must be in the range 1..=64"},
        {{{"runtime", "{\"queue_limit\":65537}"}}, "manifest.runtime.queue_limit must be in the range 1..=65536"},
        {{{"runtime", "{\"call_timeout_ms\":300001}"}},
         "manifest.runtime.call_timeout_ms must be in the range 1..=300000"},
        {{{"runtime", "{\"idle_ttl_ms\":0}"}}, "manifest.runtime.idle_ttl_ms must be in the range 1..=3600000"},
        {{{"runtime", "{\"max_objects\":65537}"}}, "manifest.runtime.max_objects must be in the range 1..=65536"},
        {{{"runtime", "{\"max_worker_objects\":4097}"}},
         "manifest.runtime.max_worker_objects must be in the range 1..=4096"},
        {{{"runtime", "{\"max_inflight_calls\":4097}"}},
         "manifest.runtime.max_inflight_calls must be in the range 1..=4096"},
        {{{"runtime", "{\"max_objects\":100}"}},
         "manifest.runtime.max_worker_objects cannot exceed manifest.runtime.max_objects"},
        {{{"format", "\"zip\""}, {"name", "\"\""}}, "manifest.format must be `qvs`, got `zip`"},
    };
    for (const Case& c : cases) {
        // Each case starts again from the valid manifest, so changes never add up, and a failed
        // case prints the whole JSON it was given.
        const std::string text = manifest_json(c.changes);
        EXPECT_EQ(error_of(text), c.error.empty() ? "(accepted)" : c.error) << text;
    }
}

}  // namespace
}  // namespace qv
