// The styling decision and the escape sequences of styled text.
#include "platform/styled_output.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace qv {
namespace {

TEST(StyledOutput, StylingDecision) {
    using V = std::optional<std::string>;
    // The environment is filled by position, and {} leaves a member unset, which differs from an
    // empty string: the first member set to "" already turns styling off on a terminal. The third
    // member outranks the others and the terminal check, except that "0" merely stops it from
    // forcing and leaves the decision to the rest.
    struct Case {
        StylingEnvironment env;
        bool terminal;
        bool styled;
    } cases[] = {
        {{}, true, true},
        {{}, false, false},
        {{V("1"), {}, {}, {}}, true, false},
        {{V(""), {}, {}, {}}, true, false},
        {{{}, V("0"), {}, {}}, true, false},
        {{{}, V("1"), {}, {}}, true, true},
        {{{}, V(""), {}, {}}, true, true},
        {{{}, {}, {}, V("dumb")}, true, false},
        {{{}, {}, {}, V("Dumb")}, true, true},
        {{{}, {}, {}, V("")}, true, true},
        {{{}, {}, V("1"), {}}, false, true},
        {{{}, {}, V("yes"), {}}, false, true},
        {{{}, {}, V(""), {}}, false, true},
        {{{}, {}, V("0"), {}}, false, false},
        {{V("1"), V("0"), V("1"), V("dumb")}, false, true},
        {{{}, {}, V("0"), {}}, true, true},
    };
    // c refers into the array, so the pointer difference is the row number, counted from 0.
    for (const auto& c : cases)
        EXPECT_EQ(styling_accepted(c.env, c.terminal), c.styled) << "case " << (&c - cases);
}

// The order of attributes is fixed and not that of the calls: dim().bold() still writes bold (1)
// before dim (2). A style with nothing set adds neither a sequence nor a reset.
TEST(StyledOutput, SequencesColourFirstThenAttributesThenReset) {
    struct Case {
        TextStyle style;
        std::string text;
    } cases[] = {
        {TextStyle::rgb(107, 155, 110), "\x1b[38;2;107;155;110mab\x1b[0m"},
        {TextStyle::rgb(0, 9, 255).bold(), "\x1b[38;2;0;9;255m\x1b[1mab\x1b[0m"},
        {TextStyle::red(), "\x1b[31mab\x1b[0m"},
        {TextStyle().dim(), "\x1b[2mab\x1b[0m"},
        {TextStyle::red().dim().bold(), "\x1b[31m\x1b[1m\x1b[2mab\x1b[0m"},
        {TextStyle(), "ab"},
    };
    for (const auto& c : cases) {
        std::string out;
        c.style.append_styled(out, "ab");
        EXPECT_EQ(out, c.text);
    }
}

std::string written(bool styling) {
    std::FILE* file = std::tmpfile();
    StyledStream stream(file, styling);
    stream.write("a");
    stream.write("b", TextStyle::red().bold());
    stream.write_line("c", TextStyle());
    EXPECT_EQ(stream.flush(), std::nullopt);
    // C requires a repositioning call between writing to a stream and reading from it.
    std::rewind(file);
    std::string text;
    // fgetc returns an int so that EOF stays distinct from the byte FF; narrowing comes after the
    // test.
    for (int ch = std::fgetc(file); ch != EOF; ch = std::fgetc(file)) text.push_back(static_cast<char>(ch));
    std::fclose(file);
    return text;
}

TEST(StyledOutput, StreamWritesSequencesOnlyWhenStyling) {
    EXPECT_EQ(written(true), "a\x1b[31m\x1b[1mb\x1b[0mc\n");
    EXPECT_EQ(written(false), "abc\n");
}

TEST(StyledOutput, FlushReportsTheSystemError) {
    // On Linux this device opens normally but refuses written data for lack of space. The short
    // text fits the stdio buffer, so the error appears at the flush.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    StyledStream stream(full, false);
    stream.write("text");
    EXPECT_EQ(stream.flush(), std::optional<std::string>("No space left on device"));
    std::fclose(full);
}

TEST(StyledOutput, FlushReportsAnEarlierFailedWrite) {
    // By default SIGPIPE would end the test process at the write; ignored, the write fails with an
    // error instead.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // The stream takes over the writing end, so fclose closes it. With the reading end already
    // closed, a write has nowhere to go.
    std::FILE* closed = ::fdopen(fds[1], "w");
    ASSERT_NE(closed, nullptr);
    std::setvbuf(closed, nullptr, _IONBF, 0);  // the write itself fails, not the flush
    StyledStream stream(closed, true);
    stream.write("text", TextStyle::red());
    EXPECT_EQ(stream.flush(), std::optional<std::string>("Broken pipe"));
    EXPECT_EQ(stream.flush(), std::nullopt);  // reported once
    std::fclose(closed);
}

}  // namespace
}  // namespace qv
