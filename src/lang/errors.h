// The three error records a script can meet and their report texts.
// Reports carry no trailing line break; callers add one when printing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lang/span.h"
#include "lang/value.h"

namespace qv {

// Lexer and parser errors.
struct SyntaxError {
    std::string file;
    std::string message;
    std::string line_text;  // the whole source line, without its line break
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    std::string to_string() const;
};

struct CompileError {
    std::string file;
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    std::string to_string() const;
};

// Errors of the VM and of every built-in. Only errors with a thrown value
// (an escaped `throw`) can be caught by `try`.
struct RuntimeError {
    std::optional<Value> thrown_value;
    std::string message;
    std::optional<Span> span;
    std::optional<std::string> function_name;
    std::uint64_t instruction_index = 0;

    std::string to_string() const;
};

// "{file}:{line}:{column}: Syntax error: {message}\n{line_text}\n{spaces}^"
std::string format_syntax_error(const SyntaxError& e);
// "{file}:{line}:{column}: Compilation error: {message}"
std::string format_compile_error(const CompileError& e);
// The runtime report; located forms end with error_source_excerpt.
std::string format_vm_error(const RuntimeError& e);

// "\n{line} | {text}\n{spaces}^" from the span's file as it is on disk now;
// empty when the file cannot be read or has no such line.
std::string error_source_excerpt(const Span& span);

}  // namespace qv
