/*
 * Writes text to a C stream, wrapped in escape sequences when the stream was set up for styling
 * and the style is not plain. Styled text is built in a scratch buffer and goes through the plain
 * write, which records the first error until flush reports it. Errors on standard output are also
 * passed to the process-wide record.
 */
#include "platform/styled_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/standard_output.h"

namespace qv {

namespace {

// Digits come out lowest first and are appended in reverse: 205 is stored as 5, 0, 2. Four places
// are enough for the colour bytes passed here, at most 255, and 0 still gives one digit.
void append_number(std::string& out, unsigned n) {
    char digits[4];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (len > 0) out.push_back(digits[--len]);
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

void TextStyle::append_styled(std::string& out, std::string_view text) const {
    switch (colour_) {
    case Colour::None:
        break;
    case Colour::Rgb:
        out += "\x1b[38;2;";
        append_number(out, r_);
        out += ';';
        append_number(out, g_);
        out += ';';
        append_number(out, b_);
        out += 'm';
        break;
    case Colour::Red:
        out += "\x1b[31m";
        break;
    }
    if (bold_) out += "\x1b[1m";
    if (dim_) out += "\x1b[2m";
    out += text;
    if (!plain()) out += "\x1b[0m";
}

StylingEnvironment StylingEnvironment::from_process() {
    return {env_value("NO_COLOR"), env_value("CLICOLOR"), env_value("CLICOLOR_FORCE"), env_value("TERM")};
}

bool styling_accepted(const StylingEnvironment& env, bool stream_is_terminal) {
    // NO_COLOR counts by being present, even when empty.
    const bool natural = stream_is_terminal && !env.no_color && env.term.value_or("") != "dumb" &&
                         env.clicolor.value_or("1") != "0";
    if (natural) return true;
    // Reached when styling was turned down, so CLICOLOR_FORCE overrides a pipe, a dumb terminal
    // and NO_COLOR alike.
    return env.clicolor_force && *env.clicolor_force != "0";
}

StyledStream& StyledStream::standard_output() {
    static StyledStream out(stdout, styling_accepted(StylingEnvironment::from_process(), is_terminal(stdout)));
    return out;
}

void StyledStream::write(std::string_view text) {
    errno = 0;
    // The write comes first in the condition, so it is tried even after an earlier error.
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() && write_error_ == 0) {
        write_error_ = errno != 0 ? errno : EIO;
        if (stream_ == stdout) stdout_note_failure(write_error_);
    }
}

void StyledStream::write(std::string_view text, TextStyle style) {
    if (!styling_ || style.plain()) {
        write(text);
        return;
    }
    scratch_.clear();
    style.append_styled(scratch_, text);
    write(scratch_);
}

std::optional<std::string> StyledStream::flush() {
    errno = 0;
    const bool flushed = std::fflush(stream_) == 0;
    int err = write_error_;
    if (!flushed && err == 0) err = errno != 0 ? errno : EIO;
    if (flushed && err == 0 && !std::ferror(stream_)) return std::nullopt;
    if (err == 0) err = EIO;
    if (stream_ == stdout) stdout_note_failure(err);
    // Clearing both records lets the next flush report new failures only; what stdout_note_failure
    // recorded stays.
    write_error_ = 0;
    std::clearerr(stream_);
    return std::string(std::strerror(err));
}

}  // namespace qv
