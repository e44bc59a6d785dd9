/*
 * Turns the reader's tokens into records, typed scalars, variants and lists. read_record picks the
 * object or array form by the next token and drives both through one callback, which gets a table
 * index and must consume exactly that field's value. The typed readers peek first, so a wrong type
 * is described instead of met as a syntax error. They share the reader's position, and the first
 * failure ends the read with the position left where it stopped.
 */
#include "extensions/descriptors/record_reader.h"

#include <vector>

namespace qv {
namespace {

// Describing the offending value may consume it, so the offset is taken beforehand and the message
// points at the value's start. If the value is itself malformed, that syntax error is returned
// instead.
Unexpected<std::string> invalid_type(StrictJsonReader& r, std::string_view expected) {
    const std::size_t at = r.mark();
    auto what = r.describe_next();
    if (!what) return fail(std::move(what).error());
    return fail(r.error_at(at, "invalid type: " + what.value() + ", expected " + std::string(expected)));
}

std::string record_expectation(const RecordShape& shape) {
    return "struct " + std::string(shape.name) + " with " + std::to_string(shape.fields.size()) + " elements";
}

// Takes the keys in whatever order the text gives them, maps each to its table index and hands
// that index to read_field.
Result<void> read_record_object(StrictJsonReader& r, const RecordShape& shape,
                                const std::function<Result<void>(std::size_t)>& read_field) {
    if (auto ok = r.begin_object(); !ok) return ok;
    std::vector<bool> seen(shape.fields.size(), false);
    std::string key;
    std::size_t key_at = 0, closing = 0;
    for (bool first = true;; first = false) {
        auto more = r.next_key(first, key, key_at, closing);
        if (!more) return fail(std::move(more).error());
        if (!more.value()) break;
        std::size_t field = shape.fields.size();
        for (std::size_t i = 0; i < shape.fields.size(); ++i)
            if (shape.fields[i].name == key) field = i;
        // The value must be consumed even though it is dropped, or next_key would find it where a
        // comma or brace belongs. Unknown keys are not tracked in `seen`, so they may repeat.
        if (field == shape.fields.size() && shape.skip_unknown) {
            if (auto ok = r.skip_value(); !ok) return ok;
            continue;
        }
        if (field == shape.fields.size()) {
            std::vector<std::string_view> names;
            for (const RecordField& f : shape.fields) names.push_back(f.name);
            return fail(r.error_at(key_at, "unknown field `" + key + "`, expected " + expected_names(names)));
        }
        // Refused before the value is read, so a repeated key can't overwrite what the first one
        // stored.
        if (seen[field]) return fail(r.error_at(key_at, "duplicate field `" + key + "`"));
        seen[field] = true;
        if (auto ok = read_field(field); !ok) return ok;
    }
    // Table order decides which missing field is named, and the error is placed at the closing
    // brace. RequiredInArray fields pass here and keep their defaults.
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
        if (!seen[i] && shape.fields[i].need == FieldNeed::Required)
            return fail(r.error_at(closing, "missing field `" + std::string(shape.fields[i].name) + "`"));
    return {};
}

// Position stands for the name: element i is field i. The array may stop early only where the
// remaining fields are all Default.
Result<void> read_record_array(StrictJsonReader& r, const RecordShape& shape,
                               const std::function<Result<void>(std::size_t)>& read_field) {
    if (auto ok = r.begin_array(); !ok) return ok;
    const std::size_t count = shape.fields.size();
    for (std::size_t i = 0;; ++i) {
        // Taken before next_element steps over the bracket, so a too short array is reported at
        // its `]`.
        const std::size_t at = r.mark();
        auto more = r.next_element(i == 0);
        if (!more) return fail(std::move(more).error());
        if (!more.value()) {
            // With the needs Required, RequiredInArray, Default, two elements are enough, while
            // one gives `invalid length 1`.
            for (std::size_t rest = i; rest < count; ++rest)
                if (shape.fields[rest].need != FieldNeed::Default)
                    return fail(r.error_at(at, "invalid length " + std::to_string(i) + ", expected " +
                                                   record_expectation(shape)));
            return {};
        }
        // next_element has already passed the comma, so mark() points at the first surplus
        // element. The check also keeps read_field from getting an index outside the table.
        if (i == count)
            return fail(r.error_at(r.mark(), "invalid length: more than " + std::to_string(count) +
                                                 " elements, expected " + record_expectation(shape)));
        if (auto ok = read_field(i); !ok) return ok;
    }
}

}  // namespace

std::string expected_names(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

Result<void> read_record(StrictJsonReader& r, const RecordShape& shape,
                         const std::function<Result<void>(std::size_t)>& read_field) {
    switch (r.peek()) {
        case JsonToken::Object: return read_record_object(r, shape, read_field);
        case JsonToken::Array: return read_record_array(r, shape, read_field);
        default: return invalid_type(r, "struct " + std::string(shape.name));
    }
}

Result<std::string> read_text(StrictJsonReader& r) {
    if (r.peek() != JsonToken::String) return invalid_type(r, "a string");
    return r.read_string();
}

Result<bool> read_boolean(StrictJsonReader& r) {
    const JsonToken next = r.peek();
    if (next != JsonToken::True && next != JsonToken::False) return invalid_type(r, "a boolean");
    return r.read_bool();
}

Result<std::optional<std::string>> read_optional_text(StrictJsonReader& r) {
    if (r.peek() == JsonToken::Null) {
        if (auto ok = r.read_null(); !ok) return fail(std::move(ok).error());
        return std::optional<std::string>();
    }
    auto text = read_text(r);
    if (!text) return fail(std::move(text).error());
    return std::optional<std::string>(std::move(text.value()));
}

namespace {

// Checks the token, then the integer form, then the range. `1.0` counts as floating point although
// its value is whole, and `-0` is taken as 0 because a negative is refused only with a non-zero
// magnitude.
Result<std::uint64_t> read_unsigned(StrictJsonReader& r, std::uint64_t max, std::string_view type) {
    if (r.peek() != JsonToken::Number) return invalid_type(r, type);
    const std::size_t at = r.mark();
    auto n = r.read_number();
    if (!n) return fail(std::move(n).error());
    if (!n->is_integer)
        return fail(r.error_at(at, "invalid type: floating point `" + n->text + "`, expected " + std::string(type)));
    // fits_u64 is tested first, since the magnitude means nothing once the digits overflowed. For
    // u32, 4294967295 passes and 4294967296 does not.
    if (!n->fits_u64 || n->magnitude > max || (n->negative && n->magnitude != 0))
        return fail(r.error_at(at, "invalid value: integer `" + n->text + "`, expected " + std::string(type)));
    return n->magnitude;
}

}  // namespace

Result<std::uint32_t> read_u32(StrictJsonReader& r) {
    auto v = read_unsigned(r, UINT32_MAX, "u32");
    if (!v) return fail(std::move(v).error());
    return static_cast<std::uint32_t>(v.value());
}

Result<std::uint64_t> read_u64(StrictJsonReader& r) { return read_unsigned(r, UINT64_MAX, "u64"); }

// Both forms end in index_of, which compares the word exactly and reports an unknown one at the
// offset given to it.
Result<std::size_t> read_variant(StrictJsonReader& r, std::span<const std::string_view> words) {
    const std::string expected = expected_names(words);
    const auto index_of = [&](const std::string& word, std::size_t at) -> Result<std::size_t> {
        for (std::size_t i = 0; i < words.size(); ++i)
            if (words[i] == word) return i;
        return fail(r.error_at(at, "unknown variant `" + word + "`, expected " + expected));
    };
    const std::size_t at = r.mark();
    switch (r.peek()) {
        case JsonToken::String: {
            auto word = r.read_string();
            if (!word) return fail(std::move(word).error());
            return index_of(word.value(), at);
        }
        case JsonToken::Object: {
            if (auto ok = r.begin_object(); !ok) return fail(std::move(ok).error());
            std::string key;
            std::size_t key_at = 0, closing = 0;
            auto more = r.next_key(true, key, key_at, closing);
            if (!more) return fail(std::move(more).error());
            if (!more.value())
                return fail(r.error_at(closing, "invalid length 0, expected a map with one variant key"));
            auto index = index_of(key, key_at);
            if (!index) return index;
            if (r.peek() != JsonToken::Null) return invalid_type(r, "unit variant");
            if (auto ok = r.read_null(); !ok) return fail(std::move(ok).error());
            // A second next_key call is needed to step over the closing brace; if it finds another
            // key instead, the object is refused at that key.
            auto end = r.next_key(false, key, key_at, closing);
            if (!end) return fail(std::move(end).error());
            if (end.value()) return fail(r.error_at(key_at, "expected `}` after the variant key"));
            return index;
        }
        default: return invalid_type(r, expected);
    }
}

// read_element must consume its whole element, since next_element then expects a comma or `]`. An
// empty array returns without calling it.
Result<void> read_list(StrictJsonReader& r,
                       const std::function<Result<void>(std::size_t, std::size_t)>& read_element) {
    if (r.peek() != JsonToken::Array) return invalid_type(r, "a sequence");
    if (auto ok = r.begin_array(); !ok) return ok;
    for (std::size_t i = 0;; ++i) {
        auto more = r.next_element(i == 0);
        if (!more) return fail(std::move(more).error());
        if (!more.value()) return {};
        if (auto ok = read_element(i, r.mark()); !ok) return ok;
    }
}

}  // namespace qv
