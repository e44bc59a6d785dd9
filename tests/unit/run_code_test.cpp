// The translation into runnable code: every chunk of a program that uses each
// kind of compiled instruction translates, in each way of running it, into
// code its verifier accepts, with an origin for every instruction; and the
// verifier refuses code whose operands leave their ranges.
#include <gtest/gtest.h>

#include <functional>

#include "vm/exec/code.h"

#include "compile_support.h"

namespace qv {
namespace {

constexpr std::string_view kProgram = R"(
LIMIT = 3
class Point {
  pub x: 0
  pub y: 0
  pub new(x, y) { this.x = x; this.y = y }
  pub len() { return Math.sqrt(this.x * this.x + this.y * this.y) }
}
fn sum(items, start = 0) {
  let total = start
  for i, v in items { total += v }
  for n in 4 { total = total + n * 2 }
  for r in 1..5 { total -= r }
  return total
}
fn literals(a) {
  let o = {a: a, b: [a, 2]}
  for (x, y) in [[1, 2]] { o.a += x + y }
  for v in 3.. { if v > 4 { break } o.b[0] += v }
  return o
}
fn closures() {
  let n = 0
  let bump = fn() { n = n + 1; return n }
  bump()
  return bump() > 1 ? "two" : "one"
}
fn members(o) {
  let a = o.x
  let b = o["y"]
  for k, v in o { print(k) }
  o.z = a && b || null
  o["w"] = o.z ?? 5
  try { throw {code: 1} } catch e { print(e.code) }
  let m = match a {
    1 => "one"
    _ => "other"
  }
  print(m)
  return -a + ~b
}
let p = Point.new(3, 4)
print(p.len(), sum([1, 2, 3]), closures(), members({x: 1, y: 2}))
let t = 0
while t < LIMIT { t++ }
)";

// Every chunk of the program, its functions' chunks included.
void each_chunk(const Chunk& chunk, const std::function<void(const Chunk&)>& visit) {
    visit(chunk);
    for (const FunctionProto& f : chunk.functions)
        if (f.chunk && f.chunk.get() != &chunk) each_chunk(*f.chunk, visit);
}

TEST(RunCode, EveryChunkTranslatesIntoVerifiedCodeInEachWay) {
    const Ref<Chunk> program = compile_test_source(kProgram);
    ASSERT_TRUE(program);
    int translated = 0;
    each_chunk(*program, [&](const Chunk& chunk) {
        for (exec::NameMode mode : {exec::NameMode::TopLevel, exec::NameMode::Cells, exec::NameMode::Registers,
                                    exec::NameMode::RegistersWithThis, exec::NameMode::CapturedCells}) {
            const auto code = exec::translate(chunk, mode);
            ASSERT_TRUE(code);
            EXPECT_EQ(exec::verify_run_code(*code), "") << exec::run_code_listing(*code);
            ASSERT_EQ(code->origin.size(), code->code.size());
            // Every compiled instruction maps to the runnable code.
            ASSERT_EQ(code->entry.size(), chunk.code.size() + 1);
            for (std::uint32_t e : code->entry) EXPECT_LT(e, code->code.size());
            // Only classes and the kinds that store by name run as they are.
            for (std::size_t at = 0; at < code->code.size(); ++at) {
                if (code->code[at].op != exec::Op::Step) continue;
                const std::uint32_t origin = code->origin[at];
                const Opcode kind = chunk.code[origin].op;
                const bool destructuring_walk =
                    kind == Opcode::IterStart && chunk.code[origin + 1].op == Opcode::IterNextDestructure;
                EXPECT_TRUE(kind == Opcode::MakeClass || kind == Opcode::RenderTemplate || kind == Opcode::Use ||
                            kind == Opcode::Destructure || kind == Opcode::DefineConst ||
                            kind == Opcode::IterNextDestructure || destructuring_walk)
                    << exec::run_code_listing(*code);
            }
            ++translated;
        }
    });
    EXPECT_GE(translated, 5 * 6);
}

TEST(RunCode, TheVerifierRefusesOperandsOutOfRange) {
    const Ref<Chunk> program = compile_test_source("let a = [1]\nlet b = a[0] + 2\nprint(b)\n");
    const auto good = exec::translate(*program, exec::NameMode::TopLevel);
    ASSERT_TRUE(good);
    ASSERT_EQ(exec::verify_run_code(*good), "");
    // One fault at a time, each in a fresh copy of the code.
    const std::vector<std::pair<std::string_view, std::function<void(exec::RunCode&)>>> faults = {
        {"operand a", [](exec::RunCode& c) {
             for (auto& i : c.code)
                 if (exec::op_has_flag(i.op, 'W')) { i.a = static_cast<std::uint16_t>(c.window); return; }
         }},
        {"operand d", [](exec::RunCode& c) {
             for (auto& i : c.code)
                 if (i.op == exec::Op::LoadK) { i.d = static_cast<std::uint32_t>(c.chunk->constants.size()); return; }
         }},
        {"operand d", [](exec::RunCode& c) {
             for (auto& i : c.code)
                 if (i.op == exec::Op::GetGlobal) { i.d = static_cast<std::uint32_t>(c.chunk->names.list.size()); return; }
         }},
        {"origins", [](exec::RunCode& c) { c.origin.pop_back(); }},
        {"End", [](exec::RunCode& c) { c.code.back().op = exec::Op::Print; }},
    };
    for (const auto& [what, corrupt] : faults) {
        auto bad = exec::translate(*program, exec::NameMode::TopLevel);
        corrupt(*bad);
        const std::string fault = exec::verify_run_code(*bad);
        EXPECT_NE(fault.find(what), std::string::npos) << what << ": " << fault;
    }
}

TEST(RunCode, TheListingNamesEachInstructionAndItsOrigin) {
    const Ref<Chunk> program = compile_test_source("let x = 1\nprint(x + 2)\n");
    const auto code = exec::translate(*program, exec::NameMode::TopLevel);
    ASSERT_TRUE(code);
    const std::string listing = exec::run_code_listing(*code);
    for (std::string_view op : {"LoadK", "SetGlobal", "GetGlobal", "End"})
        EXPECT_NE(listing.find(op), std::string::npos) << op << "\n" << listing;
    EXPECT_NE(listing.find("; @"), std::string::npos) << listing;
}

// The temporaries of straight code share registers: a function whose
// calls each take fresh temporaries in the compiled code writes only a few
// registers in its frame, in each way of running it.
TEST(RunCode, TemporariesOfStraightCodeShareRegisters) {
    const Ref<Chunk> program = compile_test_source(R"(
fn f(a, b) {
  let s = g(a - 1, b + 1) + g(a - 2, b + 2) + g(a - 3, b + 3) + g(a - 4, b + 4)
  return s + g(a * 2, b * 3) - g(a / 2, b % 3)
}
)");
    ASSERT_TRUE(program);
    const Chunk& f = *program->functions[0].chunk;
    for (exec::NameMode mode : {exec::NameMode::Cells, exec::NameMode::Registers}) {
        const auto code = exec::translate(f, mode);
        ASSERT_TRUE(code);
        EXPECT_GT(f.register_count, 50u);
        // The calls' results keep registers of their own (and blame tags,
        // for the sum's error), the rest take turns.
        EXPECT_LT(code->written.size() * 2, f.register_count) << exec::run_code_listing(*code);
    }
}

}  // namespace
}  // namespace qv
