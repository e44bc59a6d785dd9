// Which member reads and stores by name of a function remember where they
// found their key (KeyHint), and the keys the objects and classes it makes
// take: none of either in plain code.
#include "vm/fusion.h"

#include <gtest/gtest.h>

#include <set>

#include "compile_support.h"

namespace qv {
namespace {

FusedCode lowered_function(const Chunk& program, bool plain) {
    const bool was_plain = plain_code_requested();
    set_plain_code(plain);
    FusedCode code = fuse_chunk_code(*program.functions[0].chunk);
    set_plain_code(was_plain);
    return code;
}

// The hints every single member instruction of the code names, each once.
std::size_t hinted_instructions(const FusedCode& code) {
    std::set<const KeyHint*> seen;
    std::size_t n = 0;
    for (const Instruction& i : code.code) {
        const auto op = static_cast<std::uint8_t>(i.op);
        const KeyHint* hint = nullptr;
        const bool lookup = op == static_cast<std::uint8_t>(RunnableKind::MethodLookup) ||
                            op == static_cast<std::uint8_t>(RunnableKind::MethodLookupOnVariable);
        if (i.op == Opcode::GetMember || lookup) {
            hint = get_member_hint(&code, i);
        } else if (i.op == Opcode::SetMember || op == static_cast<std::uint8_t>(RunnableKind::SetMember)) {
            hint = set_member_hint(&code, i);
        } else {
            continue;
        }
        if (!hint) continue;
        ++n;
        // A method lookup is a copy of its GetMember, which stays in the code.
        if (!lookup) EXPECT_TRUE(seen.insert(hint).second);
    }
    return n;
}

TEST(FusionMemberHints, SingleMemberInstructionsHaveHintsOfTheirOwn) {
    struct Case {
        const char* source;
        std::size_t hinted;  // single GetMembers and SetMembers, method lookups counted again
    };
    const Case cases[] = {
        // A member read of a member: the inner read is grouped with its
        // loads (its GetMember inside the group keeps a hint for the group
        // falling back), the outer one is single.
        {"fn f(o) { return o.a.b }", 2},
        {"fn f(o, v) { o.a.b = v }", 2},
        {"fn f(o, k) { return o[k] }", 1},
        // A method call: the lookup carries its GetMember's hint.
        {"fn f(c) { c.add(1) }", 2},
        {"fn f() { return 1 }", 0},
    };
    for (const Case& c : cases) {
        Ref<Chunk> program = compile_test_source(c.source);
        ASSERT_FALSE(program->functions.empty()) << c.source;
        const FusedCode lowered = lowered_function(*program, false);
        EXPECT_EQ(hinted_instructions(lowered), c.hinted) << c.source;
        const FusedCode plain = lowered_function(*program, true);
        EXPECT_TRUE(plain.field_hints.empty()) << c.source;
        EXPECT_EQ(hinted_instructions(plain), 0u) << c.source;
    }
}

TEST(FusionMemberHints, MadeObjectsTakeTheChunksTextConstantsAsKeys) {
    Ref<Chunk> program = compile_test_source("fn f(v) { let o = {x: v, only_here: 1}\n return o.x }");
    ASSERT_FALSE(program->functions.empty());
    const Chunk& body = *program->functions[0].chunk;
    const FusedCode lowered = lowered_function(*program, false);
    const auto x = name_table_lookup(body.names, "x");
    const auto only_here = name_table_lookup(body.names, "only_here");
    ASSERT_TRUE(x && only_here);
    const Text* x_key = member_key_text(&lowered, *x);
    const Text* only_key = member_key_text(&lowered, *only_here);
    ASSERT_TRUE(x_key && only_key);
    // `o.x` reads by a text constant: the key is that very text.
    bool shares = false;
    for (const Value& c : body.constants) shares = shares || (c.is_string() && &c.text_object() == x_key->get());
    EXPECT_TRUE(shares);
    EXPECT_EQ((*only_key)->view(), "only_here");
    EXPECT_EQ(member_key_text(&lowered, static_cast<std::uint32_t>(body.names.list.size())), nullptr);
    const FusedCode plain = lowered_function(*program, true);
    EXPECT_EQ(member_key_text(&plain, *x), nullptr);
}

}  // namespace
}  // namespace qv
