// Compiling a test program from source text, failing the test on errors, and
// running its top level.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/vm.h"

namespace qv {

inline Ref<Chunk> compile_test_source(std::string_view source) {
    Parser parser(SourceName("<test>"), source, tokenize(source));
    auto program = parser.parse_program();
    EXPECT_TRUE(program.ok()) << (program.ok() ? "" : program.error().to_string());
    auto chunk = compile_program(Compiler::for_path_str("<test>", "."), *program);
    EXPECT_TRUE(chunk.ok()) << (chunk.ok() ? "" : chunk.error().to_string());
    return std::move(*chunk);
}

// A Vm that has run `source`'s top level.
struct LoadedProgram {
    Ref<Chunk> program;
    Vm vm;
    explicit LoadedProgram(std::string_view source) : program(compile_test_source(source)) {
        auto run = vm.run_main(*program);
        EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().to_string());
    }
    // The global of that name; Empty when there is none.
    Value global(std::string_view name) const { return vm.lookup_global(name).value_or(Value::empty()); }
};

}  // namespace qv
