// Chunk records and their operations.
#include "lang/chunk.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

// Builds small chunks by hand and checks what the chunk operations do to them: emitting code,
// patching jumps, flagging locals, interning names, pooling operand lists, cloning and measuring
// size. Instructions and spans are parallel lists joined by index, and names are referred to by
// their number in a table, so many checks compare indexes. function_chunk makes the
// two-instruction chunk that the clone and size tests nest in one another.
Span at(std::uint64_t line, std::uint64_t column) { return Span{SourceName("t.qv"), line, column}; }

TEST(ChunkTest, SpansStayAlignedWithCodeThroughClone) {
    Ref<Chunk> chunk = chunk_new();
    EXPECT_EQ(emit_instruction(*chunk, ins::load_const(0, 0)), 0u);
    // Both emit calls add a span entry, an empty one when no position is given, so that spans[i]
    // belongs to code[i]. The return value is the new instruction's index.
    EXPECT_EQ(emit_instruction_at(*chunk, ins::discard(0), at(2, 3)), 1u);
    emit_instruction(*chunk, ins::end());
    ASSERT_EQ(chunk->code.size(), chunk->spans.size());

    Ref<Chunk> copy = chunk_clone(*chunk);
    ASSERT_EQ(copy->spans.size(), 3u);
    EXPECT_FALSE(copy->spans[0].has_value());
    ASSERT_TRUE(copy->spans[1].has_value());
    EXPECT_EQ(*copy->spans[1], at(2, 3));
    EXPECT_FALSE(copy->spans[2].has_value());
}

TEST(ChunkTest, MarkLocalGrowsWithZeros) {
    Ref<Chunk> chunk = chunk_new();
    // Marking index 9 grows the list to 10 flags with the first nine at zero. An index past the
    // end reads as not local, and marking 2 later sets a flag in place.
    chunk_mark_local(*chunk, 9);
    ASSERT_EQ(chunk->local_flags.size(), 10u);
    for (std::uint32_t i = 0; i < 9; ++i) EXPECT_FALSE(chunk->is_local(i)) << i;
    EXPECT_TRUE(chunk->is_local(9));
    EXPECT_FALSE(chunk->is_local(10));
    EXPECT_FALSE(chunk->is_local(1000000));
    chunk_mark_local(*chunk, 2);
    EXPECT_EQ(chunk->local_flags.size(), 10u);
    EXPECT_TRUE(chunk->is_local(2));
}

TEST(ChunkTest, InterningIsIdempotentAndDense) {
    NameTable table;
    EXPECT_EQ(name_table_intern(table, "a"), 0u);
    EXPECT_EQ(name_table_intern(table, "b"), 1u);
    EXPECT_EQ(name_table_intern(table, "a"), 0u);
    EXPECT_EQ(table.list.size(), 2u);
    EXPECT_EQ(name_table_lookup(table, "b"), 1u);
    EXPECT_EQ(name_table_lookup(table, "c"), std::nullopt);
    // Each map entry must point back to its own name in the list, or a lookup would give another
    // name's number.
    for (const auto& [name, index] : table.index) EXPECT_EQ(table.list[index], name);
}

TEST(ChunkTest, PatchJumpRewritesOnlyJumpTargets) {
    struct Case {
        Instruction instruction;
        bool is_jump;
    };
    const Case cases[] = {
        {ins::jump(0), true},
        {ins::jump_if_false(7, 0), true},
        {ins::jump_if_true(7, 0), true},
        {ins::jump_if_nullish(7, 0), true},
        {ins::try_begin(0, 5), false},
        {ins::iter_next(std::nullopt, 1, 2, 0), false},
        {ins::move(3, 4), false},
    };
    for (const Case& c : cases) {
        Ref<Chunk> chunk = chunk_new();
        emit_instruction(*chunk, c.instruction);
        emit_instruction(*chunk, ins::end());
        emit_instruction(*chunk, ins::end());
        // The target is the current end of the code: with three instructions emitted, the jump at
        // 0 gets 3, the slot of the instruction that would come next.
        patch_jump(*chunk, 0);
        const Instruction& after = chunk->code[0];
        std::string name(opcode_name(c.instruction.op));
        if (!c.is_jump) {
            EXPECT_EQ(std::memcmp(&after, &c.instruction, sizeof(Instruction)), 0) << name;
            continue;
        }
        // Jump holds its target in a; the conditional forms hold the condition register in a and
        // the target in b.
        if (after.op == Opcode::Jump) {
            EXPECT_EQ(after.a, 3u) << name;
        } else {
            EXPECT_EQ(after.a, 7u) << name << ": condition register kept";
            EXPECT_EQ(after.b, 3u) << name;
        }
    }
}

TEST(ChunkTest, ListOperandsLiveInThePool) {
    Ref<Chunk> chunk = chunk_new();
    const std::uint32_t args[] = {4, 5, 6};
    Instruction call = chunk_make_call(*chunk, args, 7, 3);
    const std::uint32_t names[] = {0, 1};
    // The pool gets the two names and then the two flags, as 0 1 0 1, so a reader has to split the
    // list in half.
    const std::uint8_t constant[] = {0, 1};
    Instruction destructure = chunk_make_destructure(*chunk, names, constant, 9);
    // Each member takes three pool entries in field order, so two members give a list of six.
    const ClassMemberOperand members[] = {{0, 1, 1}, {2, 3, 0}};
    Instruction cls = chunk_make_class(*chunk, members, 8, 4);

    EXPECT_EQ(call.a, 7u);
    EXPECT_EQ(call.b, 3u);
    auto call_list = chunk->list(call);
    EXPECT_EQ(std::vector<std::uint32_t>(call_list.begin(), call_list.end()), (std::vector<std::uint32_t>{4, 5, 6}));
    auto d = chunk->list(destructure);
    EXPECT_EQ(std::vector<std::uint32_t>(d.begin(), d.end()), (std::vector<std::uint32_t>{0, 1, 0, 1}));
    EXPECT_EQ(destructure.a, 9u);
    auto m = chunk->list(cls);
    EXPECT_EQ(std::vector<std::uint32_t>(m.begin(), m.end()), (std::vector<std::uint32_t>{0, 1, 1, 2, 3, 0}));
    EXPECT_EQ(cls.a, 8u);
    EXPECT_EQ(cls.b, 4u);
}

Ref<Chunk> function_chunk(std::string_view constant) {
    Ref<Chunk> chunk = chunk_new();
    chunk->constants.push_back(Value::string(constant));
    emit_instruction_at(*chunk, ins::load_const(0, 0), at(1, 1));
    emit_instruction(*chunk, ins::end());
    return chunk;
}

TEST(ChunkTest, CloneIsDeepAndIndependent) {
    Ref<Chunk> outer = function_chunk("outer");
    outer->source_file = "main.qv";
    name_table_intern(outer->names, "f");
    chunk_mark_local(*outer, 0);
    FunctionProto proto;
    proto.name = "f";
    proto.params.push_back(ParamProto{Value::integer(3), 0});
    proto.chunk = function_chunk("inner");
    outer->functions.push_back(std::move(proto));

    Ref<Chunk> copy = chunk_clone(*outer);
    ASSERT_EQ(copy->functions.size(), 1u);
    EXPECT_NE(copy->functions[0].chunk.get(), outer->functions[0].chunk.get());
    EXPECT_EQ(copy->functions[0].chunk->constants[0].text(), "inner");
    EXPECT_EQ(copy->functions[0].params[0].default_value->as_int(), 3);
    EXPECT_EQ(name_table_lookup(copy->names, "f"), 0u);
    EXPECT_TRUE(copy->is_local(0));

    // Changing the copy must leave the original with its two instructions and one name, which
    // would fail if the clone shared the nested chunk or the name table.
    copy->functions[0].chunk->code.clear();
    name_table_intern(copy->names, "g");
    EXPECT_EQ(outer->functions[0].chunk->code.size(), 2u);
    EXPECT_EQ(outer->names.list.size(), 1u);
}

TEST(ChunkTest, MemorySizeCountsNestedChunksInFull) {
    Ref<Chunk> outer = function_chunk("outer");
    std::uint64_t alone = chunk_memory_size(*outer);
    EXPECT_GT(alone, sizeof(Chunk));

    Ref<Chunk> inner = function_chunk(std::string(1000, 'x'));
    std::uint64_t inner_size = chunk_memory_size(*inner);
    EXPECT_GE(inner_size, 1000u);
    FunctionProto proto;
    proto.name = "abc";
    proto.chunk = inner;
    outer->functions.push_back(std::move(proto));
    // The size includes the list's capacity, and the sum below assumes room for exactly one entry.
    outer->functions.shrink_to_fit();
    // The one FunctionProto counts twice, once as list capacity and once for the function itself;
    // 3 is the length of the name abc.
    EXPECT_EQ(chunk_memory_size(*outer),
              alone + sizeof(FunctionProto) /* capacity of the function list */ + sizeof(FunctionProto) + 3 +
                  inner_size);
}

}  // namespace
}  // namespace qv
