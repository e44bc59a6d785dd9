/*
 * Feeds short QV sources through tokenize and parse_program and compares the outcome with text
 * written out by hand. Two parameterised suites carry the bulk: one compares the printed tree, the
 * other the message, line and column of a syntax error. Since trees are compared as text, a change
 * in the test printer breaks these tables just as a change in the grammar does. The plain tests
 * after them cover what a printed tree cannot show: the formatted error report, the nesting limit,
 * the token a node is located at, and the independence of a cloned tree.
 */
#include "lang/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "ast_printer.h"
#include "lang/lexer.h"

namespace qv {
namespace {

// The text is tokenized first and the Parser then gets both the text and its tokens. The name is
// what errors and spans report as their file, so the default has to stay the "t.qv" that the tests
// below expect.
Result<Program, SyntaxError> parse(std::string_view source, std::string_view name = "t.qv") {
    Parser parser = Parser::new_str(name, source, tokenize(source));
    return parse_program(parser);
}

// The printed tree, or "error: <message> @line:column".
std::string outcome(std::string_view source) {
    // Errors come back through the same string as trees, so a tree table can also hold a source
    // that must be refused. The Statements table uses this for an import list that lacks its
    // comma.
    auto result = parse(source);
    if (!result) {
        const auto& e = result.error();
        return "error: " + e.message + " @" + std::to_string(e.line) + ":" + std::to_string(e.column);
    }
    return test::print_program(result.value());
}

// The tree is compared character by character, spaces included. Top-level statements are joined by
// "; ", and a program without statements is the empty string.
struct TreeCase {
    const char* source;
    const char* tree;
};

class ParserTrees : public ::testing::TestWithParam<TreeCase> {};

// One body serves all the tree tables below. The source is added to the failure text because gtest
// names a table entry by its index, which says little about the case that broke.
TEST_P(ParserTrees, BuildsTheTree) {
    EXPECT_EQ(outcome(GetParam().source), GetParam().tree) << "source: " << GetParam().source;
}

// Pins the binding order. Unary minus has no node of its own: it is a subtraction from 0, and its
// operand reaches over arithmetic, so "-1 + 2" is 0 - (1 + 2), or -3, and not 1. "!a == b" negates
// the comparison for the same reason, while "&" and "&&" end a unary operand. A conditional
// becomes an if statement wrapped in an expression, and its else part may be left out. A line that
// begins with an operator continues the expression before it.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ParserTrees,
    ::testing::Values(
        TreeCase{"1 + 2 * 3", "(+ 1 (* 2 3))"}, TreeCase{"2 ** 3 ** 2", "(** 2 (** 3 2))"},
        TreeCase{"a - b - c", "(- (- a b) c)"}, TreeCase{"a ?? b || c", "(?? a (|| b c))"},
        TreeCase{"x = true && null ?? empty", "(= x (?? (&& true null) empty))"},
        TreeCase{"x = a << 1 < b == c & d ^ e | f", "(= x (| (^ (& (== (< (<< a 1) b) c) d) e) f))"},
        // Unary operands take everything from comparison upwards.
        TreeCase{"-1 + 2", "(- 0 (+ 1 2))"}, TreeCase{"-2 ** 2", "(- 0 (** 2 2))"},
        TreeCase{"-a.b", "(- 0 (. a \"b\"))"}, TreeCase{"!a && b", "(&& (! a) b)"},
        TreeCase{"!a == b", "(! (== a b))"}, TreeCase{"x = ~a & b", "(= x (& (~ a) b))"},
        TreeCase{"x++ + ++y", "(+ (post++ x) (++ y))"}, TreeCase{"--a.b", "(-- (. a \"b\"))"},
        // Assignment and the conditional bind loosest, to the right.
        TreeCase{"a = b = 1", "(= a (= b 1))"}, TreeCase{"a + b = 1", "(= (+ a b) 1)"},
        TreeCase{"x <<= 2 >> 1", "(<<= x (>> 2 1))"},
        TreeCase{"x += 1; x -= 1; x *= 1; x /= 1; x %= 1; x >>= 1; x &= 1; x ^= 1; x |= 1",
                 "(+= x 1); (-= x 1); (*= x 1); (/= x 1); (%= x 1); (>>= x 1); (&= x 1); (^= x 1); (|= x 1)"},
        TreeCase{"c ? 1 : 2", "(stmt {(if c {1} else {2})})"}, TreeCase{"c ? 1", "(stmt {(if c {1})})"},
        TreeCase{"a ? b : c ? d : e", "(stmt {(if a {b} else {(stmt {(if c {d} else {e})})})})"},
        TreeCase{"x = a\n- b", "(= x (- a b))"}));

// What a parenthesised group means is settled by the token after it. Before "->" it is a parameter
// list, where "b = 1" is a default; before "=" it is a destructuring target, even with one name.
// Otherwise one item stands for itself, and none or several make a list. So "(a = 1)" is an
// assignment on its own but would be a parameter with a default in front of an arrow.
INSTANTIATE_TEST_SUITE_P(
    ArrowsAndParentheses, ParserTrees,
    ::testing::Values(
        TreeCase{"f = x -> x * 2", "(= f (fn (x) {(* x 2)}))"},
        TreeCase{"f = (a, b = 1) -> a + b", "(= f (fn (a b=1) {(+ a b)}))"},
        TreeCase{"f = () -> { return 1 }", "(= f (fn () {(return 1)}))"},
        TreeCase{"g(x -> x, 2)", "(call g (fn (x) {x}) 2)"},
        TreeCase{"(a b) -> a", "(fn (a b) {a})"},
        TreeCase{"x = (a = 1)", "(= x (= a 1))"},
        TreeCase{"x = ((a, b) -> a)(1, 2)", "(= x (call (fn (a b) {a}) 1 2))"},
        TreeCase{"x = (a = (b = (c = 1)))", "(= x (= a (= b (= c 1))))"},
        TreeCase{"(a, b) = pair", "(= (destructure a b) pair)"}, TreeCase{"(a) = 1", "(= (destructure a) 1)"},
        TreeCase{"x = (1, 2)", "(= x (list 1 2))"}, TreeCase{"x = ()", "(= x (list))"},
        TreeCase{"x = (1)(2)", "(= x (call 1 2))"}));

// White space decides some of these. A call's "(" may follow a space but not a line break, an
// index "[" must touch its base, and "." may come after any number of line breaks. Names and
// indexes collect in one flat path until a call ends it: "a.b(1).c" is a path on top of a call on
// top of a path. Keywords are accepted as property names.
INSTANTIATE_TEST_SUITE_P(
    PostfixAndLines, ParserTrees,
    ::testing::Values(
        TreeCase{"f (1)", "(call f 1)"}, TreeCase{"f\n(1)", "(declare f); 1"},
        TreeCase{"fn g() { obj\n.name()\n}", "(fn g () {(call (. obj \"name\"))})"},
        TreeCase{"x = obj\n  .a\n\n.b()", "(= x (call (. obj \"a\" \"b\")))"},
        TreeCase{"fn g() { f\n(1) }", "(fn g () {f; 1})"},
        TreeCase{"a[0]", "(. a 0)"}, TreeCase{"a [0]", "a; [0]"},
        TreeCase{"a.b[0].c", "(. a \"b\" 0 \"c\")"}, TreeCase{"a.b(1).c", "(. (call (. a \"b\") 1) \"c\")"},
        TreeCase{"f(a)(b)", "(call (call f a) b)"}, TreeCase{"a.if.new", "(. a \"if\" \"new\")"},
        TreeCase{"Point::new(1, 2)", "(new Point new 1 2)"}, TreeCase{"m.P::make()", "(new (. m \"P\") make)"},
        TreeCase{"x = a ? b:c", "(= x (stmt {(if a {b} else {c})}))"},
        TreeCase{"x = {a: 1}.a", "(= x (. (object (\"a\" 1)) \"a\"))"}));

// Object keys keep their spelling, so 1_0 stays "1_0" as a key although 1_000 reads as 1000 as a
// value, and a repeated key is kept twice. A function given as a property value takes the key as
// its name. The long literal exceeds the range of a double and reads as infinity, whereas an
// integer out of range is an error. An unclosed string is no error either: its text keeps the
// opening quote. An unknown escape such as \q keeps its backslash.
INSTANTIATE_TEST_SUITE_P(
    Literals, ParserTrees,
    ::testing::Values(
        TreeCase{"[1 2 3]", "[1 2 3]"}, TreeCase{"[1, 2, 3,]", "[1 2 3]"}, TreeCase{"[1;2;3]", "[1 2 3]"},
        TreeCase{"[\n1\n,\n2\n]", "[1 2]"}, TreeCase{"x = []", "(= x [])"},
        TreeCase{"{a: 1, \"b c\": 2, 3: 4}", "(object (\"a\" 1) (\"b c\" 2) (\"3\" 4))"},
        TreeCase{"x = {1_0: 1, 2.5: 2, a: 1, a: 2}", "(= x (object (\"1_0\" 1) (\"2.5\" 2) (\"a\" 1) (\"a\" 2)))"},
        TreeCase{"{f(x) { return x }}", "(object (\"f\" (fn f (x) {(return x)})))"},
        TreeCase{"x = {g: fn(a) { a }, h: 1}", "(= x (object (\"g\" (fn g (a) {a})) (\"h\" 1)))"},
        TreeCase{"match x { 1 => \"a\", _ => { print 2 } }", "(match x (1 => \"a\") (_ => (stmt {(print 2)})))"},
        TreeCase{"match x { _ + 1 => 0 }", "(match x ((+ _ 1) => 0))"},
        TreeCase{"x = match y {\n 1 => 2\n 3 => 4\n}.z", "(= x (. (match y (1 => 2) (3 => 4)) \"z\"))"},
        TreeCase{"9223372036854775807", "9223372036854775807"}, TreeCase{"x = 1_000", "(= x 1000)"},
        TreeCase{"x = 1.5 + .5", "(= x (+ (float 1.5) (float 0.5)))"},
        TreeCase{"x = 1" "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                 "000000000000000000000.0",
                 "(= x (float inf))"},
        TreeCase{"x = \"open", "(= x \"\"open\")"}, TreeCase{"x = 'a\\nb' + \"x\\qy\"", "(= x (+ \"a\\nb\" \"x\\qy\"))"},
        TreeCase{"x = '\\'\\\"\\`\\\\\\r\\t'", "(= x \"'\"`\\\\r\\t\")"}, TreeCase{"x = \"a\\", "(= x \"\"a\\\")"},
        TreeCase{"x = `a\\`b ${c}`", "(= x `a`b ${c}`)"}, TreeCase{"x = `open", "(= x ``open`)"},
        TreeCase{"x = /ab/i", "(= x (regex /ab/i))"}, TreeCase{"x = null ?? false", "(= x (?? null false))"},
        TreeCase{"x = fn(a, b = 2) { a }", "(= x (fn (a b=2) {a}))"},
        TreeCase{"x = if c { 1 } else { 2 }", "(= x (stmt {(if c {1} else {2})}))"},
        TreeCase{"f(return 1)", "(call f (stmt {(return 1)}))"}));

// The same words can give different trees. A lone name is a declaration at top level but a plain
// expression inside a function, while several names in a row are a declaration in both. A line
// break ends such a row and also ends a bare return, so the 1 after "return\n" is a statement of
// its own. In class A the second x replaces the value of the first but keeps its place in the
// order.
INSTANTIATE_TEST_SUITE_P(
    Statements, ParserTrees,
    ::testing::Values(
        TreeCase{"", ""}, TreeCase{"\n;;,\n", ""}, TreeCase{"let a = 1 let b = 2", "(let a 1); (let b 2)"},
        TreeCase{"let a", "(let a empty)"},
        TreeCase{"x", "(declare x)"}, TreeCase{"x;y", "(declare x); (declare y)"},
        TreeCase{"fn f() { x }", "(fn f () {x})"}, TreeCase{"this", "this"},
        TreeCase{"a b c", "(declare a b c)"}, TreeCase{"fn f() { a b }", "(fn f () {(declare a b)})"},
        TreeCase{"a b\nc", "(declare a b); (declare c)"},
        TreeCase{"echo x", "(call echo x)"}, TreeCase{"echo(x)", "(call echo x)"}, TreeCase{"echo", "(declare echo)"},
        TreeCase{"echo -1", "(call echo (- 0 1))"}, TreeCase{"include \"lib.qv\"", "(call include \"lib.qv\")"},
        TreeCase{"include_once 'a' + b", "(call include_once (+ \"a\" b))"},
        TreeCase{"print 1\nprintln 2", "(print 1); (println 2)"},
        TreeCase{"if a { } else if c { }", "(if a {} else {(if c {})})"},
        TreeCase{"if a {1}\nelseif b {2}\n\nelse {3}", "(if a {1} else {(if b {2} else {3})})"},
        TreeCase{"if a {} else if b {} elseif c {} else {}", "(if a {} else {(if b {} else {(if c {} else {})})})"},
        TreeCase{"if a\n{ 1 }\n; else { 2 }", "(if a {1} else {2})"},
        TreeCase{"fn f() { return\n1 }", "(fn f () {(return empty); 1})"},
        TreeCase{"fn f(a, b = 1) { return a; }", "(fn f (a b=1) {(return a)})"},
        TreeCase{"throw", "(throw empty)"}, TreeCase{"throw 'x'", "(throw \"x\")"},
        TreeCase{"try { throw 1 } catch e { print e }", "(try {(throw 1)} catch e {(print e)})"},
        TreeCase{"try {}\n\ncatch e {}", "(try {} catch e {})"},
        TreeCase{"use m", "(use m)"}, TreeCase{"use m {a, b}", "(use m { a b })"}, TreeCase{"use m {}", "(use m { })"},
        TreeCase{"use \"x.qv\" {a b}", "error: use import list missing terminating `}` @1:15"},
        TreeCase{"class A { x; pub y: 1; x: 2 }", "(class A (x 2) (pub y 1))"},
        TreeCase{"class P { pub x: 1; new(a) { } }", "(class P (pub x 1) (new (fn new (a) {})))"},
        TreeCase{"class E {}", "(class E)"},
        TreeCase{"while :outer true { break :outer }", "(while :outer true {(break :outer)})"},
        TreeCase{"loop :l { continue :l; break }", "(loop :l {(continue :l); (break)})"}));

// The header alone picks the node: nothing or just a label is a loop, a lone expression a count,
// ".." a range, "in" a walk over a collection. The brackets print key and value, and a single name
// is the value, hence "[,i]". A range may lack one end but not both. Unlike while and loop, a for
// accepts its "{" on the next line.
INSTANTIATE_TEST_SUITE_P(
    ForForms, ParserTrees,
    ::testing::Values(
        TreeCase{"for i in 1..10 {}", "(for_range [,i] from 1 to 10 {})"},
        TreeCase{"for 1..10 {}", "(for_range [,] from 1 to 10 {})"}, TreeCase{"for 10 {}", "(for_count 10 {})"},
        TreeCase{"for {}", "(loop {})"}, TreeCase{"for :o {}", "(loop :o {})"},
        TreeCase{"for k, v in obj { }", "(for [k,v] obj {})"}, TreeCase{"for k v in obj { }", "(for [k,v] obj {})"},
        TreeCase{"for k\n,\nv\nin obj { }", "(for [k,v] obj {})"},
        TreeCase{"for v in obj { }", "(for [,v] obj {})"},
        TreeCase{"for i in 0..10 step 2 { }", "(for_range [,i] from 0 to 10 step 2 {})"},
        TreeCase{"for x in xs step 2 {}", "(for [,x] xs step 2 {})"},
        TreeCase{"for n step 2 {}", "(for_count n step 2 {})"},
        TreeCase{"for ..5 {}", "(for_range [,] to 5 {})"},
        TreeCase{"for i in 3.. step 2 {}", "(for_range [,i] from 3 step 2 {})"},
        TreeCase{"for i in 3.. {}", "(for_range [,i] from 3 {})"},
        TreeCase{"for (a, b) in pairs {}", "(for_destructure (a b) pairs {})"},
        TreeCase{"for :o x in xs\n{}", "(for :o [,x] xs {})"},
        TreeCase{"for a.b {}", "(for_count (. a \"b\") {})"}));

// Line and column both count from 1. A source that ends too early is reported one column past its
// last character: "fn f() {" has eight characters, so its error is at column 9.
struct ErrorCase {
    const char* source;
    const char* message;
    std::uint64_t line;
    std::uint64_t column;
};

// A separate fixture from ParserTrees because a gtest parameterised class is tied to one parameter
// type.
class ParserErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParserErrors, ReportsMessageAtPosition) {
    const auto& c = GetParam();
    auto result = parse(c.source);
    // Stops the case on an unexpected success, since the checks below read error(). The message
    // operands are evaluated only when the assertion fails, which is when value() holds a program
    // to print.
    ASSERT_FALSE(result) << "source: " << c.source << " parsed as " << test::print_program(result.value());
    EXPECT_EQ(result.error().message, c.message) << "source: " << c.source;
    EXPECT_EQ(result.error().line, c.line) << "source: " << c.source;
    EXPECT_EQ(result.error().column, c.column) << "source: " << c.source;
    EXPECT_EQ(result.error().file, "t.qv");
}

INSTANTIATE_TEST_SUITE_P(
    StatementMessages, ParserErrors,
    ::testing::Values(
        ErrorCase{"}", "Unexpected `}`: the current code block has already ended", 1, 1},
        ErrorCase{"fn f() {", "code block lacks the ending `}`", 1, 9},
        ErrorCase{"use m {1}", "use import list requires identifier", 1, 8},
        ErrorCase{"use m {a\nb}", "use import list missing terminating `}`", 1, 9},
        ErrorCase{"use m {a,", "use import list requires identifier", 1, 10},
        ErrorCase{"let 1", "Variable declaration requires a name", 1, 5},
        ErrorCase{"let", "Variable declaration requires a name", 1, 4},
        ErrorCase{"fn 1", "`fn` must be followed by a function name", 1, 4},
        ErrorCase{"fn f 1", "A function name must be followed by `(`", 1, 6},
        ErrorCase{"fn f()\n{}", "The parameter list must be followed by `{`", 1, 7},
        ErrorCase{"class 1", "`class` must be followed by a class name", 1, 7},
        ErrorCase{"class A\n{}", "A class name must be followed by `{`", 1, 8},
        ErrorCase{"class A {", "class is missing the ending `}`", 1, 10},
        ErrorCase{"class A { 1 }", "Class members require attribute names or method names", 1, 11},
        ErrorCase{"class A { pub }", "Class members require attribute names or method names", 1, 15},
        ErrorCase{"class A { f() x }", "Class method parameters must be followed by `{`", 1, 15},
        ErrorCase{"while a b", "The while condition must be followed by `{`", 1, 9},
        ErrorCase{"loop\n{}", "is required. `{`", 1, 5},
        ErrorCase{"while : {}", "Label is missing a name", 1, 9},
        ErrorCase{"break :", "Loop jump label is missing a name", 1, 8},
        ErrorCase{"for (a) x", "A destructuring variable in `for` must be followed by `in`", 1, 9},
        ErrorCase{"for (a.b) in c {}",
                  "Destructuring assignment currently supports only variable names, without nesting, defaults, or "
                  "renaming",
                  1, 5},
        ErrorCase{"for () in c {}", "Destructuring assignment requires at least one variable name", 1, 5},
        ErrorCase{"for x in xs x", "The for expression must be followed by `{`", 1, 13},
        ErrorCase{"for .. {}", "`..` The interval requires at least one boundary", 1, 8},
        ErrorCase{"for .. step 1 {}", "`..` The interval requires at least one boundary", 1, 8},
        ErrorCase{"for 1..5 step {}", "`step` must be followed by a step expression", 1, 15},
        ErrorCase{"if a b", "The if condition must be followed by `{`", 1, 6},
        ErrorCase{"if a {} elseif b c", "The elseif condition requires `{`", 1, 18},
        ErrorCase{"if a { } elseif b { } else if c { }", "The else branch must begin with `{`", 1, 28},
        ErrorCase{"if a {} else\n{}", "The else branch must begin with `{`", 1, 13},
        ErrorCase{"try x", "`try` must be followed by `{`", 1, 5},
        ErrorCase{"try {} x", "A try block must be followed by `catch`", 1, 8},
        ErrorCase{"try {}", "A try block must be followed by `catch`", 1, 7},
        ErrorCase{"try {} catch {}", "`catch` must be followed by an error variable", 1, 14},
        ErrorCase{"try {} catch e\n{}", "The catch variable must be followed by `{`", 1, 15}));

// The minus is not part of a number, so the digits of the smallest 64-bit integer are already out
// of range; the error points at them, column 6, and quotes them with their underscores. Groups are
// judged once the token after them is known: "(a, 1) -> a" fails at the arrow, column 8, but "(a +
// 1, b) = x" at its opening parenthesis. A syntax error inside the group, as in "(a = ) -> 1", is
// reported where it occurs, before the arrow matters.
INSTANTIATE_TEST_SUITE_P(
    ExpressionMessages, ParserErrors,
    ::testing::Values(
        ErrorCase{"x =", "Expression ended unexpectedly", 1, 4},
        ErrorCase{"x = )", "Expected an expression, found `)`", 1, 5},
        ErrorCase{"x = let", "Expected an expression, found `let`", 1, 5},
        ErrorCase{"x = 9223372036854775808", "Integer `9223372036854775808` out of representable range", 1, 5},
        ErrorCase{"x = -9_223_372_036_854_775_808", "Integer `9_223_372_036_854_775_808` out of representable range",
                  1, 6},
        ErrorCase{"x = [1, 2", "Missing terminator of list `]`", 1, 10},
        ErrorCase{"f(1", "Missing terminator of list `)`", 1, 4},
        ErrorCase{"A::1", "`::` must be followed by a constructor name", 1, 4},
        ErrorCase{"A::b 1", "A constructor name must be followed by `(`", 1, 6},
        ErrorCase{"x = a.;", "`.` must be followed by a property name", 1, 7},
        ErrorCase{"x = a.", "`.` must be followed by a property name", 1, 7},
        ErrorCase{"x = a[1", "`[` is missing the corresponding `]`", 1, 8},
        ErrorCase{"x = a[1 2]", "`[` is missing the corresponding `]`", 1, 9},
        ErrorCase{"fn f(1) {}", "Parameter requires name", 1, 6},
        ErrorCase{"fn f(a", "Parameter list missing terminating `)`", 1, 7},
        ErrorCase{"(a, 1) -> a", "Arrow function parameters can only be variable names", 1, 8},
        ErrorCase{"5 -> 1", "The left side of the arrow function requires parameter names", 1, 3},
        ErrorCase{"(a + 1, b) = x",
                  "Destructuring assignment currently supports only variable names, without nesting, defaults, or "
                  "renaming",
                  1, 1},
        ErrorCase{"() = x", "Destructuring assignment requires at least one variable name", 1, 1},
        ErrorCase{"x = fn {}", "`fn` requires a parameter list beginning with `(`", 1, 8},
        ErrorCase{"x = fn() 1", "The parameter list must be followed by `{`", 1, 10},
        ErrorCase{"x = {a: 1", "Object literal missing terminating `}`", 1, 10},
        ErrorCase{"x = {[1]: 2}", "Object attribute key can only be an identifier, string or number", 1, 6},
        ErrorCase{"x = {a 1}", "Object attribute requires `:` or `(`", 1, 6},
        ErrorCase{"{ x }", "Object attribute requires `:` or `(`", 1, 3},
        ErrorCase{"x = {f() 1}", "Object method parameters must be followed by `{`", 1, 10},
        ErrorCase{"match x 1", "match requires `{` after the expression", 1, 9},
        ErrorCase{"match x {", "match lacks the ending `}`", 1, 10},
        ErrorCase{"match x { 1 => 2 3 => 4", "match lacks the ending `}`", 1, 24},
        ErrorCase{"match x { 1 2 }", "match branch requires `=>`", 1, 13},
        ErrorCase{"x = (a = ) -> 1", "Expected an expression, found `)`", 1, 10}));

// A report has three parts: the place and message, the source line without its line ending, and a
// caret under the column. The caret is preceded by column minus one spaces, so column 5 gives
// four.
TEST(ParserReports, FormatLocatesTheLine) {
    struct Case {
        const char* source;
        const char* report;
    };
    // The second source holds a two-byte UTF-8 letter, which shows that columns count characters:
    // two spaces, the letter and x make four, so the end is column 5, where counting bytes would
    // give 6. A source that ends in a line break has an empty last line, reported as column 1 with
    // nothing above the caret.
    const Case cases[] = {
        {"x = 1\nlet 1 = 2\n", "t.qv:2:5: Syntax error: Variable declaration requires a name\nlet 1 = 2\n    ^"},
        // At the end of input: the last line, one column past its last character.
        {"fn f() {\r\n  \xc3\xa9x", "t.qv:2:5: Syntax error: code block lacks the ending `}`\n  \xc3\xa9x\n    ^"},
        {"fn f() {\n", "t.qv:2:1: Syntax error: code block lacks the ending `}`\n\n^"},
        {"a = 1\r\n}\r\n", "t.qv:2:1: Syntax error: Unexpected `}`: the current code block has already ended\n}\n^"},
    };
    for (const auto& c : cases) {
        auto result = parse(c.source);
        ASSERT_FALSE(result) << c.source;
        EXPECT_EQ(format_syntax_error(result.error()), c.report) << c.source;
    }
}

// Deep nesting ends in an error, never in a stack overflow.
TEST(ParserNesting, DeepSourceIsRefused) {
    // The pieces are joined into real strings because the parser needs the whole source at once; a
    // count of 0 or less gives an empty string.
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Compared in full, so the limit of 256 is fixed here as well; changing it in the parser means
    // changing this text and the column checked at the end of the test.
    const std::string too_deep = "nesting is too deep (more than 256 levels)";
    // Each source nests by another route: groups, lists, prefix operators, blocks, objects,
    // right-associative operators, calls, function bodies. Several are never closed, so the limit
    // has to be noticed on the way down, before the missing terminator is. Repeated calls count
    // too, since each call node holds the one before it as its callee.
    const std::string deep_cases[] = {
        "x = " + repeat("(", 20000) + "1" + repeat(")", 20000),
        "x = " + repeat("[", 20000),
        "x = " + repeat("- ", 20000) + "1",
        "x = " + repeat("!", 20000) + "1",
        "x = " + repeat("++", 20000) + "a",
        repeat("if a {", 20000),
        "x = " + repeat("{a: ", 20000),
        "x = 1" + repeat(" ** 1", 20000),
        "x = a" + repeat("()", 20000),
        "x = " + repeat("a = ", 20000) + "1",
        repeat("return ", 20000),
        "x = " + repeat("(a = ", 5000),
        "x = " + repeat("fn() { x = ", 20000),
        // Chains inside real nesting are counted by that nesting.
        "x = " + repeat("(1 + 1 + ", 300) + "1" + repeat(")", 300),
        repeat("if a {} elseif b { ", 300),
        "x = 1" + repeat(" + (1", 300) + repeat(")", 300),
    };
    // Sources run to many thousands of characters, so failure texts show just the first 40, enough
    // to tell the patterns apart.
    for (const auto& source : deep_cases) {
        auto result = parse(source);
        ASSERT_FALSE(result) << source.substr(0, 40);
        EXPECT_EQ(result.error().message, too_deep) << source.substr(0, 40);
    }
    // The limit counts nesting levels: a moderately deep source parses.
    EXPECT_TRUE(parse("x = " + repeat("(", 200) + "1" + repeat(")", 200)));
    // A left-associative chain of 200 operators also makes a deep tree, but its links do not count
    // as levels; the longer chains below go far past 256 to prove it.
    EXPECT_TRUE(parse("x = 1" + repeat(" + 1", 200)));
    EXPECT_TRUE(parse("x = a" + repeat(".b", 20000)));  // a member path is one flat node
    // A flat chain is one level however long: left-associative operators,
    // elseif and else-if links, and chains of chains.
    for (const std::string& chain : {"x = 1" + repeat(" + 1", 20000), "x = a" + repeat(" && b || c ?? d - e", 5000),
                                     "if a {}" + repeat(" elseif b {}", 20000) + " else {}",
                                     "if a {}" + repeat(" else if b {}", 20000),
                                     "x = " + repeat("(1" + repeat(" + 1", 200) + ") + ", 100) + "1"})
        EXPECT_TRUE(parse(chain)) << chain.substr(0, 40);
    // The error points at the token that goes one level too deep.
    auto result = parse("x = " + repeat("(", 300) + "1" + repeat(")", 300));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().line, 1u);
    // "x = " takes four columns, so column 260 holds the 256th parenthesis. If this number moves,
    // the parser has started to count levels differently, even if the message is unchanged.
    EXPECT_EQ(result.error().column, 260u);
}

// Positions: every expression is located at the token the tree rules name.
TEST(ParserSpans, NodesSitAtTheirTokens) {
    // The layout of this source is part of the test: each position checked below is counted in it,
    // so adding a space or a line shifts the expected numbers.
    auto result = parse("fn g() {\n  x = a + f(1).b\n  y = Point::new()\n  z = c ? 1 : 2\n  h = k -> k\n"
                        "  m = (k) -> k\n  o = {q() {}}\n  w = match v { _ => 1 }\n}");
    ASSERT_TRUE(result) << result.error().message;
    // References into the tree are used from here on, so result has to outlive them. The
    // statements are wrapped in a function, and the size check guards the indexes used below.
    const auto& body = result.value()[0].as<FnStmt>().body;
    ASSERT_EQ(body.size(), 7u);
    // Yields the right-hand side of the i-th assignment. It expects an expression statement that
    // holds an assignment, which is true of all seven lines of the body.
    auto assigned = [&](std::size_t i) -> const Expr& {
        return *body[i].as<ExprStmt>().expr.as<AssignExpr>().value;
    };
    auto at = [](const Expr& e) { return std::to_string(e.span.line) + ":" + std::to_string(e.span.column); };

    const Expr& assign = body[0].as<ExprStmt>().expr;
    // Binary nodes, assignments included, sit at their operator: in "  x = a + f(1).b" the "=" is
    // in column 5 and the "+" in column 9.
    EXPECT_EQ(at(assign), "2:5");
    const Expr& sum = assign.as<AssignExpr>().value.operator*();
    EXPECT_EQ(at(sum), "2:9");
    // The right operand is a property whose base is a call. A call sits at its "(", column 12, and
    // the property takes over that position rather than the place of its dot or name.
    const Expr& prop = *sum.as<BinaryExpr>().right;
    EXPECT_EQ(at(prop), "2:12");  // property: at its base, the call's `(`
    EXPECT_EQ(at(prop.as<PropertyExpr>().path[0]), "2:12");
    EXPECT_EQ(at(*sum.as<BinaryExpr>().left), "2:7");
    EXPECT_EQ(sum.as<BinaryExpr>().op.kind, TokenKind::Plus);
    EXPECT_EQ(at(assigned(1)), "3:14");  // new: the constructor name
    EXPECT_EQ(at(assigned(2)), "4:9");   // conditional: the `?`
    EXPECT_EQ(at(assigned(3)), "5:9");   // bare-name arrow: the `->`
    EXPECT_EQ(at(assigned(4)), "6:7");   // parenthesised arrow: the `(`
    EXPECT_EQ(at(assigned(5).as<ObjectExpr>().entries[0].value), "7:8");  // object method: its key
    EXPECT_EQ(at(assigned(6)), "8:7");   // match: the keyword
    EXPECT_EQ(assign.span.file, SourceName("t.qv"));

    // Values that are not written still need a position. The empty value of a bare return sits at
    // the keyword, and that of "let v" at the name, column 5.
    auto stmt_expr = parse("x = if c { 1 }\nreturn\nlet v");
    ASSERT_TRUE(stmt_expr);
    EXPECT_EQ(at(*stmt_expr.value()[0].as<ExprStmt>().expr.as<AssignExpr>().value), "1:5");
    EXPECT_EQ(at(stmt_expr.value()[1].as<ReturnStmt>().value), "2:1");
    EXPECT_EQ(at(stmt_expr.value()[2].as<LetStmt>().value), "3:5");

    auto neg = parse("x = -y");
    ASSERT_TRUE(neg);
    // Negation is built as 0 - y, and the 0 has no token of its own. It shares the position of the
    // minus sign, so an error about either operand still points into the source.
    const Expr& minus = *neg.value()[0].as<ExprStmt>().expr.as<AssignExpr>().value;
    EXPECT_EQ(at(minus), "1:5");
    EXPECT_EQ(at(*minus.as<BinaryExpr>().left), "1:5");
}

TEST(SyntaxTree, CloneIsDeepAndKindsAreNamed) {
    // One function holds a default value, an array, an object, a property path, a call and an
    // arrow, so a clone that shares one of these levels has a chance to show up.
    auto result = parse("fn f(a = [1]) { return {k: a.b(c -> c)} }");
    ASSERT_TRUE(result);
    Stmt copy = stmt_clone(result.value()[0]);
    EXPECT_EQ(test::print_stmt(copy), test::print_stmt(result.value()[0]));
    // Empties parts of the copy at two depths, the default's items and the body. Had the clone
    // shared either, the original printed below would read "[]" or lose its return.
    copy.as<FnStmt>().params[0].default_value->as<ArrayExpr>().items.clear();
    copy.as<FnStmt>().body.clear();
    EXPECT_EQ(test::print_stmt(result.value()[0]), "(fn f (a=[1]) {(return (object (\"k\" (call (. a \"b\") (fn (c) {c})))))})");

    // Clones a bare expression out of the original after the copy was emptied; it still prints its
    // item.
    Expr e = expr_clone(result.value()[0].as<FnStmt>().params[0].default_value.value());
    EXPECT_EQ(test::print_expr(e), "[1]");

    // The names are lower case with underscores between words, whatever the spelling of the
    // enumerator: ForDestructure gives "for_destructure".
    EXPECT_EQ(stmt_kind_name(StmtKind::ForDestructure), "for_destructure");
    EXPECT_EQ(stmt_kind_name(StmtKind::Continue), "continue");
    EXPECT_EQ(expr_kind_name(ExprKind::TemplateString), "template_string");
    EXPECT_EQ(expr_kind_name(ExprKind::BitOrAssign), "bit_or_assign");
    EXPECT_EQ(expr_kind_name(ExprKind::Match), "match");
}

}  // namespace
}  // namespace qv
