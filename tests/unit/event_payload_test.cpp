// Received network data as a callback's argument.
#include <gtest/gtest.h>

#include "vm/bytes_support.h"
#include "vm/event_payload.h"

namespace qv {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(EventPayload, TextIsReadAsUtf8WithReplacements) {
    Vm vm;
    // The literal with \xFF is split before the "b" because b is a hexadecimal digit and would
    // otherwise be read as part of the escape.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut sequence is one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three
    };
    for (const auto& [received, shown] : cases) {
        // The last argument chooses the form: false decodes to a string, true keeps the bytes.
        auto v = event_payload_value(vm, bytes_of(received), false);
        ASSERT_TRUE(v);
        ASSERT_TRUE(v->is_string());
        EXPECT_EQ(v->text(), shown);
    }
}

TEST(EventPayload, BinaryDataIsBytesUnderTheLimit) {
    Vm vm;
    auto v = event_payload_value(vm, {0, 0xFF, 'a'}, true);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->is(ValueKind::Bytes));
    // Compared through the printed form, against a value built from the same three bytes; the zero
    // byte must not cut the data short.
    EXPECT_EQ(value_to_string(*v), value_to_string(value_from_byte_vec({0, 0xFF, 'a'}).value()));

    // Read from the configuration, so the check holds for any configured limit.
    const std::uint64_t limit = bytes_limit_config().value();
    auto over = event_payload_value(vm, std::vector<std::uint8_t>(limit + 1), true);
    ASSERT_FALSE(over);
    // The reason is passed on word for word from the Bytes constructor, with instruction index 0.
    EXPECT_EQ(over.error().message, value_from_byte_vec(std::vector<std::uint8_t>(limit + 1)).error());
    EXPECT_EQ(over.error().instruction_index, 0u);
    // Text has no such limit of its own here.
    EXPECT_TRUE(event_payload_value(vm, std::vector<std::uint8_t>(limit + 1, 'x'), false));
}

}  // namespace
}  // namespace qv
