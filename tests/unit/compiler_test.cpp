// The compiler, from source text through the real lexer and parser.
#include "lang/compiler.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lang/disasm.h"
#include "lang/lexer.h"
#include "lang/parser.h"

namespace qv {
namespace {

// Turns script text into bytecode chunks and checks the result from several sides: exact error
// reports, listings compared with stored files, opcode sequences, register use, paths and
// regular-expression constants. Source goes through `parse` into a `Program` and then through a
// helper that gives a chunk or an error; `compile` leaves the tree intact, while
// `compile_releasing` hands it over, and the error table and the goldens demand the same outcome
// from both. The engine tests at the end skip the script pipeline and call the pattern rewrite and
// the regex compiler directly.
Program parse(std::string_view source, std::string_view name = "test.qv") {
    Parser parser(SourceName(std::string(name)), source, tokenize(source));
    auto program = parse_program(parser);
    // After a syntax error the test goes on with an empty program, so a later mismatch may only be
    // a result of this failure.
    if (!program) ADD_FAILURE() << format_syntax_error(program.error());
    return program ? std::move(program.value()) : Program{};
}

Result<Ref<Chunk>, CompileError> compile(std::string_view source, bool eval = false,
                                         std::string_view name = "test.qv") {
    Program program = parse(source, name);
    Compiler compiler = Compiler::for_path_str(std::string(name), ".");
    // The program is passed as an lvalue, which leaves the tree with the caller;
    // `compile_releasing` moves it to reach the other overloads.
    return eval ? compile_eval_program(std::move(compiler), program) : compile_program(std::move(compiler), program);
}

// The same through the entry points that release each statement's tree as
// they go (the script runner's and eval's); the program must end up empty.
Result<Ref<Chunk>, CompileError> compile_releasing(std::string_view source, bool eval = false,
                                                   std::string_view name = "test.qv") {
    Program program = parse(source, name);
    Compiler compiler = Compiler::for_path_str(std::string(name), ".");
    auto chunk = eval ? compile_eval_program(std::move(compiler), std::move(program))
                      : compile_program(std::move(compiler), std::move(program));
    // The check applies only to a successful compile; what an error leaves in the tree is not
    // pinned down.
    if (chunk) EXPECT_TRUE(program.empty());
    return chunk;
}

Ref<Chunk> compile_ok(std::string_view source, bool eval = false) {
    auto chunk = compile(source, eval);
    if (!chunk) {
        ADD_FAILURE() << format_compile_error(chunk.error()) << "\nsource: " << source;
        // Gives the caller an empty chunk instead of null, so it can go on after the recorded
        // failure.
        return chunk_new();
    }
    return chunk.value();
}

// Opcode names of the chunk's code, space separated.
std::string ops(const Chunk& chunk) {
    std::string out;
    for (const Instruction& i : chunk.code) {
        if (!out.empty()) out += ' ';
        out += opcode_name(i.op);
    }
    return out;
}

// ---- compile errors: the exact report ----

struct ErrorCase {
    const char* source;
    const char* report;
};

class CompileErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each source is compiled by both routes, because giving up statements as they are compiled must
// change neither which error is found nor where it is reported.
TEST_P(CompileErrors, ReportsTheFirstErrorAtItsPosition) {
    auto result = compile(GetParam().source);
    ASSERT_FALSE(result.ok()) << "compiled: " << GetParam().source;
    EXPECT_EQ(format_compile_error(result.error()), GetParam().report) << "source: " << GetParam().source;
    auto released = compile_releasing(GetParam().source);
    ASSERT_FALSE(released.ok()) << "compiled: " << GetParam().source;
    EXPECT_EQ(format_compile_error(released.error()), GetParam().report) << "source: " << GetParam().source;
}

// The reported position is not always that of the offending name: `let Abc = 1` is reported at
// column 11, where the value `1` stands, and `fn f(X) {}` at column 1. A `break` outside a loop is
// reported without a position, as `<unknown>:0:0`.
INSTANTIATE_TEST_SUITE_P(
    Table, CompileErrors,
    ::testing::Values(
        // Naming rules.
        ErrorCase{"let Abc = 1",
                  "test.qv:1:11: Compilation error: let variable `Abc` cannot start with an uppercase letter; names "
                  "matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        ErrorCase{"A$b = 1",
                  "test.qv:1:1: Compilation error: The identifier `A$b` will be regarded as a constant when the first "
                  "letter is capitalized. The constant name must match [A-Z][A-Za-z0-9_]*"},
        ErrorCase{"print A$b",
                  "test.qv:1:7: Compilation error: The identifier `A$b` will be regarded as a constant when the first "
                  "letter is capitalized. The constant name must match [A-Z][A-Za-z0-9_]*"},
        ErrorCase{"Max = 1\nMax = 2", "test.qv:2:1: Compilation error: Constant `Max` is already defined"},
        ErrorCase{"(A, b) = [1, 2]\nA = 3", "test.qv:2:1: Compilation error: Constant `A` is already defined"},
        ErrorCase{"fn f() { Limit = 1 }\nLimit = 2",
                  "test.qv:1:10: Compilation error: Constant `Limit` is already defined in global scope and cannot be "
                  "shadowed inside a function"},
        ErrorCase{"fn f() { Once = 1\nOnce = 2 }", "test.qv:2:1: Compilation error: Constant `Once` is already defined"},
        ErrorCase{"fn Bad$() {}",
                  "test.qv:1:1: Compilation error: The identifier `Bad$` will be regarded as a constant when the first "
                  "letter is capitalized. The constant name must match [A-Z][A-Za-z0-9_]*"},
        ErrorCase{"fn Twice() {}\nfn Twice() {}", "test.qv:1:1: Compilation error: Constant `Twice` is already defined"},
        ErrorCase{"a B",
                  "test.qv:1:1: Compilation error: variable declaration `B` cannot start with an uppercase letter; "
                  "names matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        ErrorCase{"use m { Bad }",
                  "test.qv:1:5: Compilation error: use imported variable `Bad` cannot start with an uppercase letter; "
                  "names matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        ErrorCase{"try { } catch Err { }",
                  "test.qv:1:1: Compilation error: catch variable `Err` cannot start with an uppercase letter; names "
                  "matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        ErrorCase{"fn f(X) {}",
                  "test.qv:1:1: Compilation error: function parameter `X` cannot start with an uppercase letter; names "
                  "matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        ErrorCase{"fn f(X = 1) {}",
                  "test.qv:1:10: Compilation error: function parameter `X` cannot start with an uppercase letter; "
                  "names matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        // Loop variables, checked by the pre-pass before any earlier compile error.
        ErrorCase{"break\nfor K, v in [] {}",
                  "test.qv:2:13: Compilation error: for key variable `K` cannot start with an uppercase letter; names "
                  "matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        ErrorCase{"for V in [] {}",
                  "test.qv:1:10: Compilation error: for value variable `V` cannot start with an uppercase letter; names "
                  "matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        ErrorCase{"for I in 1..3 {}",
                  "test.qv:1:10: Compilation error: for interval variable `I` cannot start with an uppercase letter; "
                  "names matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        ErrorCase{"for (a, B) in [] {}",
                  "test.qv:1:15: Compilation error: for destructuring variable `B` cannot start with an uppercase "
                  "letter; names matching [A-Z][A-Za-z0-9_]* will be treated as constants"},
        // Expressions.
        ErrorCase{"1 = 2",
                  "test.qv:1:1: Compilation error: The assignment target must be a writable variable, object field, "
                  "array subscript, or class instance field"},
        ErrorCase{"f() = 2",
                  "test.qv:1:2: Compilation error: The assignment target must be a writable variable, object field, "
                  "array subscript, or class instance field"},
        ErrorCase{"Total += 1", "test.qv:1:1: Compilation error: Constant `Total` cannot use Compound assignment"},
        ErrorCase{"Count++", "test.qv:1:1: Compilation error: Constant `Count` cannot use Increment or decrement"},
        ErrorCase{"--Count", "test.qv:1:3: Compilation error: Constant `Count` cannot use Increment or decrement"},
        ErrorCase{"x = 1\nr = /a(/",
                  "test.qv:2:5: Compilation error: Regular expression compilation failed: missing ): a("},
        // Functions and classes.
        ErrorCase{"fn f(a = -1) {}",
                  "test.qv:1:10: Compilation error: Function parameter defaults currently support only literals, "
                  "arrays, and objects"},
        ErrorCase{"fn f(a = [1, x]) {}",
                  "test.qv:1:14: Compilation error: Function parameter defaults currently support only literals, "
                  "arrays, and objects"},
        ErrorCase{"fn f(a = /x/) {}",
                  "test.qv:1:10: Compilation error: Function parameter defaults currently support only literals, "
                  "arrays, and objects"},
        // Loops.
        ErrorCase{"break", "<unknown>:0:0: Compilation error: break can only appear inside a loop"},
        ErrorCase{"while true { continue :outer }",
                  "<unknown>:0:0: Compilation error: continue can only appear inside a loop"},
        ErrorCase{"loop { fn f() { break } }", "<unknown>:0:0: Compilation error: break can only appear inside a loop"}));

// Trees the parser never builds still fail cleanly, with the documented texts.
TEST(CompileErrorsOfBuiltTrees, ReportTheirMessages) {
    // The file name differs from the `main.qv` given to the compiler, so a report shows whether
    // its position came from the node or from a fallback.
    Span at{SourceName("built.qv"), 4, 2};
    auto expr_stmt = [](Expr e) { return make_stmt(StmtKind::Expr, ExprStmt{std::move(e)}); };
    auto empty_expr = [&] { return make_expr(ExprKind::Empty, at, EmptyExpr{}); };
    struct Case {
        Stmt stmt;
        const char* report;
    };
    std::vector<Case> cases;
    // With no boundary there is no expression to take a span from, so the report falls back to the
    // program's file at 1:1.
    cases.push_back({make_stmt(StmtKind::ForRange, ForRangeStmt{}),
                     "main.qv:1:1: Compilation error: for interval requires at least one boundary"});
    cases.push_back({expr_stmt(make_expr(ExprKind::Destructure, at, DestructureExpr{{"a"}})),
                     "built.qv:4:2: Compilation error: Destructuring bindings can only appear on the left side of an "
                     "assignment"});
    cases.push_back({expr_stmt(make_expr(ExprKind::Property, at, PropertyExpr{})),
                     "built.qv:4:2: Compilation error: The current bytecode compiler does not support the `property` "
                     "expression"});
    // The span has a line and column but an empty file name; the report keeps 2:3 and fills in
    // `main.qv`.
    cases.push_back({expr_stmt(make_expr(ExprKind::Variable, Span{SourceName(""), 2, 3}, VariableExpr{""})),
                     "main.qv:2:3: Compilation error: Identifier cannot be empty"});
    {
        ClassStmt cls;
        cls.name = "K";
        // The loop has no expression and so no position to offer, which gives `<unknown>:0:0`. The
        // print member in the next case holds an expression with a span and is reported at 4:2.
        ClassMember loop_member{"m", false, make_stmt(StmtKind::Loop, LoopStmt{})};
        cls.members.push_back(std::move(loop_member));
        cases.push_back({make_stmt(StmtKind::Class, std::move(cls)),
                         "<unknown>:0:0: Compilation error: The current bytecode compiler does not support the `loop` "
                         "statement"});
    }
    {
        ClassStmt cls;
        cls.name = "K";
        ClassMember print_member{"m", false, make_stmt(StmtKind::Print, PrintStmt{empty_expr()})};
        cls.members.push_back(std::move(print_member));
        cases.push_back({make_stmt(StmtKind::Class, std::move(cls)),
                         "built.qv:4:2: Compilation error: The current bytecode compiler does not support the `print` "
                         "statement"});
    }
    for (Case& c : cases) {
        // One program per case, since compilation stops at the first error.
        Program program;
        program.push_back(std::move(c.stmt));
        auto result = compile_program(Compiler::for_path_str("main.qv", "."), program);
        ASSERT_FALSE(result.ok()) << c.report;
        EXPECT_EQ(format_compile_error(result.error()), c.report);
    }
}

// ---- disassembly goldens ----

// Every tests/fixtures/compiler/<name>.qv compiles to the listing in <name>.dis
// (files named eval_* as eval programs). QV_UPDATE_GOLDENS=1 rewrites them.
TEST(CompilerGoldens, ListingsMatch) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(QV_TEST_FIXTURES) / "compiler";
    // Only the variable's presence counts, so setting it to 0 or to an empty text also rewrites
    // the listings.
    bool update = std::getenv("QV_UPDATE_GOLDENS") != nullptr;
    int checked = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".qv") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string name = entry.path().filename().string();
        // The search may only match at index 0, which makes it a prefix test.
        bool eval = name.rfind("eval_", 0) == 0;
        // The compiler gets the bare file name, so the chunk's source path does not depend on
        // where the fixtures lie.
        auto chunk = compile(text.str(), eval, name);
        ASSERT_TRUE(chunk.ok()) << format_compile_error(chunk.error());
        std::string listing = disassemble(*chunk.value());
        auto released = compile_releasing(text.str(), eval, name);
        ASSERT_TRUE(released.ok()) << format_compile_error(released.error());
        // Both routes must give the same listing, so one golden serves for the two.
        EXPECT_EQ(disassemble(*released.value()), listing) << name << " (trees released while compiling)";
        fs::path golden = fs::path(entry.path()).replace_extension(".dis");
        // In this mode the new listing is not compared with the stored one, so a run that rewrites
        // the files says nothing about whether they had changed.
        if (update) {
            std::ofstream(golden, std::ios::binary) << listing;
        } else {
            std::ifstream expected_in(golden, std::ios::binary);
            // A fixture without its listing ends the test here, leaving later fixtures unchecked.
            ASSERT_TRUE(expected_in) << "missing " << golden;
            std::stringstream expected;
            expected << expected_in.rdbuf();
            EXPECT_EQ(listing, expected.str()) << name;
        }
        ++checked;
    }
    // Guards against a wrong or emptied directory, where the loop would check nothing and pass.
    EXPECT_GE(checked, 5);
}

// ---- shapes the goldens do not pin down ----

TEST(CompilerShapes, EmptyProgramsAndEvalValue) {
    EXPECT_EQ(ops(*compile_ok(";;\n\n;")), "End");
    Ref<Chunk> eval = compile_ok("", true);
    // An eval program has to return something, so an empty one loads the Empty constant into its
    // single register and returns it.
    EXPECT_EQ(ops(*eval), "LoadConst ReturnValue End");
    EXPECT_TRUE(eval->constants.at(0).is_empty());
    EXPECT_EQ(eval->register_count, 1u);
    // A trailing loop gives Empty; a trailing throw still throws first.
    EXPECT_EQ(ops(*compile_ok("for 1 {}", true)),
              "LoadConst ForCountStart IterNext Jump LoadConst ReturnValue End");
    // The load and return after the throw are still emitted, although control does not reach them.
    EXPECT_EQ(ops(*compile_ok("throw 1", true)), "LoadConst Throw LoadConst ReturnValue End");
}

TEST(CompilerShapes, RegistersAreNeverReused) {
    Ref<Chunk> chunk = compile_ok("a = 1\nb = a + 2\nprint [b, a * 3]");
    std::set<std::uint32_t> written;
    for (const Instruction& i : chunk->code) {
        // In these instructions `a` is the register written. Others are passed over, so a new
        // opcode that writes a register in this program has to be added here.
        if (i.op == Opcode::LoadConst || i.op == Opcode::LoadName || i.op == Opcode::Binary ||
            i.op == Opcode::MakeArray) {
            EXPECT_TRUE(written.insert(i.a).second) << "r" << i.a << " written twice";
        }
    }
    EXPECT_EQ(chunk->register_count, written.size());
    // As many distinct registers as the count, with the highest one below it, can only be 0 up to
    // count - 1 without a gap: for a count of 4, registers 0 to 3.
    EXPECT_EQ(*written.rbegin() + 1, chunk->register_count);
}

TEST(CompilerShapes, CompilerPaths) {
    struct Case {
        const char* name;
        // The directory given to the compiler; when it is empty the directory of `name` is used,
        // or `.` when the name has none.
        const char* dir;
        const char* source_file;
        const char* source_dir;
    };
    // The first case shows the directory being normalized: in `app/./lib/../` the `.` goes and
    // `lib/..` cancels out, leaving `app` without the final slash.
    const Case cases[] = {
        {"app/main.qv", "app/./lib/../", "app/main.qv", "app"},
        {"app/main.qv", "", "app/main.qv", "app"},
        {"main.qv", "", "main.qv", "."},
        {"/srv/site/index.qv", "/srv/site", "/srv/site/index.qv", "/srv/site"},
        // On this platform a backslash is an ordinary file-name character.
        {"odd\\name.qv", "", "odd\\name.qv", "."},
    };
    for (const Case& c : cases) {
        Compiler compiler = Compiler::for_path_str(c.name, c.dir);
        // The function is there for its own chunk, which must carry the same file and directory as
        // the outer one.
        Program program = parse("fn f() { 1 }");
        auto chunk = compile_program(std::move(compiler), program);
        ASSERT_TRUE(chunk.ok());
        EXPECT_EQ(chunk.value()->source_file, c.source_file) << c.name;
        EXPECT_EQ(chunk.value()->source_dir, c.source_dir) << c.name << " in " << c.dir;
        const Chunk& inner = *chunk.value()->functions.at(0).chunk;
        EXPECT_EQ(inner.source_file, c.source_file);
        EXPECT_EQ(inner.source_dir, c.source_dir);
    }
}

TEST(CompilerShapes, ErrorsTakeTheFileOfTheirSpan) {
    auto result = compile("x = 1\nbreak", false, "lib/util.qv");
    ASSERT_FALSE(result.ok());
    // The error has no span to take a file from, and the path given to the compiler is not put in
    // its place.
    EXPECT_EQ(result.error().file, "<unknown>");
    result = compile("\n  let Bad = 1", false, "lib/util.qv");
    ASSERT_FALSE(result.ok());
    // Two spaces of indent put the value `1` at column 13, the position reported.
    EXPECT_EQ(format_compile_error(result.error()),
              "lib/util.qv:2:13: Compilation error: let variable `Bad` cannot start with an uppercase letter; names "
              "matching [A-Z][A-Za-z0-9_]* will be treated as constants");
}

// ---- regular-expression literals ----

struct RegexCase {
    const char* literal;
    // The text between the slashes as written, with its escapes kept: `/a\/b/` is stored as `a\/b`
    // yet matches `a/b`.
    const char* pattern;
    const char* flags;
    const char* subject;
    // Whether a search anywhere in the subject succeeds; patterns meant to cover the whole subject
    // carry `^` and `$`.
    bool matches;
};

class RegexLiterals : public ::testing::TestWithParam<RegexCase> {};

TEST_P(RegexLiterals, CompileOnceWithTheirFlags) {
    const RegexCase& c = GetParam();
    Ref<Chunk> chunk = compile_ok(std::string("r = ") + c.literal);
    // The literal becomes one constant, so the regex is built while compiling and not on each
    // evaluation.
    ASSERT_EQ(chunk->constants.size(), 1u);
    const Value& v = chunk->constants[0];
    ASSERT_TRUE(v.is(ValueKind::Regex));
    const RegexObject& re = v.as_regex();
    // These are the user's pattern and flags, not the rewritten text the engine was given.
    EXPECT_EQ(re.pattern->view(), c.pattern);
    EXPECT_EQ(re.flags->view(), c.flags);
    ASSERT_TRUE(re.compiled && re.compiled->ok());
    EXPECT_EQ(re2::RE2::PartialMatch(c.subject, *re.compiled), c.matches) << c.literal << " on " << c.subject;
}

// The flags `i`, `m` and `s` are tried with and without on the same subject: `/a.b/s` matches
// across a line break and `/a.b/` does not. The byte escapes in the subjects are UTF-8 for
// characters outside ASCII, on which `\d`, `\w`, `\s` and their negations must work too.
INSTANTIATE_TEST_SUITE_P(
    Table, RegexLiterals,
    ::testing::Values(RegexCase{"/a/i", "a", "i", "A", true}, RegexCase{"/a/", "a", "", "A", false},
                      RegexCase{"/^b$/m", "^b$", "m", "a\nb", true}, RegexCase{"/^b$/", "^b$", "", "a\nb", false},
                      RegexCase{"/a.b/s", "a.b", "s", "a\nb", true}, RegexCase{"/a.b/", "a.b", "", "a\nb", false},
                      RegexCase{"/x/gmi", "x", "gmi", "X", true}, RegexCase{"/a\\/b/", "a\\/b", "", "a/b", true},
                      RegexCase{"/^\\d+$/", "^\\d+$", "", "\xd9\xa3\xd9\xa4", true},
                      RegexCase{"/^\\w+$/", "^\\w+$", "", "caf\xc3\xa9", true},
                      RegexCase{"/^\\s$/", "^\\s$", "", "\xc2\xa0", true},
                      RegexCase{"/^\\S+$/", "^\\S+$", "", "a\xc2\xa0", false},
                      RegexCase{"/^[\\w-]+$/", "^[\\w-]+$", "", "\xc3\xa9-x", true},
                      // Negated classes inside brackets keep their Unicode meaning.
                      RegexCase{"/[\\W]/", "[\\W]", "", "\xc3\xa9", false},
                      RegexCase{"/^[^\\W]$/", "^[^\\W]$", "", "\xc3\xa9", true},
                      RegexCase{"/^[\\S]$/", "^[\\S]$", "", "\xc2\xa0", false},
                      RegexCase{"/^[a\\S]+$/", "^[a\\S]+$", "", "a\xc3\xa9", true},
                      RegexCase{"/^[\\d\\W]+$/", "^[\\d\\W]+$", "", "1 \xd9\xa3!", true},
                      RegexCase{"/[\\d\\W]/", "[\\d\\W]", "", "\xc3\xa9", false},
                      RegexCase{"/(?<year>\\d{4})/", "(?<year>\\d{4})", "", "in 2024", true}));

TEST(RegexEngine, NamedGroupsKeepTheirNames) {
    auto re = compile_regex("(?<year>\\d{4})-(?<month>\\d\\d)", "");
    ASSERT_TRUE(re.ok()) << re.error();
    // Groups are numbered from 1 by their opening parentheses, so the year is 1 and the month 2.
    const auto& names = re.value()->NamedCapturingGroups();
    EXPECT_EQ(names.at("year"), 1);
    EXPECT_EQ(names.at("month"), 2);
}

TEST(RegexEngine, RewriteLeavesQuotedAndEscapedTextAlone) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The engine's own `\d`, `\w` and `\s` know only ASCII, so Unicode classes replace them. A
    // negated class cannot be spelled out as members inside brackets, so `[a\S]` splits into the
    // alternatives `[a]` and a negated bracket; the group around them lets a following `+` apply
    // to both. `[^\S]` is a double negation and becomes the plain class.
    const Case cases[] = {
        {"\\\\d", "\\\\d"},            // an escaped backslash, then a plain d
        {"\\Q\\d\\E\\d", "\\Q\\d\\E\\p{Nd}"},
        {"[\\d]", "[\\p{Nd}]"},
        {"[]\\w]", "[]\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"},
        {"[[:alpha:]\\s]", "[[:alpha:]\\t-\\r\\x{85}\\p{Z}]"},
        {"(?<=x)", "(?<=x)"},
        {"\\D", "\\P{Nd}"},
        {"[\\W]", "(?:[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}])"},
        {"[a\\S]", "(?:[a]|[^\\t-\\r\\x{85}\\p{Z}])"},
        {"[^\\S]", "[\\t-\\r\\x{85}\\p{Z}]"},
        {"[^a\\W]", "[^a\\W]"},  // no class intersection in the engine: ASCII \\W here
        {"[\\Q]\\W\\E]", "[\\Q]\\W\\E]"},
        {"[a", "[a"},
    };
    // Only the text is compared; an unclosed `[a` passes through unchanged, leaving the error to
    // the engine.
    for (const Case& c : cases) EXPECT_EQ(regex_pattern_for_engine(c.in), c.out) << c.in;
}

TEST(RegexEngine, ErrorsQuoteThePatternAsWritten) {
    // The engine is given `\p{Nd}(` for `\d(`, so its message has to be turned back to the user's
    // spelling. When both spellings occur, as in `[\d\p{Nd}\W`, each must come back as it was
    // typed, so replacing every `\p{Nd}` would be wrong.
    const std::pair<const char*, const char*> cases[] = {
        {"\\d(", "missing ): \\d("},
        {"(\\w", "missing ): (\\w"},
        {"[\\W", "missing ]: [\\W"},
        // What the user spelled out is quoted as spelled, not as the rewrite's shorthand.
        {"a\\p{Nd}(", "missing ): a\\p{Nd}("},
        {"[\\d\\p{Nd}\\W", "missing ]: [\\d\\p{Nd}\\W"},
        {"\\p{Nd}\\d\\p{Foo}", "invalid character class range: \\p{Foo}"},
        {"[\\w\\p{Foo}]", "invalid character class range: \\p{Foo}"},
        {"[a][\\s", "missing ]: [\\s"},
        {"\\w**", "bad repetition operator: **"},
    };
    for (const auto& [pattern, message] : cases) {
        auto re = compile_regex(pattern, "");
        ASSERT_FALSE(re.ok()) << pattern;
        EXPECT_EQ(re.error(), message) << pattern;
    }
}

TEST(RegexEngine, SingleByteEscapeIsRefused) {
    // The text is the same for each pattern and quotes the escape, not what surrounds it. Matching
    // single bytes could cut a multi-byte character in half.
    const std::string refusal =
        "the single-byte escape cannot be used, since texts are always whole UTF-8 characters: \\C";
    for (const char* pattern : {"\\C", "a\\C+b", "(?s)x\\C"}) {
        auto re = compile_regex(pattern, "");
        ASSERT_FALSE(re.ok()) << pattern;
        EXPECT_EQ(re.error(), refusal) << pattern;
    }
    // An escaped backslash before C and a quoted \C are plain text.
    for (const char* pattern : {"\\\\C", "\\Q\\C\\E"}) EXPECT_TRUE(compile_regex(pattern, "").ok()) << pattern;
}

TEST(RegexEngine, PosixClassSearchesDoNotRescanThePattern) {
    // Many classes that each open "[:" without a closing ":]": the "[" is
    // escaped, so that the engine does not search for one from each either.
    std::string pattern, engine;
    // Each class adds five characters, so the pattern has 100000. Looking to its end from each of
    // the 20000 openings for a `:]` that is not there would make the work grow with the square of
    // the length.
    for (int i = 0; i < 20000; ++i) pattern += "[[:a]", engine += "[\\[:a]";
    EXPECT_EQ(regex_pattern_for_engine(pattern), engine);
    // Here a `:]` does follow later, so the first `[:` is not escaped and only `\d` is rewritten.
    EXPECT_EQ(regex_pattern_for_engine("[[:a][[:alpha:]\\d]"), "[[:a][[:alpha:]\\p{Nd}]");
    // The escaping combines with the other rewrites: in `[[:a\W]` the members `[`, `:` and `a`
    // form one alternative and the negated class the other, while `[[:digit:]]` is a closed class
    // and stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"[[:a", "[\\[:a"},  // unclosed
        {"[^[:a\\W]", "[^\\[:a\\W]"},
        {"[[:a\\W]", "(?:[\\[:a]|[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}])"},
        {"[[:digit:]]", "[[:digit:]]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(regex_pattern_for_engine(in), out) << in;
}

TEST(RegexEngine, OpenBracketsWithoutPosixClassStayLiteral) {
    // The class holds `[`, `:` and `a`, so it covers the subject `[:a[` but not `b`.
    auto re = compile_regex("^[[:a]+$", "");
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_TRUE(re2::RE2::FullMatch("[:a[", *re.value()));
    EXPECT_FALSE(re2::RE2::FullMatch("b", *re.value()));
    // An unclosed class is still quoted as written.
    auto unclosed = compile_regex("x[[:a\\d", "");
    ASSERT_FALSE(unclosed.ok());
    // The quote starts at the open bracket, so `x` is left out, and it shows neither the added
    // backslash nor the class put in for `\d`.
    EXPECT_EQ(unclosed.error(), "missing ]: [[:a\\d");
}

}  // namespace
}  // namespace qv
