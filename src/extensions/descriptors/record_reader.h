// Records of the extension descriptors read from the strict JSON reader:
// an object whose keys are the record's fields (repeated keys refused,
// unknown ones too unless the shape skips them, the first missing required
// field named) or an array of the
// fields' values in table order; and the typed values inside them, with the
// reader's messages ("invalid type: {}, expected {}", "unknown variant ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "extensions/descriptors/strict_json.h"

namespace qv {

enum class FieldNeed : std::uint8_t {
    Default,          // absent: its default
    Required,         // absent: "missing field"
    RequiredInArray,  // may be absent from an object, but its array element is needed
};

struct RecordField {
    std::string_view name;
    FieldNeed need = FieldNeed::Default;
};

struct RecordShape {
    std::string_view name;  // "ExtensionManifest"
    std::span<const RecordField> fields;
    bool skip_unknown = false;  // keys of other names are read over, not refused
};

// Reads one record; `read_field(i)` reads the value of field i when it is
// given (the record starts with every field at its default).
Result<void> read_record(StrictJsonReader& r, const RecordShape& shape,
                         const std::function<Result<void>(std::size_t)>& read_field);

// Names in backticks as the reader's messages list them: "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

Result<std::string> read_text(StrictJsonReader& r);
// null reads as none.
Result<std::optional<std::string>> read_optional_text(StrictJsonReader& r);
Result<bool> read_boolean(StrictJsonReader& r);
Result<std::uint32_t> read_u32(StrictJsonReader& r);
Result<std::uint64_t> read_u64(StrictJsonReader& r);
// One of `words` as a string, or as an object whose only key is the word
// and whose value is null; the word's index.
Result<std::size_t> read_variant(StrictJsonReader& r, std::span<const std::string_view> words);
// An array; `read_element(index, at)` reads each element (`at`: its offset).
Result<void> read_list(StrictJsonReader& r, const std::function<Result<void>(std::size_t, std::size_t)>& read_element);

}  // namespace qv
