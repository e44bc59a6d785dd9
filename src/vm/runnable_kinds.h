// The kinds of instruction only runnable code has, after the compiled kinds
// (lang/opcodes.h): one table that makes the enum below, the dispatch
// loop's table of steps (dispatch.cpp, a label `run_<name>` per row) and the
// listing of runnable code (runnable_listing.cpp).
//
// Runnable code has one instruction per compiled instruction, at the same
// index, so positions and "@N" come from the compiled instruction there. A
// runnable kind at index k stands for the compiled instruction at k (and,
// for the heads of groups, the ones after it that the group covers); every
// step that cannot take its fast path runs those compiled instructions'
// own steps instead.
//
// Columns: the kind's name; the compiled instructions it stands for; its
// operands, each as `field.name:code` with the codes of opcodes.h plus
//   q  a variable's name slot, a register, or a variable's register when
//      flag bits of its field say so (kLocalLhsVariable, kLocalLhsRegister or
//      both for `a`, the Rhs bits for `b`), else a constant
//   g  a group (FusedCode::groups)      m  a member store (member_stores)
//   s  a method site (method_sites)
//   h  1 + a member hint (field_hints), 0 for none
//   =K the fields a, b, c, d read as compiled kind K reads them (bare =:
//      as the compiled instruction at the same index)
// ("flags" and "x" are the instruction's byte fields); and what it does.
#pragma once

#include <cstdint>
#include <string_view>

#include "lang/opcodes.h"

namespace qv {

#define QV_RUNNABLE_KINDS(X)                                                                                         \
    X(Fused, "a group: loads, then Binary or GetMember, then StoreName, jump or ReturnValue", "= d.group:g",         \
      "runs the group (FusedGroup) as one step while every part takes its fast path")                                \
    X(CodeEnd, "End", "", "one past the last instruction: ends the run")                                             \
    X(StoredPlus, "[loads] Binary +, StoreName", "a.lhs:q b.rhs:q c.slot:n x.after:b d.group:g",                   \
      "Int + Int or Float + Float (or mixed) of registers, variables or constants into a variable")                 \
    X(StoredMinus, "[loads] Binary -, StoreName", "a.lhs:q b.rhs:q c.slot:n x.after:b d.group:g",                  \
      "- of numbers into a variable")                                                                               \
    X(StoredMultiply, "[loads] Binary *, StoreName", "a.lhs:q b.rhs:q c.slot:n x.after:b d.group:g",               \
      "* of numbers into a variable")                                                                               \
    X(StoredDivide, "[loads] Binary /, StoreName", "a.lhs:q b.rhs:q c.slot:n x.after:b d.group:g",                 \
      "/ of numbers by a nonzero number into a variable")                                                           \
    X(StoredModulo, "[loads] Binary %, StoreName", "a.lhs:q b.rhs:q c.slot:n x.after:b d.group:g",                 \
      "% of numbers by a nonzero number into a variable")                                                           \
    X(PlainPlus, "[loads] Binary +", "a.lhs:q b.rhs:q c.dst:r x.after:b d.group:g",                                 \
      "+ of numbers of registers, variables or constants into a register")                                         \
    X(PlainMinus, "[loads] Binary -", "a.lhs:q b.rhs:q c.dst:r x.after:b d.group:g", "- of numbers into a register") \
    X(PlainMultiply, "[loads] Binary *", "a.lhs:q b.rhs:q c.dst:r x.after:b d.group:g",                             \
      "* of numbers into a register")                                                                               \
    X(PlainDivide, "[loads] Binary /", "a.lhs:q b.rhs:q c.dst:r x.after:b d.group:g",                               \
      "/ of numbers by a nonzero number into a register")                                                           \
    X(PlainModulo, "[loads] Binary %", "a.lhs:q b.rhs:q c.dst:r x.after:b d.group:g",                               \
      "% of numbers by a nonzero number into a register")                                                           \
    X(JumpLess, "[loads] Binary <, JumpIfFalse/JumpIfTrue", "a.lhs:q b.rhs:q c.target:t x.after:b d.group:g",      \
      "jumps on number < number")                                                                                   \
    X(JumpLessEqual, "[loads] Binary <=, conditional jump", "a.lhs:q b.rhs:q c.target:t x.after:b d.group:g",      \
      "jumps on number <= number")                                                                                  \
    X(JumpGreater, "[loads] Binary >, conditional jump", "a.lhs:q b.rhs:q c.target:t x.after:b d.group:g",         \
      "jumps on number > number")                                                                                   \
    X(JumpGreaterEqual, "[loads] Binary >=, conditional jump",                                                     \
      "a.lhs:q b.rhs:q c.target:t x.after:b d.group:g", "jumps on number >= number")                                \
    X(JumpEqual, "[loads] Binary ==, conditional jump", "a.lhs:q b.rhs:q c.target:t x.after:b d.group:g",          \
      "jumps on Int == Int")                                                                                        \
    X(JumpNotEqual, "[loads] Binary !=, conditional jump", "a.lhs:q b.rhs:q c.target:t x.after:b d.group:g",       \
      "jumps on Int != Int")                                                                                        \
    X(CellStoredPlus, "two loads, Binary +, StoreName", "a.lhs:q b.rhs:q c.slot:n x.after:b d.group:g",              \
      "Int + Int of captured variables or constants into a captured variable, in cells")                             \
    X(CellStoredMinus, "two loads, Binary -, StoreName", "a.lhs:q b.rhs:q c.slot:n x.after:b d.group:g",             \
      "Int - Int in cells")                                                                                          \
    X(CellStoredMultiply, "two loads, Binary *, StoreName", "a.lhs:q b.rhs:q c.slot:n x.after:b d.group:g",          \
      "Int * Int in cells")                                                                                          \
    X(Test, "[LoadName] [Move] JumpIfFalse/JumpIfTrue", "a.value:q c.target:t x.after:b",                         \
      "jumps on the truth of the function's own variable or of a register, its load and copy undone")               \
    X(Member, "two loads, GetMember", "a.object:n b.key:q c.dst:r d.group:g",                                        \
      "reads a member of a variable or of `this` by a variable or constant key in place")                            \
    X(Return, "a load, ReturnValue", "a.value:q d.group:g", "returns a variable's or a constant's value")            \
    X(CellReturn, "a load, ReturnValue", "a.slot:n d.group:g", "returns a captured variable's value from its cell")   \
    X(Global, "LoadName", "=LoadName",                                                                               \
      "reads a global through the chunk's global slots, or `this` from its register")                                \
    X(LoadConst, "LoadConst", "=LoadConst", "LoadConst with its operands checked when the code was made")            \
    X(LoadLocal, "LoadName", "=LoadName", "reads the function's own variable from its register")                     \
    X(StoreLocal, "StoreName [Discard [Jump]]", "=StoreName x.discards:b",                                           \
      "stores into the function's own variable's register; `x` 1 when the Discard after it goes with it")            \
    X(ScriptCall, "Call", "=Call", "a call whose registers were checked when the code was made")                     \
    X(Binary, "Binary", "=Binary", "a Binary with guarded fast paths (guarded_binary.h)")                            \
    X(SetMember, "SetMember [Discard [Jump]]", "=SetMember x.discards:b d.hint:h",                                   \
      "a member store with array elements stored inline")                                                            \
    X(LoadForStore, "LoadName", "=LoadName",                                                                         \
      "a member store's object load, skipped with the key's load when a register holds the variable")                \
    X(SetMemberInPlace, "SetMember [Discard [Jump]]", "=SetMember d.store:m",                                        \
      "a member store that reads its object and key in place (MemberStore)")                                         \
    X(SetMemberByVariable, "SetMember [Discard [Jump]]", "=SetMember d.store:m",                                     \
      "a member store that reads its object and its key, a variable of the function's own, in place")                \
    X(ElementStore, "LoadName, LoadName, a load, SetMember [Discard [Jump]]",                                      \
      "a.key:q b.value:q c.object:n x.discards:b d.jump:t",                                                         \
      "stores a variable's or constant's value into an element of an Array variable by an Int variable in range; "  \
      "`d` the target of the Jump when that goes with it")                                                          \
    X(ElementStoreByRegister, "a load, SetMember [Discard [Jump]]",                                                 \
      "a.value:q b.object:r c.key:r x.discards:b d.jump:t",                                                         \
      "stores a variable's or constant's value, its load skipped, into an element of the Array in a register by an " \
      "Int in a register in range (a computed key); `d` as ElementStore's")                                          \
    X(AddElement, "LoadName x3, GetMember, Binary +, StoreName [Discard [Jump]]",                                 \
      "a.sum:n b.index:q c.array:n x.discards:b d.jump:t",                                                          \
      "`s = s + a[i]` of numbers, an Array variable and an Int variable or constant in range; `d` as ElementStore's") \
    X(LoopCountStart, "ForCountStart", "=ForCountStart", "starts a counted loop with its state in registers")        \
    X(LoopRangeStart, "ForRangeStart", "=ForRangeStart", "starts a range with an end with its state in registers")   \
    X(LoopEachStart, "IterStart", "=IterStart", "starts `for ... in` with its state in registers")                   \
    X(LoopCountStep, "IterNext", "=IterNext", "steps a counted loop")                                                \
    X(LoopRangeStep, "IterNext", "=IterNext", "steps a range")                                                       \
    X(LoopEachStep, "IterNext", "=IterNext", "steps `for ... in`")                                                   \
    X(MethodLookup, "[LoadConst] GetMember", "=GetMember d.site:s",                                                  \
      "a method call's member read: leaves a mark in place of a bound method (MethodSite)")                          \
    X(MethodLookupOnVariable, "LoadName, LoadConst, GetMember", "=GetMember d.site:s",                               \
      "a method call's member read on the function's own variable, read in place: its loads skipped (MethodSite)")  \
    X(MethodCall, "Call", "=Call", "calls the method a MethodLookup marked, on the object's register")               \
    X(Unknown, "a byte of no kind", "", "what bytes of unknown kinds in the compiled code become")

enum class RunnableKind : std::uint8_t {
    kBeforeFirst = kOpcodeCount - 1,
#define QV_RUNNABLE_ENUM(name, stands_for, operands, meaning) name,
    QV_RUNNABLE_KINDS(QV_RUNNABLE_ENUM)
#undef QV_RUNNABLE_ENUM
    kEnd
};

inline constexpr std::uint8_t kFusedOpcode = static_cast<std::uint8_t>(RunnableKind::Fused);
inline constexpr std::uint8_t kCodeEndOpcode = static_cast<std::uint8_t>(RunnableKind::CodeEnd);
inline constexpr std::uint8_t kUnknownOpcode = static_cast<std::uint8_t>(RunnableKind::Unknown);
inline constexpr std::uint8_t kRunnableOpcodeCount = static_cast<std::uint8_t>(RunnableKind::kEnd);
static_assert(kFusedOpcode == kOpcodeCount && kUnknownOpcode == kRunnableOpcodeCount - 1);

// The operators of the Stored and Plain rows, of the CellStored rows and of
// the Jump rows, for code that maps a Binary's operator to its row.
#define QV_STORED_OPERATORS(X) X(Plus) X(Minus) X(Multiply) X(Divide) X(Modulo)
#define QV_CELL_STORED_OPERATORS(X) X(Plus) X(Minus) X(Multiply)
#define QV_JUMP_OPERATORS(X) X(Less) X(LessEqual) X(Greater) X(GreaterEqual) X(Equal) X(NotEqual)

struct RunnableKindInfo {
    std::string_view name;
    std::string_view stands_for;
    std::string_view operands;
    std::string_view meaning;
};

inline constexpr RunnableKindInfo kRunnableKindInfo[] = {
#define QV_RUNNABLE_INFO(name, stands_for, operands, meaning) {#name, stands_for, operands, meaning},
    QV_RUNNABLE_KINDS(QV_RUNNABLE_INFO)
#undef QV_RUNNABLE_INFO
};

// The compiled kind of a row's `=K` operand (End, which has none, for a
// name of no kind).
inline constexpr Opcode compiled_kind_named(std::string_view name) {
    for (int k = 0; k < kOpcodeCount; ++k)
        if (kOpcodeInfo[k].name == name) return static_cast<Opcode>(k);
    return Opcode::End;
}

// The row of a runnable kind (a byte at or above kOpcodeCount).
inline constexpr const RunnableKindInfo& runnable_kind_info(std::uint8_t op) {
    return kRunnableKindInfo[op - kOpcodeCount];
}

// Flags of the heads of the Stored, Plain, Jump and CellStored rows
// (encode_local_group) and of Member and Test.
inline constexpr std::uint8_t kLocalLhsVariable = 1;
inline constexpr std::uint8_t kLocalRhsVariable = 2;
inline constexpr std::uint8_t kLocalJumpFlag = 4;
inline constexpr std::uint8_t kLocalThroughThis = 8;    // a member read from `this`
inline constexpr std::uint8_t kLocalObjectIsThis = 16;  // its object is `this`, when a register holds it
// An operand of a Stored, Plain or Jump head read from the register file of
// the run: a register (the Binary's own operand, which no load of the group
// writes) or, with the variable bit too, the register of a function's own
// variable, which a run holding them keeps right after its registers (at
// the code's register_slots + the name slot).
inline constexpr std::uint8_t kLocalLhsRegister = 32;
inline constexpr std::uint8_t kLocalRhsRegister = 64;

// What a `q` operand of field `a` or `b` of a head with `flags` is, and
// whether it is read from the register file.
enum class LocalOperand : std::uint8_t { Constant, Variable, Register };
inline constexpr LocalOperand local_operand_kind(char field, std::uint8_t flags) {
    const bool lhs = field == 'a';
    if (flags & (lhs ? kLocalLhsVariable : kLocalRhsVariable)) return LocalOperand::Variable;
    if (flags & (lhs ? kLocalLhsRegister : kLocalRhsRegister)) return LocalOperand::Register;
    return LocalOperand::Constant;
}
inline constexpr bool local_operand_in_registers(char field, std::uint8_t flags) {
    return (flags & (field == 'a' ? kLocalLhsRegister : kLocalRhsRegister)) != 0;
}

}  // namespace qv
