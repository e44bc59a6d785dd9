// include_once remembers files per outermost entry into a Vm: each call
// from native code (a page call, a callback) starts with none included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/vm.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(IncludeOnce, RemembersFilesPerOutermostEntry) {
    std::string pattern = (fs::temp_directory_path() / "qv_includes_XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so `pattern` can be used as the path
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    // Each run of the file adds one to a global, which makes the number of inclusions visible.
    std::ofstream(dir / "lib.qv") << "runs = runs + 1\n";

    const std::string main = (dir / "main.qv").string();
    const std::string source = R"(
runs = 0
fn load() { include_once("lib.qv") }
fn load_twice() { load(); include_once("./lib.qv"); return runs }
)";
    Parser parser(SourceName(main), source, tokenize(source));
    auto program = parser.parse_program();
    ASSERT_TRUE(program.ok());
    auto chunk = compile_program(Compiler::for_path_str(main, dir.string()), *program);
    ASSERT_TRUE(chunk.ok());
    Vm vm = Vm::with_root(dir);
    // Must come before the calls: it sets `runs` to 0 and defines the functions.
    ASSERT_TRUE(vm.run_main(**chunk).ok());

    // Both spellings name one file, so a call adds one: 1, then 2. Telling the spellings apart
    // would give 2 at once, and remembering across calls would leave 1 the second time.
    for (int call = 1; call <= 2; ++call) {
        auto runs = vm.call_function_by_name("load_twice", {});
        ASSERT_TRUE(runs.ok()) << runs.error().message;
        EXPECT_EQ(value_to_string(runs.value()), std::to_string(call));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv
