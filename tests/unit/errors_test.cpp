/*
 * Checks the report texts of syntax, compile and runtime errors, including the quoted source line
 * and the caret under it. A syntax error carries its source line, while a runtime error holds a
 * path, line and column, and the line is read from disk when the report is formatted. The tests
 * that need source files write them into a temporary folder that is made before the test and
 * removed after it.
 */
#include "lang/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

class ErrorReports : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the folder name, so two tests of this fixture do not share
        // files.
        dir_ = fs::temp_directory_path() /
               ("qv_errors_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        fs::path p = dir_ / name;
        // Binary mode keeps "\r\n" and invalid bytes as given. The unnamed stream closes at the
        // end of this statement, so the text is on disk before the path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    fs::path dir_;
};

TEST_F(ErrorReports, SyntaxErrorQuotesTheLineWithACaret) {
    // Columns count from 1: column 9 is the second "=", so the caret follows 8 spaces.
    SyntaxError e{"main.qv", "unexpected token", "let x = = 1", 2, 9};
    EXPECT_EQ(format_syntax_error(e), "main.qv:2:9: Syntax error: unexpected token\nlet x = = 1\n        ^");
    EXPECT_EQ(e.to_string(), format_syntax_error(e));

    e.column = 0;  // not placed by the lexer: caret at column 1
    EXPECT_EQ(format_syntax_error(e), "main.qv:2:0: Syntax error: unexpected token\nlet x = = 1\n^");
    e.column = 1;
    EXPECT_EQ(format_syntax_error(e), "main.qv:2:1: Syntax error: unexpected token\nlet x = = 1\n^");
}

TEST_F(ErrorReports, CompileErrorHasNoExcerpt) {
    CompileError e{"lib/a.qv", "break outside of a loop", 4, 3};
    EXPECT_EQ(format_compile_error(e), "lib/a.qv:4:3: Compilation error: break outside of a loop");
    EXPECT_EQ(e.to_string(), format_compile_error(e));
}

TEST_F(ErrorReports, RuntimeErrorFormsByPresentFields) {
    const std::string path = write("script.qv", "let a = 1\nlet b = 2\nlet c = boom()\n");
    RuntimeError e;
    e.message = "boom";
    e.instruction_index = 7;
    e.span = Span{path, 3, 5};
    // The gutter "3 | " takes 4 characters and column 5 adds 4 more, so the caret follows 8 spaces
    // and stands under "c".
    const std::string excerpt = "\n3 | let c = boom()\n        ^";
    EXPECT_EQ(format_vm_error(e), path + ":3:5: VM error (command @7): boom" + excerpt);

    e.function_name = "f";
    EXPECT_EQ(format_vm_error(e), path + ":3:5: VM error (function f, instruction @7): boom" + excerpt);

    // Without a span both the location and the excerpt go; the function name, if there is one,
    // still selects the longer form.
    e.span.reset();
    EXPECT_EQ(format_vm_error(e), "VM error (function f, instruction @7): boom");
    e.function_name.reset();
    EXPECT_EQ(format_vm_error(e), "VM error @7: boom");
    EXPECT_EQ(e.to_string(), "VM error @7: boom");
}

TEST_F(ErrorReports, ExcerptIsReadAtReportTime) {
    const std::string path = write("live.qv", "one\r\ntwo\r\n");
    RuntimeError e;
    e.message = "m";
    e.span = Span{path, 2, 1};
    EXPECT_EQ(format_vm_error(e), path + ":2:1: VM error (command @0): m\n2 | two\n    ^");

    // The same error object is formatted again after its file changed. The quoted line follows the
    // file, and once the file is removed the excerpt is dropped but the location stays.
    write("live.qv", "one\nsecond line\n");
    EXPECT_EQ(format_vm_error(e), path + ":2:1: VM error (command @0): m\n2 | second line\n    ^");

    fs::remove(path);
    EXPECT_EQ(format_vm_error(e), path + ":2:1: VM error (command @0): m");
}

TEST_F(ErrorReports, ExcerptEdgeCases) {
    std::string ten_lines;
    for (int i = 1; i <= 10; ++i) ten_lines += "line" + std::to_string(i) + "\n";
    const std::string many = write("many.qv", ten_lines);
    const std::string last_open = write("open.qv", "a\nlast\r");
    const std::string bad_utf8 = write("bad.qv", "ok\n\xff\xfe\n");
    const std::string empty = write("empty.qv", "");
    struct Case {
        const char* label;
        Span span;
        std::string excerpt;
    };
    const Case cases[] = {
        {"two-digit gutter", {many, 10, 3}, "\n10 | line10\n       ^"},
        {"column 0 as column 1", {many, 2, 0}, "\n2 | line2\n    ^"},
        {"line 0 as line 1", {many, 0, 2}, "\n1 | line1\n     ^"},
        {"past the end", {many, 11, 1}, ""},
        {"unterminated last line keeps a lone CR", {last_open, 2, 1}, "\n2 | last\r\n    ^"},
        {"invalid UTF-8", {bad_utf8, 1, 1}, ""},
        {"empty file", {empty, 1, 1}, ""},
        {"missing file", {(dir_ / "none.qv").string(), 1, 1}, ""},
        {"a folder", {dir_.string(), 1, 1}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_source_excerpt(c.span), c.excerpt) << c.label;
}

}  // namespace
}  // namespace qv
