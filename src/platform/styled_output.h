// Coloured and emphasised console text that falls back to plain text where the
// stream does not take escape sequences (pipes, NO_COLOR, dumb terminals).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A foreground colour (24-bit or the terminal's basic red) and attributes.
class TextStyle {
public:
    constexpr TextStyle() = default;
    static constexpr TextStyle rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        TextStyle s;
        s.colour_ = Colour::Rgb;
        s.r_ = r;
        s.g_ = g;
        s.b_ = b;
        return s;
    }
    static constexpr TextStyle red() {
        TextStyle s;
        s.colour_ = Colour::Red;
        return s;
    }
    constexpr TextStyle bold() const {
        TextStyle s = *this;
        s.bold_ = true;
        return s;
    }
    constexpr TextStyle dim() const {
        TextStyle s = *this;
        s.dim_ = true;
        return s;
    }
    constexpr bool plain() const { return colour_ == Colour::None && !bold_ && !dim_; }

    // Appends `text` wrapped in this style's sequences: colour, then one
    // sequence per attribute, the text, and a reset.
    void append_styled(std::string& out, std::string_view text) const;

private:
    enum class Colour : std::uint8_t { None, Rgb, Red };
    Colour colour_ = Colour::None;
    std::uint8_t r_ = 0, g_ = 0, b_ = 0;
    bool bold_ = false;
    bool dim_ = false;
};

// The environment variables that decide styling; a missing variable is none.
struct StylingEnvironment {
    std::optional<std::string> no_color;
    std::optional<std::string> clicolor;
    std::optional<std::string> clicolor_force;
    std::optional<std::string> term;

    static StylingEnvironment from_process();
};

// Whether escape sequences are written to a stream: a terminal, NO_COLOR unset,
// TERM not "dumb" and CLICOLOR (default "1") not "0"; or else CLICOLOR_FORCE
// set to anything but "0".
bool styling_accepted(const StylingEnvironment& env, bool stream_is_terminal);

// A stream that writes styled text with or without escape sequences.
class StyledStream {
public:
    StyledStream(std::FILE* stream, bool styling) : stream_(stream), styling_(styling) {}

    // Standard output, styled as its terminal and the environment allow
    // (decided once per process).
    static StyledStream& standard_output();

    bool styling() const { return styling_; }
    void write(std::string_view text);
    void write(std::string_view text, TextStyle style);
    void write_line(std::string_view text) {
        write(text);
        write("\n");
    }
    void write_line(std::string_view text, TextStyle style) {
        write(text, style);
        write("\n");
    }
    // Flushes the stream; on failure returns the system's error text.
    std::optional<std::string> flush();

private:
    std::FILE* stream_;
    bool styling_;
    int write_error_ = 0;  // the first failed write since the last flush
    std::string scratch_;
};

}  // namespace qv
