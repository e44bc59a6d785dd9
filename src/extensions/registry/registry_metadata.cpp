/*
 * Turns the registry's JSON answer into a RegistryInfo in one walk of a strict reader, with tables
 * that name the accepted keys and callbacks that store each value. A key's position in its table
 * is the number its callback switches on, so a table and its switch have to be changed together.
 * The first failure ends the walk and is handed up as it is, and text left after the answer counts
 * as a failure too.
 */
#include "extensions/registry/registry_metadata.h"

#include "extensions/descriptors/record_reader.h"

namespace qv {
namespace {

using F = FieldNeed;
constexpr RecordField kInfoFields[] = {{"name", F::Required}, {"latest", F::Required}, {"versions", F::Required}};
// A row's position is its case in read_version: "size" is row 4 and is read there as an integer,
// so a row put in the middle shifts the later cases. The last two rows are not required; where
// their callback is not run, the defaults of RegistryVersion stand.
constexpr RecordField kVersionFields[] = {
    {"version", F::Required}, {"file", F::Required},           {"download_url", F::Required},
    {"sha256", F::Required},  {"size", F::Required},           {"qv_min_version", F::Required},
    {"kind", F::Required},    {"abi", F::Required},            {"yanked", F::Default},
    {"permissions", F::Default},
};
constexpr RecordShape kInfoShape{"RegistryInfo", kInfoFields, true};
constexpr RecordShape kVersionShape{"RegistryVersion", kVersionFields, true};

template <class T>
Result<void> store(Result<T> read, T& field) {
    if (!read) return fail(std::move(read).error());
    field = std::move(read.value());
    return {};
}

// Null and an empty list are kept apart: null leaves `out` without a value, [] gives it a list of
// no words. The words are gathered aside, so a failure at the third word leaves `out` as it was.
Result<void> read_permissions(StrictJsonReader& r, std::optional<std::vector<std::string>>& out) {
    if (r.peek() == JsonToken::Null) {
        out.reset();
        return r.read_null();
    }
    std::vector<std::string> words;
    auto listed = read_list(r, [&](std::size_t, std::size_t) -> Result<void> {
        auto word = read_text(r);
        if (!word) return fail(std::move(word).error());
        words.push_back(std::move(word.value()));
        return {};
    });
    if (!listed) return listed;
    out = std::move(words);
    return {};
}

Result<void> read_version(StrictJsonReader& r, RegistryVersion& v) {
    return read_record(r, kVersionShape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return store(read_text(r), v.version);
            case 1: return store(read_text(r), v.file);
            case 2: return store(read_text(r), v.download_url);
            case 3: return store(read_text(r), v.sha256);
            case 4: return store(read_u64(r), v.size);
            case 5: return store(read_text(r), v.qv_min_version);
            case 6: return store(read_text(r), v.kind);
            case 7: return store(read_text(r), v.abi);
            case 8: return store(read_boolean(r), v.yanked);
            default: return read_permissions(r, v.permissions);
        }
    });
}

}  // namespace

Result<RegistryInfo> parse_registry_info(std::string_view text) {
    StrictJsonReader r(text);
    RegistryInfo info;
    auto read = read_record(r, kInfoShape, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return store(read_text(r), info.name);
            case 1: return store(read_text(r), info.latest);
            default:
                info.versions.clear();
                return read_list(r, [&](std::size_t, std::size_t) -> Result<void> {
                    // Appended only when read to its end, so the list holds no half-read version.
                    RegistryVersion v;
                    if (auto ok = read_version(r, v); !ok) return ok;
                    info.versions.push_back(std::move(v));
                    return {};
                });
        }
    });
    if (!read) return fail(std::move(read).error());
    if (auto end = r.expect_end(); !end) return fail(std::move(end).error());
    return info;
}

}  // namespace qv
