// The instruction set: one table of every instruction kind and its operands.
//
// An Instruction is a fixed 20-byte record: the opcode, a presence-flag byte, one
// small inline byte operand and four 32-bit operand words a, b, c, d. The plain
// operands of a kind fill a, b, c, d in the order the table lists them. The seven
// kinds that own a list keep it in the chunk's operand pool (Chunk::lists): the
// list starts at word `c` of the pool and holds `d` entries (see Chunk::list),
// so the common instructions stay small and copyable as plain data.
//
// Operand codes of the descriptor strings (read by the disassembler):
//   r register      k constant index    n name index    f function index
//   t jump target   r? n? optional register / name (presence bit in `flags`,
//                   bit 0 for the kind's first optional operand, bit 1 the second)
//   o operator byte (token kind)        s signed delta byte   b plain byte
//   [r]   list of registers              [n]  list of names
//   [nb]  list of names, then one constant-form byte per name
//   [nr]  list of (name, register) pairs
//   [nrb] list of (name, register, is_public) triples
// Byte operands live in `x`; list operands in c/d; everything else in a, b, c, d.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

#define QV_OPCODES(X)                                   \
    X(LoadConst, "dst:r const:k")                       \
    X(RenderTemplate, "dst:r src:r")                    \
    X(Move, "dst:r src:r")                              \
    X(LoadName, "dst:r name:n")                         \
    X(StoreName, "name:n src:r")                        \
    X(DefineConst, "name:n src:r")                      \
    X(Destructure, "names:[nb] src:r")                  \
    X(Binary, "dst:r lhs:r rhs:r op:o")                 \
    X(IncDec, "dst:r src:r delta:s")                    \
    X(Not, "dst:r src:r")                               \
    X(BitNot, "dst:r src:r")                            \
    X(MakeArray, "items:[r] dst:r")                     \
    X(MakeObject, "entries:[nr] dst:r")                 \
    X(GetMember, "dst:r object:r key:r")                \
    X(SetMember, "object:r key:r value:r")              \
    X(MakeFunction, "dst:r function:f")                 \
    X(MakeClass, "members:[nrb] dst:r name:n")          \
    X(IterStart, "dst:r src:r")                         \
    X(ForCountStart, "step:r? dst:r src:r")             \
    X(ForRangeStart, "end:r? dst:r start:r step:r")     \
    X(IterNext, "key:n? value:n? iter:r exit:t")        \
    X(IterNextDestructure, "names:[n] iter:r exit:t")   \
    X(Use, "names:[n] src:r")                           \
    X(Call, "args:[r] dst:r callee:r")                  \
    X(Jump, "target:t")                                 \
    X(JumpIfFalse, "cond:r target:t")                   \
    X(JumpIfTrue, "cond:r target:t")                    \
    X(JumpIfNullish, "cond:r target:t")                 \
    X(TryBegin, "catch:t name:n")                       \
    X(TryEnd, "")                                       \
    X(Print, "src:r newline:b")                         \
    X(Discard, "src:r")                                 \
    X(ReturnValue, "src:r")                             \
    X(Throw, "src:r")                                   \
    X(End, "")

enum class Opcode : std::uint8_t {
#define QV_OPCODE_ENUM(name, operands) name,
    QV_OPCODES(QV_OPCODE_ENUM)
#undef QV_OPCODE_ENUM
};

#define QV_OPCODE_COUNT_ONE(name, operands) +1
inline constexpr int kOpcodeCount = 0 QV_OPCODES(QV_OPCODE_COUNT_ONE);
#undef QV_OPCODE_COUNT_ONE
static_assert(kOpcodeCount == 35, "the instruction set has 35 kinds");
static_assert(static_cast<int>(Opcode::End) == 34);

struct OpcodeInfo {
    std::string_view name;
    std::string_view operands;  // descriptor, see the codes above
};

inline constexpr OpcodeInfo kOpcodeInfo[] = {
#define QV_OPCODE_INFO(name, operands) {#name, operands},
    QV_OPCODES(QV_OPCODE_INFO)
#undef QV_OPCODE_INFO
};

inline constexpr const OpcodeInfo& opcode_info(Opcode op) {
    return kOpcodeInfo[static_cast<std::uint8_t>(op)];
}
inline constexpr std::string_view opcode_name(Opcode op) { return opcode_info(op).name; }

// The kinds whose target `patch_jump` rewrites.
inline constexpr bool opcode_is_jump(Opcode op) {
    return op == Opcode::Jump || op == Opcode::JumpIfFalse || op == Opcode::JumpIfTrue ||
           op == Opcode::JumpIfNullish;
}

// Presence bits of optional operands.
inline constexpr std::uint8_t kOperandPresent0 = 1;  // first optional operand
inline constexpr std::uint8_t kOperandPresent1 = 2;  // second optional operand

struct Instruction {
    Opcode op = Opcode::End;
    std::uint8_t flags = 0;  // presence bits of optional operands
    std::uint8_t x = 0;      // byte operand: operator, delta (two's complement) or newline
    std::uint8_t spare = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;

    bool has(std::uint8_t bit) const { return (flags & bit) != 0; }
    std::int8_t delta() const { return static_cast<std::int8_t>(x); }
    std::uint32_t list_offset() const { return c; }
    std::uint32_t list_count() const { return d; }

    // Where each kind keeps its jump target, for patching. Kinds without a
    // target answer nullptr.
    std::uint32_t* target_slot() {
        switch (op) {
            case Opcode::Jump: return &a;
            case Opcode::JumpIfFalse:
            case Opcode::JumpIfTrue:
            case Opcode::JumpIfNullish: return &b;
            case Opcode::IterNext: return &d;
            case Opcode::IterNextDestructure: return &b;
            case Opcode::TryBegin: return &a;
            default: return nullptr;
        }
    }
};
static_assert(sizeof(Instruction) == 20);

// Constructors of the plain kinds; operands in table order. The list-owning kinds
// are built by the chunk (chunk.h), which stores their lists.
namespace ins {

inline Instruction make(Opcode op, std::uint32_t a = 0, std::uint32_t b = 0, std::uint32_t c = 0,
                        std::uint32_t d = 0, std::uint8_t x = 0, std::uint8_t flags = 0) {
    Instruction i;
    i.op = op;
    i.flags = flags;
    i.x = x;
    i.a = a;
    i.b = b;
    i.c = c;
    i.d = d;
    return i;
}

inline Instruction load_const(std::uint32_t dst, std::uint32_t k) { return make(Opcode::LoadConst, dst, k); }
inline Instruction render_template(std::uint32_t dst, std::uint32_t src) {
    return make(Opcode::RenderTemplate, dst, src);
}
inline Instruction move(std::uint32_t dst, std::uint32_t src) { return make(Opcode::Move, dst, src); }
inline Instruction load_name(std::uint32_t dst, std::uint32_t name) { return make(Opcode::LoadName, dst, name); }
inline Instruction store_name(std::uint32_t name, std::uint32_t src) { return make(Opcode::StoreName, name, src); }
inline Instruction define_const(std::uint32_t name, std::uint32_t src) {
    return make(Opcode::DefineConst, name, src);
}
inline Instruction binary(std::uint32_t dst, std::uint32_t lhs, std::uint32_t rhs, std::uint8_t op) {
    return make(Opcode::Binary, dst, lhs, rhs, 0, op);
}
inline Instruction inc_dec(std::uint32_t dst, std::uint32_t src, std::int8_t delta) {
    return make(Opcode::IncDec, dst, src, 0, 0, static_cast<std::uint8_t>(delta));
}
inline Instruction not_(std::uint32_t dst, std::uint32_t src) { return make(Opcode::Not, dst, src); }
inline Instruction bit_not(std::uint32_t dst, std::uint32_t src) { return make(Opcode::BitNot, dst, src); }
inline Instruction get_member(std::uint32_t dst, std::uint32_t object, std::uint32_t key) {
    return make(Opcode::GetMember, dst, object, key);
}
inline Instruction set_member(std::uint32_t object, std::uint32_t key, std::uint32_t value) {
    return make(Opcode::SetMember, object, key, value);
}
inline Instruction make_function(std::uint32_t dst, std::uint32_t function) {
    return make(Opcode::MakeFunction, dst, function);
}
inline Instruction iter_start(std::uint32_t dst, std::uint32_t src) { return make(Opcode::IterStart, dst, src); }
inline Instruction for_count_start(std::optional<std::uint32_t> step, std::uint32_t dst, std::uint32_t src) {
    return make(Opcode::ForCountStart, step.value_or(0), dst, src, 0, 0, step ? kOperandPresent0 : 0);
}
inline Instruction for_range_start(std::optional<std::uint32_t> end, std::uint32_t dst, std::uint32_t start,
                                   std::uint32_t step) {
    return make(Opcode::ForRangeStart, end.value_or(0), dst, start, step, 0, end ? kOperandPresent0 : 0);
}
inline Instruction iter_next(std::optional<std::uint32_t> key, std::optional<std::uint32_t> value,
                             std::uint32_t iter, std::uint32_t exit) {
    std::uint8_t flags = (key ? kOperandPresent0 : 0) | (value ? kOperandPresent1 : 0);
    return make(Opcode::IterNext, key.value_or(0), value.value_or(0), iter, exit, 0, flags);
}
inline Instruction jump(std::uint32_t target) { return make(Opcode::Jump, target); }
inline Instruction jump_if_false(std::uint32_t cond, std::uint32_t target) {
    return make(Opcode::JumpIfFalse, cond, target);
}
inline Instruction jump_if_true(std::uint32_t cond, std::uint32_t target) {
    return make(Opcode::JumpIfTrue, cond, target);
}
inline Instruction jump_if_nullish(std::uint32_t cond, std::uint32_t target) {
    return make(Opcode::JumpIfNullish, cond, target);
}
inline Instruction try_begin(std::uint32_t catch_target, std::uint32_t name) {
    return make(Opcode::TryBegin, catch_target, name);
}
inline Instruction try_end() { return make(Opcode::TryEnd); }
inline Instruction print(std::uint32_t src, bool newline) { return make(Opcode::Print, src, 0, 0, 0, newline ? 1 : 0); }
inline Instruction discard(std::uint32_t src) { return make(Opcode::Discard, src); }
inline Instruction return_value(std::uint32_t src) { return make(Opcode::ReturnValue, src); }
inline Instruction throw_(std::uint32_t src) { return make(Opcode::Throw, src); }
inline Instruction end() { return make(Opcode::End); }

}  // namespace ins
}  // namespace qv
