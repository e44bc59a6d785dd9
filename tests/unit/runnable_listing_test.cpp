// The table of runnable kinds and the listing made from it.
#include "vm/runnable_listing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "compile_support.h"
#include "lang/disasm.h"

namespace qv {
namespace {

// Checks the table of runnable kinds as plain data, then the listing printed from it. The first
// test splits each row's operand text into items and checks their shape, so a slip in the table
// fails here and not in some listing. The second lists one function twice, lowered and plain, and
// holds the plain text against the disassembler's.
TEST(RunnableKinds, EveryRowNamesFieldsAndCodesTheListingKnows) {
    const std::set<std::string_view> fields = {"a", "b", "c", "d", "x", "flags"};
    const std::string_view codes = "rknqtgmsbh";
    std::set<std::string_view> names;
    for (const RunnableKindInfo& info : kRunnableKindInfo) {
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
        EXPECT_FALSE(info.stands_for.empty()) << info.name;
        EXPECT_FALSE(info.meaning.empty()) << info.name;
        std::string_view ops = info.operands;
        while (!ops.empty()) {
            // The last item has no space after it: find gives npos, which min turns into the
            // length. The advance below is clamped too, as remove_prefix must not pass the end:
            // for a last item of 7 characters, end + 1 is 8 and is cut to 7.
            const std::size_t end = std::min(ops.find(' '), ops.size());
            const std::string_view item = ops.substr(0, end);
            ops.remove_prefix(std::min(end + 1, ops.size()));
            if (item.front() == '=') {
                // A compiled kind of the table, or none.
                bool known = item.size() == 1;
                for (const OpcodeInfo& compiled : kOpcodeInfo) known = known || compiled.name == item.substr(1);
                EXPECT_TRUE(known) << info.name << " " << item;
                continue;
            }
            const std::size_t dot = item.find('.'), colon = item.find(':');
            // An operand reads like a.dst:r, with a one-letter code after the colon. Both marks
            // are asserted because the checks below compute with their positions.
            ASSERT_NE(dot, std::string_view::npos) << info.name << " " << item;
            ASSERT_NE(colon, std::string_view::npos) << info.name << " " << item;
            EXPECT_TRUE(fields.count(item.substr(0, dot))) << info.name << " " << item;
            EXPECT_EQ(item.size(), colon + 2) << info.name << " " << item;
            EXPECT_NE(codes.find(item.back()), std::string_view::npos) << info.name << " " << item;
        }
    }
    EXPECT_EQ(std::size(kRunnableKindInfo), std::size_t{kRunnableOpcodeCount} - kOpcodeCount);
    EXPECT_EQ(runnable_kind_info(kFusedOpcode).name, "Fused");
    EXPECT_EQ(runnable_kind_info(kUnknownOpcode).name, "Unknown");
}

TEST(RunnableKinds, ListingShowsLoweredAndPlainCode) {
    const char* source =
        "class P { pub v: 1\n pub get() { return this.v } }\n"
        "fn f(n, p) { let s = 0\n for i in n { s = s + i }\n p.get()\n return s }";
    Ref<Chunk> program = compile_test_source(source);
    ASSERT_GE(program->functions.size(), 2u);
    const Chunk& f = *program->functions.back().chunk;
    const bool was_plain = plain_code_requested();
    set_plain_code(false);
    // The code is fused anew after each change of the setting. Nothing between the changes can
    // leave the test early, so the old value is put back.
    const std::string lowered = list_runnable_code(f, fuse_chunk_code(f));
    set_plain_code(true);
    const std::string plain = list_runnable_code(f, fuse_chunk_code(f));
    set_plain_code(was_plain);
    // Each lowered kind the function uses, with its operands decoded.
    for (const char* part : {"LoopEachStart dst=r", "LoopEachStep key=- value=n3(i)", "StoredPlus lhs=n2(s) rhs=n3(i) slot=n2(s)",
                             "StoreLocal name=n2(s)", "MethodLookupOnVariable dst=r2 object=r0 key=r1 site=#0",
                             "MethodCall args=[]", "Return value=n2(s)", "CodeEnd"})
        EXPECT_NE(lowered.find(part), std::string::npos) << part << "\n" << lowered;
    EXPECT_EQ(lowered.find('?'), std::string::npos) << lowered;
    // Plain code is the compiled code, one to one, and then its end.
    std::string compiled;
    // One line per instruction, then the end at the index just past them: 12 instructions would
    // close with 12: CodeEnd ; End.
    for (std::size_t pc = 0; pc < f.code.size(); ++pc)
        compiled += std::to_string(pc) + ": " + disassemble_instruction(f, pc) + "\n";
    EXPECT_EQ(plain, compiled + std::to_string(f.code.size()) + ": CodeEnd ; End\n");
}

}  // namespace
}  // namespace qv
