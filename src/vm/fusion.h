// Instruction groups the dispatch loop runs as one step: up to two loads
// (LoadName, LoadConst) feeding a Binary, optionally followed by a StoreName
// of its result (and the Discard after it, and a Jump after those), a
// conditional jump on it (after the Move of `&&` or `||` that copies it, see
// condition_jumps.h) or the ReturnValue of it (a Binary without loads only
// with such a tail); a load and the
// ReturnValue of its value; and member reads: loads of the object and the
// key (a text constant, or any load for element reads) and the GetMember,
// unless the member read is a method call's (MethodSite), which has steps
// of its own.
//
// A chunk's runnable copy of its code has the first instruction of each group
// replaced by kFusedOpcode (or one of the kinds below), whose `d` numbers the
// group. The group step does what its instructions would do, one after
// another, as long as each takes its fast path. The fast paths have no
// effect until the group's last step (the store or the jump), so when one
// would not be taken the loop runs the group's original instructions from
// its first one instead, and every error and slow path is the original's.
//
// A group whose registers no instruction outside it reads, and into whose
// middle nothing jumps, is private: its step leaves those registers
// unwritten, since nothing can tell.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lang/chunk.h"
#include "vm/runnable_kinds.h"

namespace qv {


enum class FusedTail : std::uint8_t { None, Store, StoreDiscard, JumpIfFalse, JumpIfTrue, Return };

// Where a Binary operand of a group comes from.
inline constexpr std::uint8_t kFromRegister = 2;  // 0 and 1: the group's load of that number

// Where a group of a run with variables in registers finds a Binary operand
// (FusedGroup::local_operands): the register file of the run, the chunk's
// constants, or the run's variable registers.
enum class OperandBase : std::uint8_t { Register, Constant, Variable };

struct FusedLoad {
    std::uint32_t reg = 0;      // the register it writes
    std::uint32_t operand = 0;  // constant index or name slot
    bool is_const = false;
    bool own = false;  // a variable the function declares itself
};

struct FusedGroup {
    bool member = false;        // a member read: `dst` = load 0 [load 1]
    bool through_this = false;  // the member read's object is loaded from `this`
    bool returns_load = false;  // a load whose value the ReturnValue after it returns
    std::uint8_t loads = 0;     // loads of the group
    FusedTail tail = FusedTail::None;
    bool private_registers = false;
    std::uint8_t op = 0;  // the Binary's operator
    std::uint8_t lhs_from = kFromRegister, rhs_from = kFromRegister;
    FusedLoad load[4];
    std::uint32_t dst = 0, lhs = 0, rhs = 0;  // the Binary's registers
    std::uint32_t tail_operand = 0;           // the store's name slot or the jump's target
    // The conditional jump follows a Move of the result, which only that
    // jump or the test it is sent on to reads (condition_jumps.h).
    bool tail_copies = false;
    // A store followed by a Jump (a loop's last statement) takes the jump too.
    bool then_jump = false;
    std::uint32_t jump_target = 0;
    // A Binary group with private registers whose loads are constants or
    // the function's own variables, and whose store (if any) is to one of
    // them: a run with variables in registers reads its operands in place
    // when the group has a step of its own (RunnableKind).
    bool local_operands = false;
    OperandBase lhs_base = OperandBase::Register, rhs_base = OperandBase::Register;
    std::uint32_t lhs_index = 0, rhs_index = 0;
    std::uint8_t length = 0;  // instructions in the group
    // Where a member read found its key last (OrderedTable::find_hinted).
    mutable KeyHint field_hint;
};

// A member store whose object is loaded from a variable and whose key is a
// constant or the function's own variable loaded right after it, into
// registers that only the SetMember reads, with nothing between writing
// either variable or either register and no jump from outside landing
// between: when a register holds the variable, its value and the key are
// read in place and the loads skipped.
struct MemberStore {
    std::uint32_t object_slot = 0;
    // A constant, or for a SetMemberByVariable (`counts[word] = ...`) the
    // key variable's name slot.
    std::uint32_t key = 0;
    std::uint32_t object_pc = 0;  // the object's load; the key's is the next
    bool own = false;             // a variable the function declares; else `this`
    bool through_this = false;    // the store is one through `this`
    mutable KeyHint field_hint;  // as a member read's (FusedGroup)
};

// A member read by a text constant (`lookup_pc`) whose result register only
// the Call at `call_pc` reads, as its callee, with nothing between them
// writing that register or the object's and no jump from outside landing
// between: the Call then finds the receiver in the object's register, as
// the bound method would hold it. Each site remembers what it last found: the
// position of the method in the shared methods of the last class met
// (ClassMethods::stamp), and whether the last built-in kind met has a method
// of that name.
// Built-in methods whose common cases a method call runs in its own step,
// guarded by the receiver's kind and the argument count: no argument vector,
// no dispatch by name, no call result record. Every other case calls the
// kind's method as before.
enum class InlineMethod : std::uint8_t { None, Push, Len, Fill, Get, CharAt, Sqrt };

struct MethodSite {
    static constexpr std::uint32_t kNoMethod = UINT32_MAX;
    std::uint32_t lookup_pc = 0;
    std::uint32_t call_pc = 0;
    std::uint32_t object = 0;        // the object's register
    std::uint32_t key_constant = 0;  // the name, a String constant
    InlineMethod inline_method = InlineMethod::None;  // what the name is, among those
    // The name's load, which only the member read reads and which nothing
    // jumps past, is skipped: the lookup stands in its place, and writes
    // its register when it takes GetMember's own step.
    bool key_skipped = false;
    // So is the load of the object before that, of the function's own
    // variable, which nothing up to the Call assigns, in code whose runs
    // may hold their variables in registers: the lookup
    // (MethodLookupOnVariable) stands in its place, and the mark names the
    // variable's register as the receiver's.
    bool receiver_skipped = false;
    std::uint32_t receiver_slot = 0;
    mutable std::uint64_t class_stamp = 0;
    mutable std::uint32_t method_position = kNoMethod;
    mutable ValueKind builtin_kind = ValueKind::Null;  // Null: none met yet
    mutable bool builtin_has_method = false;
    // For an object: the name's mark (OrderedTable::key_mark), which tells
    // at once that most objects have no field of that name, and where its
    // field was found last.
    std::uint64_t name_mark = 0;
    mutable KeyHint field_hint;
};

// A method call's Call keeps its operands; the number of its site takes
// the bytes it does not use. So does a GetMember's number in
// FusedCode::field_hints.
inline constexpr std::uint32_t kMethodSiteLimit = 1u << 24;
inline std::uint32_t method_site_index(const Instruction& call) noexcept {
    return call.flags | (std::uint32_t{call.x} << 8) | (std::uint32_t{call.spare} << 16);
}
inline void set_method_site_index(Instruction& call, std::uint32_t index) noexcept {
    call.flags = static_cast<std::uint8_t>(index);
    call.x = static_cast<std::uint8_t>(index >> 8);
    call.spare = static_cast<std::uint8_t>(index >> 16);
}

struct FusedCode {
    std::vector<Instruction> code;  // the chunk's code with group heads replaced, then the end
    std::vector<FusedGroup> groups;
    // Every register the runnable code writes while no group falls back to
    // its original instructions (the registers a run must clear at its end).
    std::vector<std::uint32_t> written;
    // Whether a function run of this code may keep its own variables in
    // registers instead of cells: nothing in it can see a cell itself (no
    // function or class is made, no template rendered, no variable bound by
    // `use`, destructuring or a constant definition).
    bool slot_registers = false;
    // The name slots of the function's own variables (the registers such a
    // run writes beyond the chunk's own).
    std::vector<std::uint32_t> own_slots;
    // What such a run clears at its end: `written`, then the registers of
    // its own variables and of `this` (the register file's slot count plus
    // the name slot).
    std::vector<std::uint32_t> written_with_locals;
    // What a run ending at a ReturnValue clears, when that is fewer than
    // the whole lists above: the registers written on some path from the
    // start to it. A ReturnValue whose `d` is k > 0 has its lists at
    // 2(k - 1) (as `written`) and 2(k - 1) + 1 (as `written_with_locals`).
    std::vector<std::vector<std::uint32_t>> return_clears;
    // Whether the code may assign `this` (a run holding it in a register
    // may then lose its receiver before the call ends).
    bool this_assigned = false;
    // The member stores read in place, numbered by their heads' `d`.
    std::vector<MemberStore> member_stores;
    // The method calls, numbered by the `d` of their lookups and Calls.
    std::vector<MethodSite> method_sites;
    // For each member read or store of a single instruction, where it
    // found its key last (OrderedTable::find_hinted):
    // a GetMember's (and a method lookup's, copied from it) 1 + number in
    // its spare bytes (method_site_index's), a SetMember's in its `d`; 0
    // for none. Groups, member stores and method sites keep their own.
    mutable std::vector<KeyHint> field_hints;
    // The keys objects and classes made by this code take, by name slot
    // (null for a name no MakeObject or MakeClass lists): the chunk's text
    // constant of the same bytes where there is one, so that a member read
    // by that constant finds its entry by the key's address; otherwise one
    // text made here, shared by every object made.
    std::vector<Text> member_keys;
    // The registers of a run's window below its variables' registers: the
    // chunk's register count + 1, or fewer when the lowering renamed them
    // by liveness (register_renaming.h).
    std::uint32_t register_slots = 0;
    bool registers_renamed = false;
    // The compiled code and its operand pool numbered as this code numbers
    // its registers (copies, renamed or not), which the runnable code's
    // fallbacks and lists read in place of the chunk's.
    std::vector<Instruction> original;
    std::vector<std::uint32_t> operand_lists;
};

// The list of `i`, an instruction of a run of `fused`.
[[gnu::always_inline]] inline std::span<const std::uint32_t> runnable_list(const FusedCode& fused,
                                                                           const Instruction& i) noexcept {
    return {fused.operand_lists.data() + i.list_offset(), std::size_t{i.list_count()} * Chunk::list_stride(i.op)};
}
// The same for an instruction run with `fused` or, when null (a single
// step), the compiled code of `chunk`.
inline std::span<const std::uint32_t> runnable_list(const FusedCode* fused, const Chunk& chunk,
                                                    const Instruction& i) noexcept {
    return fused ? runnable_list(*fused, i) : chunk.list(i);
}

// The key `fused` gives objects and classes for the name in `slot`; null
// when it has none (the maker makes one).
inline const Text* member_key_text(const FusedCode* fused, std::uint32_t slot) noexcept {
    if (!fused || slot >= fused->member_keys.size() || !fused->member_keys[slot]) return nullptr;
    return &fused->member_keys[slot];
}

// The hint of a single GetMember or SetMember instruction
// of `fused` (null for none: plain code, a single step, the original code).
inline KeyHint* get_member_hint(const FusedCode* fused, const Instruction& get) noexcept {
    const std::uint32_t n = method_site_index(get) - 1;
    return fused && n < fused->field_hints.size() ? &fused->field_hints[n] : nullptr;
}
inline KeyHint* set_member_hint(const FusedCode* fused, const Instruction& set) noexcept {
    const std::uint32_t n = set.d - 1;
    return fused && n < fused->field_hints.size() ? &fused->field_hints[n] : nullptr;
}

// Whether QV_PLAIN_CODE=1 was set when the process started: a debugging
// switch under which the runnable code is the compiled code one to one (no
// groups, no steps of their own, variables in cells), so that the tests can
// run every program both ways and compare.
bool plain_code_requested();

// Overrides the switch for chunks lowered from now on, in this process: the
// run fuzz target lowers each program both ways in one process.
void set_plain_code(bool plain);

// The runnable copy of `chunk`'s code; operands of grouped instructions are
// checked against the chunk here, so the group step needs no bounds checks.
// Its registers are renamed by liveness (register_renaming.h) unless the
// code is plain.
FusedCode fuse_chunk_code(const Chunk& chunk);
// The same with the chunk's register numbers: what the renaming reads.
FusedCode fuse_chunk_code_keeping_registers(const Chunk& chunk);

}  // namespace qv
