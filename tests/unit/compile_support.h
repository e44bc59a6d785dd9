// Compiling a test program from source text, failing the test on errors.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"

namespace qv {

inline Ref<Chunk> compile_test_source(std::string_view source) {
    Parser parser(SourceName("<test>"), source, tokenize(source));
    auto program = parser.parse_program();
    EXPECT_TRUE(program.ok()) << (program.ok() ? "" : program.error().to_string());
    auto chunk = compile_program(Compiler::for_path_str("<test>", "."), *program);
    EXPECT_TRUE(chunk.ok()) << (chunk.ok() ? "" : chunk.error().to_string());
    return std::move(*chunk);
}

}  // namespace qv
