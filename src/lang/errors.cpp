// Report texts of syntax, compile and runtime errors.
#include "lang/errors.h"

#include <optional>
#include <string>

#include "lang/file_read.h"

namespace qv {

namespace {

std::string position(const std::string& file, std::uint64_t line, std::uint64_t column) {
    return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

// Well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        // Bounds for the first continuation byte only; later ones may be anything from 0x80 to
        // 0xBF. Narrowing them rules out overlong forms (E0 needs at least A0, F0 at least 90),
        // surrogates (ED at most 9F) and values past U+10FFFF (F4 at most 8F).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        else return false;
        // The last byte needed is at i + need, so a sequence cut off by the end of the text is
        // refused before it is read.
        if (i + need >= s.size()) return false;
        for (std::size_t k = 1; k <= need; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
        }
        i += need + 1;
    }
    return true;
}

}  // namespace

std::string format_syntax_error(const SyntaxError& e) {
    std::string out = position(e.file, e.line, e.column);
    out += "Syntax error: ";
    out += e.message;
    out += '\n';
    out += e.line_text;
    out += '\n';
    // Column 1 puts the caret under the first character, with no spaces before it; column 0 is
    // treated the same, which keeps the subtraction from wrapping.
    out.append(e.column > 0 ? e.column - 1 : 0, ' ');
    out += '^';
    return out;
}

std::string format_compile_error(const CompileError& e) {
    return position(e.file, e.line, e.column) + "Compilation error: " + e.message;
}

std::string format_vm_error(const RuntimeError& e) {
    const std::string index = std::to_string(e.instruction_index);
    if (e.span) {
        std::string out = position(e.span->file.str(), e.span->line, e.span->column);
        if (e.function_name) out += "VM error (function " + *e.function_name + ", instruction @" + index + "): ";
        else out += "VM error (command @" + index + "): ";
        out += e.message;
        // The excerpt brings its own leading line feed, so when it is empty the report simply ends
        // after the message.
        out += error_source_excerpt(*e.span);
        return out;
    }
    if (e.function_name)
        return "VM error (function " + *e.function_name + ", instruction @" + index + "): " + e.message;
    return "VM error @" + index + ": " + e.message;
}

std::string error_source_excerpt(const Span& span) {
    // Read at report time, so an edited file shows its current line.
    const std::optional<std::string> source = read_source_file(span.file.str());
    // A file that is gone or is not text costs the report its excerpt, not its message.
    if (!source || !valid_utf8(*source)) return {};
    const std::string& text = *source;

    const std::uint64_t wanted = span.line == 0 ? 1 : span.line;
    std::uint64_t current = 1;
    std::size_t start = 0;
    // Lines are found by counting line feeds; a file that has since become shorter than the wanted
    // line gives no excerpt.
    while (current < wanted) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) return {};
        start = nl + 1;
        ++current;
    }
    // A text ending in a line feed has no line after it.
    if (start == text.size() && wanted > 1) return {};
    if (text.empty()) return {};
    std::size_t end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops the carriage return of a CRLF break; one at the very end of the text, with no line
    // feed after it, stays.
    if (!line.empty() && line.back() == '\r' && end != std::string::npos) line.remove_suffix(1);

    const std::string number = std::to_string(wanted);
    std::string out = "\n" + number + " | ";
    out += line;
    out += '\n';
    out.append(number.size() + (span.column > 0 ? span.column : 1) + 2, ' ');
    out += '^';
    return out;
}

std::string SyntaxError::to_string() const { return format_syntax_error(*this); }
std::string CompileError::to_string() const { return format_compile_error(*this); }
std::string RuntimeError::to_string() const { return format_vm_error(*this); }

}  // namespace qv
