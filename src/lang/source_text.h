// Reading a source file as UTF-8 and preparing its text before it is lexed:
// the byte-order mark and the optional directive line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

enum class SourceKind : std::uint8_t { Script, Template };

struct SourceText {
    std::string body;                 // the text to compile; never holds a byte-order mark
    std::uint64_t body_first_line = 1;  // 2 for a template, whose directive line is cut off
    SourceKind kind = SourceKind::Script;
};

// `display_path` only appears in error texts.
Result<SourceText> source_from_text(std::string_view display_path, std::string_view text);

// The text of the source file at `path`, which must be valid UTF-8; else the
// system's error text ("No such file or directory (os error 2)") or "stream
// did not contain valid UTF-8".
Result<std::string> read_utf8_text_file(const std::string& path);

}  // namespace qv
