// The display text an error report shows: bounded, cut visibly, never inside
// a UTF-8 character, and built no further than the cut.
#include <gtest/gtest.h>

#include "lang/value.h"
#include "lang/value_report.h"

namespace qv {
namespace {

Value A(std::vector<Value> v) { return value_array_from(std::move(v)); }

std::string cut_at(std::string text, std::size_t end) {
    text.resize(end);
    return text + std::string(kReportCutMark);
}

TEST(ValueReport, ShortTextsAreShownWhole) {
    const std::string exact(kMaxReportedValueBytes, 'x');
    struct Case {
        Value value;
        std::string text;
    };
    const Case cases[] = {
        {Value::integer(-7), "-7"},
        {Value::string("plain"), "plain"},
        {A({Value::integer(1), Value::string("two")}), R"([1,"two"])"},
        {Value::string(exact), exact},
    };
    for (const Case& c : cases) EXPECT_EQ(value_report_text(c.value), c.text);
}

TEST(ValueReport, LongTextsAreCutAndMarked) {
    const std::string long_text(kMaxReportedValueBytes * 3, 'x');
    EXPECT_EQ(value_report_text(Value::string(long_text)), cut_at(long_text, kMaxReportedValueBytes));

    // Inside a container the text is quoted; the cut falls inside the string.
    const std::string quoted = "[\"" + long_text;
    EXPECT_EQ(value_report_text(A({Value::string(long_text)})), cut_at(quoted, kMaxReportedValueBytes));

    // Bytes show as hexadecimal digits.
    const Value bytes = Value::bytes(make_ref<BytesObject>(std::vector<std::uint8_t>(kMaxReportedValueBytes, 0xab)));
    std::string hex;
    for (std::size_t i = 0; i < kMaxReportedValueBytes / 2; ++i) hex += "ab";
    EXPECT_EQ(value_report_text(bytes), hex + std::string(kReportCutMark));
}

TEST(ValueReport, CutNeverSplitsACharacter) {
    // "a" then two-byte characters: the byte at the bound continues one.
    std::string text = "a";
    while (text.size() < kMaxReportedValueBytes + 10) text += "\xC3\xA9";
    EXPECT_EQ(value_report_text(Value::string(text)), cut_at(text, kMaxReportedValueBytes - 1));
}

TEST(ValueReport, SharedPartsAreNotWrittenPastTheCut) {
    // Its whole text would take gigabytes: each level doubles it.
    Value v = A({Value::integer(1)});
    for (int i = 0; i < 40; ++i) v = A({v, v});
    const std::string text = value_report_text(v);
    EXPECT_EQ(text.size(), kMaxReportedValueBytes + kReportCutMark.size());
    EXPECT_EQ(text.substr(0, 42), std::string(41, '[') + "1");
    EXPECT_TRUE(text.ends_with(kReportCutMark));
}

TEST(ValueReport, TooDeepValuesStillFailAsTooDeep) {
    Value v = A({});
    for (std::size_t i = 0; i < kMaxValueDepth; ++i) v = A({v});
    EXPECT_THROW((void)value_report_text(v), ValueDepthError);
}

}  // namespace
}  // namespace qv
