/*
 * Reads the JSON text into the configuration records, one function for each section, all moving
 * the same `StrictJsonReader` forward. `read_app_json_sections` is the entry: it walks the
 * top-level object and hands each known field to the function of its section. Records begin with
 * their defaults, so a field left out keeps its default, and the first error is passed up and ends
 * the reading. Values are stored as written; apart from the main script's path, trimming, range
 * repair and rules come later.
 */
#include "bundle/app_json_sections.h"

#include <array>

#include "extensions/descriptors/record_reader.h"
#include "lang/white_space.h"

namespace qv {

namespace {

// Stores what a reader gave into `field`, or passes its error on.
template <class T, class Read>
Result<void> read_into(T& field, Read&& read) {
    // On an error `field` keeps the value it had.
    auto value = read();
    if (!value) return fail(std::move(value).error());
    field = std::move(value.value());
    return {};
}

// Ends at the first item that is not a text, and the items read so far are dropped with the error.
Result<std::vector<std::string>> read_texts(StrictJsonReader& r) {
    std::vector<std::string> texts;
    auto ok = read_list(r, [&](std::size_t, std::size_t) -> Result<void> {
        auto text = read_text(r);
        if (!text) return fail(std::move(text).error());
        texts.push_back(std::move(text.value()));
        return {};
    });
    if (!ok) return fail(std::move(ok).error());
    return texts;
}

// The position in this table is the number that the callback of `read_record` switches on: "id" is
// 0 and "main" is 11. A field added or moved here must be added or moved in the switch of
// `read_app_info` too.
constexpr std::array<RecordField, 12> kAppFields = {{{"id"}, {"name"}, {"title"}, {"version"}, {"description"},
                                                     {"copyright"}, {"mode"}, {"entry"}, {"icon"}, {"storage"},
                                                     {"file_associations"}, {"main"}}};
// Tied by position to the switch in `read_window_config`.
constexpr std::array<RecordField, 7> kWindowFields = {
    {{"width"}, {"height"}, {"resizable"}, {"fullscreen"}, {"hide_titlebar"}, {"transparent"}, {"always_on_top"}}};
constexpr std::array<RecordField, 4> kDevFields = {{{"watch"}, {"delay"}, {"devtools"}, {"console"}}};
// Tied by position to the switch in `read_file_association`.
constexpr std::array<RecordField, 4> kAssociationFields = {
    {{"extensions"}, {"icon"}, {"description"}, {"context_menu"}}};
// Tied by position to the switch in `read_app_json_sections`.
constexpr std::array<RecordField, 5> kAppJsonFields = {
    {{"app"}, {"window"}, {"dev"}, {"resources"}, {"exclude"}}};

// An optional text that is left out stays absent, and a missing "extensions" leaves an empty list,
// which validation refuses later.
Result<FileAssociationConfig> read_file_association(StrictJsonReader& r) {
    FileAssociationConfig entry;
    auto ok = read_record(r, {"FileAssociationConfig", kAssociationFields, true}, [&](std::size_t field) {
        switch (field) {
            case 0: return read_into(entry.extensions, [&] { return read_texts(r); });
            case 1: return read_into(entry.icon, [&] { return read_optional_text(r); });
            case 2: return read_into(entry.description, [&] { return read_optional_text(r); });
            // The last field of the table, number 3, shares the default branch so that every path
            // returns.
            default: return read_into(entry.context_menu, [&] { return read_optional_text(r); });
        }
    });
    if (!ok) return fail(std::move(ok).error());
    return entry;
}

}  // namespace

// Maps several JSON types to one choice: null and true mean Automatic, false and a blank text mean
// Disabled, and any other text is the path of a script. Numbers, lists and objects are refused.
Result<AppMain> read_app_main(StrictJsonReader& r) {
    // Taken before anything is read, so that the type error points at the start of the value.
    const std::size_t at = r.mark();
    switch (r.peek()) {
        case JsonToken::Null: {
            if (auto ok = r.read_null(); !ok) return fail(std::move(ok).error());
            return AppMain{};
        }
        case JsonToken::True:
        case JsonToken::False: {
            auto flag = r.read_bool();
            if (!flag) return fail(std::move(flag).error());
            return flag.value() ? AppMain{} : AppMain{AppMain::Kind::Disabled, {}};
        }
        case JsonToken::String: {
            auto text = r.read_string();
            if (!text) return fail(std::move(text).error());
            // The view points into `text`, so the path is copied into a string of its own before
            // `text` goes out of scope.
            const std::string_view path = trim_white_space(text.value());
            if (path.empty()) return AppMain{AppMain::Kind::Disabled, {}};
            return AppMain{AppMain::Kind::Script, std::string(path)};
        }
        case JsonToken::Invalid:
        case JsonToken::End: {
            // The syntax fault is the error.
            auto what = r.describe_next();
            // When the reader can describe the token after all, control falls through to the
            // general type error.
            if (!what) return fail(std::move(what).error());
            [[fallthrough]];
        }
        default: return fail(r.error_at(at, "app.main must be a string, false, true, or null"));
    }
}

// Gives the entries in file order, which validation relies on when it names one by its index.
Result<std::vector<FileAssociationConfig>> read_file_associations(StrictJsonReader& r) {
    std::vector<FileAssociationConfig> entries;
    auto ok = read_list(r, [&](std::size_t, std::size_t) -> Result<void> {
        auto entry = read_file_association(r);
        if (!entry) return fail(std::move(entry).error());
        entries.push_back(std::move(entry.value()));
        return {};
    });
    if (!ok) return fail(std::move(ok).error());
    return entries;
}

// The id and the entry get no default here, because theirs depend on the name and the mode, which
// may come later in the section; `normalize` fills them once all fields are known.
Result<AppInfo> read_app_info(StrictJsonReader& r) {
    AppInfo app;
    app.name = default_app_name();
    app.title = default_app_title();
    app.version = default_app_version();
    app.mode = default_app_mode();
    app.storage = default_app_storage();
    auto ok = read_record(r, {"AppInfo", kAppFields, true}, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return read_into(app.id, [&] { return read_text(r); });
            case 1: return read_into(app.name, [&] { return read_text(r); });
            case 2: return read_into(app.title, [&] { return read_text(r); });
            case 3: return read_into(app.version, [&] { return read_text(r); });
            case 4: return read_into(app.description, [&] { return read_optional_text(r); });
            case 5: return read_into(app.copyright, [&] { return read_optional_text(r); });
            case 6: return read_into(app.mode, [&] { return read_text(r); });
            case 7: return read_into(app.entry, [&] { return read_text(r); });
            case 8: return read_into(app.icon, [&] { return read_optional_text(r); });
            case 9: return read_into(app.storage, [&] { return read_text(r); });
            case 10: return read_into(app.file_associations, [&] { return read_file_associations(r); });
            // Number 11, "main". Without that field the record keeps its Automatic kind.
            default: return read_into(app.main, [&] { return read_app_main(r); });
        }
    });
    if (!ok) return fail(std::move(ok).error());
    return app;
}

// A section may be partial: {"width": 1024} gives a window of 1024 by 500, with the other flags at
// their defaults.
Result<WindowConfig> read_window_config(StrictJsonReader& r) {
    WindowConfig window;
    auto ok = read_record(r, {"WindowConfig", kWindowFields, true}, [&](std::size_t field) -> Result<void> {
        switch (field) {
            // A zero is accepted at this point for both sizes and replaced by the default size in
            // `normalize`.
            case 0: return read_into(window.width, [&] { return read_u32(r); });
            case 1: return read_into(window.height, [&] { return read_u32(r); });
            case 2: return read_into(window.resizable, [&] { return read_boolean(r); });
            case 3: return read_into(window.fullscreen, [&] { return read_boolean(r); });
            case 4: return read_into(window.hide_titlebar, [&] { return read_boolean(r); });
            case 5: return read_into(window.transparent, [&] { return read_boolean(r); });
            default: return read_into(window.always_on_top, [&] { return read_boolean(r); });
        }
    });
    if (!ok) return fail(std::move(ok).error());
    return window;
}

// Works on the defaults of `DevConfig`, so a section with only "watch" keeps the delay of 500
// milliseconds.
Result<DevConfig> read_dev_config(StrictJsonReader& r) {
    DevConfig dev;
    auto ok = read_record(r, {"DevConfig", kDevFields, true}, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return read_into(dev.watch, [&] { return read_boolean(r); });
            // Read as 64 bits to match the field, unlike the 32-bit window sizes.
            case 1: return read_into(dev.delay, [&] { return read_u64(r); });
            case 2: return read_into(dev.devtools, [&] { return read_boolean(r); });
            default: return read_into(dev.console, [&] { return read_boolean(r); });
        }
    });
    if (!ok) return fail(std::move(ok).error());
    return dev;
}

Result<AppJson> read_app_json_sections(StrictJsonReader& r) {
    AppJson config;
    // Covers a file without an "app" section, which then still has a name, a mode, an entry and a
    // generated id.
    config.app = app_config_default();
    auto ok = read_record(r, {"AppJson", kAppJsonFields, true}, [&](std::size_t field) -> Result<void> {
        switch (field) {
            // Replaces the whole default section, its `id_generated` mark included. A section
            // without an id thus arrives with an empty one, and `normalize` makes it from the name
            // in that section.
            case 0: return read_into(config.app, [&] { return read_app_info(r); });
            case 1: return read_into(config.window, [&] { return read_window_config(r); });
            case 2: return read_into(config.dev, [&] { return read_dev_config(r); });
            case 3: return read_into(config.resources, [&] { return read_texts(r); });
            default: return read_into(config.exclude, [&] { return read_texts(r); });
        }
    });
    if (!ok) return fail(std::move(ok).error());
    // The object must be the whole text: anything but its end after the closing brace is an error,
    // even when all sections were read well.
    if (auto end = r.expect_end(); !end) return fail(std::move(end).error());
    return config;
}

}  // namespace qv
