// The runnable instruction set: one row per instruction of the code the
// translation (translate.cpp) makes of a chunk, and that the dispatch loop
// (interpreter.cpp) runs. The table gives the enum, the names, the operand
// checks of the verifier, the listing and the dispatch table.
//
// A RunInstr is 16 bytes: the op, a small operand `k` (an operator, a delta,
// flag bits), three 16-bit register operands a, b, c and two 32-bit words
// d, e (constants, name slots, jump targets, sites, list offsets).
//
// Operand codes of the descriptor strings, by field:
//   r  register of the frame's window     -  unused
//   k  constant index                     s  name slot of the chunk
//   t  runnable jump target               l  offset into the code's list pool
//   n  plain number                       i  site index (members, methods)
//   g  register, or kNoTag for none      q  the first of a loop's state
//                                            registers (kLoopStateRegisters)
// Flag letters: W writes register a; J jumps to d; S a jump counts steps;
// F a far jump (d and e).
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::exec {

#define QV_RUN_OPS(X)                                                                                     \
    /* loads and moves */                                                                               \
    X(Move, "a:r b:r", "W")                  /* a = b */                                                \
    X(LoadK, "a:r d:k", "W")                 /* a = constant d */                                       \
    /* variables: top level (globals), functions' free names, cells */                                  \
    X(GetGlobal, "a:r c:g d:s", "W")         /* a = the global or built-in named by slot d */           \
    X(SetGlobal, "b:r d:s", "")              /* the global of slot d = b, as a top level stores */      \
    X(GetFree, "a:r c:g d:s", "W")           /* a = captured cell, global or built-in of slot d */      \
    X(SetFree, "b:r d:s", "")                /* captured cell or global of slot d = b */                \
    X(GetName, "a:r c:g d:s", "W")           /* a = slot d as a function with cells reads it */         \
    X(SetName, "b:r d:s", "")                /* slot d = b, as a function with cells stores */          \
    /* arithmetic and logic; K: the right operand is constant e */                                     \
    X(Binary, "a:r b:r c:r", "W")            /* a = b (operator k) c */                                 \
    X(BinaryK, "a:r b:r e:k", "W")                                                                      \
    X(Add, "a:r b:r c:r", "W")                                                                          \
    X(AddK, "a:r b:r e:k", "W")                                                                         \
    X(Sub, "a:r b:r c:r", "W")                                                                          \
    X(SubK, "a:r b:r e:k", "W")                                                                         \
    X(Mul, "a:r b:r c:r", "W")                                                                          \
    X(MulK, "a:r b:r e:k", "W")                                                                         \
    X(Lt, "a:r b:r c:r", "W")                                                                           \
    X(LtK, "a:r b:r e:k", "W")                                                                          \
    X(Le, "a:r b:r c:r", "W")                                                                           \
    X(LeK, "a:r b:r e:k", "W")                                                                          \
    X(Gt, "a:r b:r c:r", "W")                                                                           \
    X(GtK, "a:r b:r e:k", "W")                                                                          \
    X(Ge, "a:r b:r c:r", "W")                                                                           \
    X(GeK, "a:r b:r e:k", "W")                                                                          \
    X(Eq, "a:r b:r c:r", "W")                                                                           \
    X(EqK, "a:r b:r e:k", "W")                                                                          \
    X(Ne, "a:r b:r c:r", "W")                                                                           \
    X(NeK, "a:r b:r e:k", "W")                                                                          \
    X(IncDec, "a:r b:r", "W")                /* a = b + delta k */                                      \
    X(Not, "a:r b:r", "W")                                                                              \
    X(BitNot, "a:r b:r", "W")                                                                           \
    /* jumps; a comparison fused in jumps when its answer is k's bit 0 */                               \
    /* (far: d where the jumps it lands on lead, e where it lands) */                                   \
    X(Jump, "d:t e:t", "JSF")                                                                           \
    X(JumpIfFalse, "a:r d:t e:t", "JSF")                                                                \
    X(JumpIfTrue, "a:r d:t e:t", "JSF")                                                                 \
    X(JumpIfNullish, "a:r d:t e:t", "JSF")                                                              \
    X(JumpLt, "a:r b:r d:t", "JS")                                                                      \
    X(JumpLtK, "a:r d:t e:k", "JS")                                                                     \
    X(JumpLe, "a:r b:r d:t", "JS")                                                                      \
    X(JumpLeK, "a:r d:t e:k", "JS")                                                                     \
    X(JumpGt, "a:r b:r d:t", "JS")                                                                      \
    X(JumpGtK, "a:r d:t e:k", "JS")                                                                     \
    X(JumpGe, "a:r b:r d:t", "JS")                                                                      \
    X(JumpGeK, "a:r d:t e:k", "JS")                                                                     \
    X(JumpEq, "a:r b:r d:t", "JS")                                                                      \
    X(JumpEqK, "a:r d:t e:k", "JS")                                                                     \
    X(JumpNe, "a:r b:r d:t", "JS")                                                                      \
    X(JumpNeK, "a:r d:t e:k", "JS")                                                                     \
    /* members: a constant text key has a site of its own (its shape hint) */                          \
    X(GetMember, "a:r b:r c:r", "W")         /* a = b[c]; k: through `this` (kThis*) */                 \
    X(GetField, "a:r b:r d:i e:k", "W")      /* a = b.(constant e), site d */                           \
    X(SetMember, "a:r b:r c:r", "")          /* a[b] = c */                                             \
    X(SetField, "a:r c:r d:i e:k", "")       /* a.(constant e) = c, site d */                           \
    /* literals: the c registers of the list pool at d (an object's keys: c name slots at e) */          \
    X(MakeArray, "a:r c:n d:l", "W")                                                                    \
    X(MakeObject, "a:r c:n d:l e:n", "W")                                                               \
    X(MakeFunction, "a:r d:n", "W")          /* a = function d of the chunk, with its captured cells */ \
    /* calls: the arguments are c registers of the list pool at d */                                    \
    X(Method, "a:r b:r d:i", "W")            /* a = the method of b named by site d, for the Call */    \
    X(Call, "a:r b:r c:n d:l e:g", "W")      /* a = b(args); e: tag of a's blame */                     \
    /* a return's frame clears the c registers of the list pool at e */                                 \
    X(Return, "a:r c:n e:l", "")                                                                        \
    X(ReturnK, "c:n d:k e:l", "")            /* return constant d */                                    \
    X(Throw, "a:r", "")                                                                                 \
    X(End, "", "")                                                                                      \
    X(TryBegin, "d:t e:s", "")               /* a handler catching into slot e, at d */                \
    X(TryEnd, "", "")                                                                                   \
    /* loops */                                                                                         \
    /* the state of a count, a range or a walk in registers a.. (kLoop* below) */                       \
    X(CountStart, "a:q b:r c:g", "")         /* count b, step c (kNoTag: 1) */                          \
    X(RangeStart, "a:q b:r c:r d:g", "")     /* start b, step c, end d (kNoTag: none) */                \
    X(EachStart, "a:q b:r", "")              /* the walk over b: a count for an Int */                  \
    /* the next pair of the state at a into b, c (k: which, and kLoopRange), or far */                 \
    X(LoopNext, "a:q b:g c:g d:t e:t", "JSF")                                                           \
    /* a jump back to a LoopNext (at e - 1) with its step, as IterLoop */                               \
    X(LoopBack, "a:q b:g c:g d:t e:t", "JS")                                                            \
    X(IterNext, "a:r b:g c:g d:t e:t", "JSF") /* next pair of iterator a into b, c (k: which), or far */ \
    /* a jump back to a loop's IterNext (at e - 1) with its step: the next pair, then the body at e */  \
    X(IterLoop, "a:r b:g c:g d:t e:t", "JS")                                                            \
    /* the rest */                                                                                      \
    X(Print, "a:r", "")                      /* k: with a newline */                                    \
    X(Tag, "a:r b:g e:n", "")                /* blame tag a = e, or b's tag when b is not kNoTag */     \
    X(Step, "d:t", "")                       /* the compiled instruction at its origin, run as it is; */ \
                                             /* d: where its jump lands, when it has one */

enum class Op : std::uint8_t {
#define QV_RUN_OP_ENUM(name, operands, flags) name,
    QV_RUN_OPS(QV_RUN_OP_ENUM)
#undef QV_RUN_OP_ENUM
};

#define QV_RUN_OP_COUNT_ONE(name, operands, flags) +1
inline constexpr int kOpCount = 0 QV_RUN_OPS(QV_RUN_OP_COUNT_ONE);
#undef QV_RUN_OP_COUNT_ONE

struct OpInfo {
    std::string_view name;
    std::string_view operands;  // descriptor, see the codes above
    std::string_view flags;
};

inline constexpr OpInfo kOpInfo[] = {
#define QV_RUN_OP_INFO(name, operands, flags) {#name, operands, flags},
    QV_RUN_OPS(QV_RUN_OP_INFO)
#undef QV_RUN_OP_INFO
};

inline constexpr const OpInfo& op_info(Op op) { return kOpInfo[static_cast<std::uint8_t>(op)]; }
inline constexpr std::string_view op_name(Op op) { return op_info(op).name; }
inline constexpr bool op_has_flag(Op op, char flag) { return op_info(op).flags.find(flag) != std::string_view::npos; }

// Whether every row of the table is well formed: its operands name the
// fields a to e in order with known codes, its flags are known, a row that
// writes has a register a, a jump has its target in d and a far jump its
// second target in e.
constexpr bool op_row_well_formed(const OpInfo& row) {
    const std::string_view d = row.operands;
    char last = 0;
    bool writes_a = false, target_d = false, target_e = false;
    for (std::size_t at = 0; at < d.size(); at += 4) {
        if (at + 3 > d.size() || d[at + 1] != ':' || (at + 3 < d.size() && d[at + 3] != ' ')) return false;
        const char field = d[at], code = d[at + 2];
        if (field < 'a' || field > 'e' || field <= last) return false;
        if (std::string_view("rkstnligq").find(code) == std::string_view::npos) return false;
        last = field;
        writes_a = writes_a || (field == 'a' && code == 'r');
        target_d = target_d || (field == 'd' && code == 't');
        target_e = target_e || (field == 'e' && code == 't');
    }
    for (char flag : row.flags)
        if (std::string_view("WJSF").find(flag) == std::string_view::npos) return false;
    auto has = [&](char flag) { return row.flags.find(flag) != std::string_view::npos; };
    return (!has('W') || writes_a) && (!has('J') || target_d) && (!has('F') || target_e) && (!has('S') || has('J'));
}
constexpr bool op_table_well_formed() {
    for (const OpInfo& row : kOpInfo) {
        if (!op_row_well_formed(row)) return false;
        for (const OpInfo& other : kOpInfo)
            if (&other != &row && other.name == row.name) return false;
    }
    return sizeof(kOpInfo) / sizeof(kOpInfo[0]) == static_cast<std::size_t>(kOpCount) && kOpCount <= 256;
}
static_assert(op_table_well_formed(), "a row of the runnable instruction table is malformed");

// The register of no blame tag.
inline constexpr std::uint16_t kNoTag = UINT16_MAX;

// GetMember's and SetMember's `k`: whether the object was read from `this`,
// known by the translation or found from the register's blame tag.
inline constexpr std::uint8_t kNotThis = 0;
inline constexpr std::uint8_t kThis = 1;
inline constexpr std::uint8_t kThisByTag = 2;

// IterNext's `k` bits: a key or a value to store, and whether each goes to
// a register (else the compiled instruction's own store, by slot).
inline constexpr std::uint8_t kIterKey = 1;
inline constexpr std::uint8_t kIterValue = 2;
// LoopNext's and LoopBack's: the state is a range's, else a count's or a
// walk's (by what its first register holds).
inline constexpr std::uint8_t kLoopRange = 4;

// A loop's state registers. A count: the steps left, the current value and
// the step (Ints). A walk over anything but an Int: its iterator, first. A
// range: the current value, the end (no Int: none), the step (below 0 for a
// falling range) and the index of the next pair (below 0: finished).
inline constexpr std::uint32_t kLoopStateRegisters = 4;

struct RunInstr {
    Op op = Op::End;
    std::uint8_t k = 0;
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::uint16_t c = 0;
    std::uint32_t d = 0;
    std::uint32_t e = 0;
};
static_assert(sizeof(RunInstr) == 16);

}  // namespace qv::exec
