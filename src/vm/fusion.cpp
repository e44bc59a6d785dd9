// Finding the instruction groups of a chunk (see fusion.h).
#include "vm/fusion.h"

#include "lang/token.h"
#include "vm/condition_jumps.h"
#include "vm/control_flow.h"
#include "vm/instruction_operands.h"
#include "vm/loop_lowering.h"
#include "vm/members.h"
#include "vm/register_renaming.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace qv {
namespace {

bool is_load(const Instruction& i) { return i.op == Opcode::LoadName || i.op == Opcode::LoadConst; }

FusedLoad load_of(const Chunk& chunk, const Instruction& i) {
    const bool is_const = i.op == Opcode::LoadConst;
    return FusedLoad{i.a, i.b, is_const, !is_const && chunk.is_local(i.b)};
}

// Whether `load` reads the variable `this`.
bool loads_this(const Chunk& chunk, const FusedLoad& load) {
    return !load.is_const && chunk.names.list[load.operand] == "this";
}

// The kinds that hand the running function's cells to code outside the loop.
bool sees_cells(Opcode op) {
    switch (op) {
        case Opcode::MakeFunction:
        case Opcode::MakeClass:
        case Opcode::RenderTemplate:
        case Opcode::Use:
        case Opcode::DefineConst:
        case Opcode::Destructure:
        case Opcode::IterNextDestructure: return true;
        default: return false;
    }
}

// Variables in registers take one register per name slot.
constexpr std::size_t kSlotRegisterLimit = 4096;

bool load_in_bounds(const Chunk& chunk, const Instruction& i) {
    const std::uint32_t slots = chunk.register_count + 1;
    if (i.a >= slots) return false;
    return i.op == Opcode::LoadConst ? i.b < chunk.constants.size() : i.b < chunk.names.list.size();
}

// For each ReturnValue of `code`, the registers some path from the start to
// it writes (by instructions not in `unwritten`, below `slots`), in
// increasing order; empty lists elsewhere. None at all for code with a
// handler (a throw may reach it from anywhere) or too large to follow.
std::vector<std::vector<std::uint32_t>> registers_written_before_returns(const std::vector<Instruction>& code,
                                                                        const std::vector<bool>& unwritten,
                                                                        std::size_t slots) {
    constexpr std::size_t kMaxBits = std::size_t{1} << 22;
    const std::size_t n = code.size();
    const std::size_t words = (slots + 63) / 64;
    if (n == 0 || words == 0 || n * words * 64 > kMaxBits) return {};
    for (const Instruction& i : code)
        if (i.op == Opcode::TryBegin || static_cast<std::uint8_t>(i.op) >= kOpcodeCount) return {};
    // `reach[pc]`: the registers written on some path to pc (before it runs).
    // Instructions whose `reach` grew wait in `pending`, swept in order.
    const ControlFlow flow(code);
    std::vector<std::uint64_t> reach(n * words, 0);
    std::vector<std::uint8_t> reached(n, 0), pending(n, 0);
    reached[0] = 1;
    pending[0] = 1;
    std::size_t at = 0, restart = n;  // restart: the first pending one before `at`
    auto join = [&](std::size_t to, const std::uint64_t* from) {
        bool changed = !reached[to];
        reached[to] = 1;
        std::uint64_t* into = &reach[to * words];
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t merged = into[w] | from[w];
            changed = changed || merged != into[w];
            into[w] = merged;
        }
        if (changed && !pending[to]) {
            pending[to] = 1;
            if (to <= at) restart = std::min(restart, to);
        }
    };
    std::vector<std::uint64_t> out(words);
    for (std::size_t from = 0; from < n;) {
        restart = n;
        for (at = from; at < n; ++at) {
            if (!pending[at]) continue;
            pending[at] = 0;
            std::copy_n(&reach[at * words], words, out.begin());
            if (auto r = register_written(code[at]); r && !unwritten[at] && *r < slots)
                out[*r / 64] |= std::uint64_t{1} << (*r % 64);
            for (std::uint32_t to : flow.successors(at)) join(to, out.data());
        }
        from = restart;
    }
    std::vector<std::vector<std::uint32_t>> at_returns(n);
    for (std::size_t pc = 0; pc < n; ++pc) {
        if (code[pc].op != Opcode::ReturnValue) continue;
        // A return no path reaches keeps the whole lists.
        for (std::uint32_t r = 0; r < slots; ++r)
            if (!reached[pc] || (reach[pc * words + r / 64] >> (r % 64) & 1)) at_returns[pc].push_back(r);
    }
    return at_returns;
}

// The registers a Call reads and writes all lie in the window, and its list
// in the pool.
bool registers_in_bounds(const Chunk& chunk, const Instruction& call, std::uint32_t slots) {
    bool ok = call.a < slots && call.b < slots;
    ok = for_each_register_read(chunk, call, [&](std::uint32_t r) { ok = ok && r < slots; }) && ok;
    return ok;
}

// The head of a group with operands in place: a step of its own for its
// operator and tail, or the general one.
std::uint8_t local_group_opcode(const FusedGroup& group) {
    const auto op = static_cast<TokenKind>(group.op);
    if (group.tail == FusedTail::Store || group.tail == FusedTail::StoreDiscard) {
#define QV_LOCAL_CASE(name) \
        if (op == TokenKind::name) return static_cast<std::uint8_t>(RunnableKind::Stored##name);
        QV_STORED_OPERATORS(QV_LOCAL_CASE)
#undef QV_LOCAL_CASE
    }
    if (group.tail == FusedTail::None) {
#define QV_LOCAL_CASE(name) \
        if (op == TokenKind::name) return static_cast<std::uint8_t>(RunnableKind::Plain##name);
        QV_STORED_OPERATORS(QV_LOCAL_CASE)
#undef QV_LOCAL_CASE
    }
    if (group.tail == FusedTail::JumpIfFalse || group.tail == FusedTail::JumpIfTrue) {
#define QV_LOCAL_CASE(name) \
        if (op == TokenKind::name) return static_cast<std::uint8_t>(RunnableKind::Jump##name);
        QV_JUMP_OPERATORS(QV_LOCAL_CASE)
#undef QV_LOCAL_CASE
    }
    return kFusedOpcode;
}

// The operands of a group with a step of its own, in its head (whose `d`
// numbers the group): `a` and `b` the operands' slots, constants or
// registers, `c` the store's slot, the result's register or the jump's
// target, `x` the instructions after the head (for a result in its
// register, those before the Binary), and the flags which operands are
// variables or registers and whether the group ends with a Jump (after a
// store) or jumps when true (after a comparison).
// A variable operand is read from its register, `slots` (the register file's
// size) beyond the registers.
void encode_local_group(Instruction& head, const FusedGroup& group, std::uint32_t slots) {
    auto in_file = [&](OperandBase base, std::uint32_t index) {
        return base == OperandBase::Variable ? slots + index : index;
    };
    head.a = in_file(group.lhs_base, group.lhs_index);
    head.b = in_file(group.rhs_base, group.rhs_index);
    head.c = group.tail == FusedTail::None ? group.dst : group.tail_operand;
    head.x = static_cast<std::uint8_t>(group.length - 1);
    const bool stored = group.tail == FusedTail::Store || group.tail == FusedTail::StoreDiscard;
    auto bits = [](OperandBase base, std::uint8_t variable, std::uint8_t reg) {
        return base == OperandBase::Variable ? variable | reg : base == OperandBase::Register ? reg : 0;
    };
    head.flags = static_cast<std::uint8_t>(bits(group.lhs_base, kLocalLhsVariable, kLocalLhsRegister) |
                                           bits(group.rhs_base, kLocalRhsVariable, kLocalRhsRegister) |
                                           ((stored ? group.then_jump : group.tail == FusedTail::JumpIfTrue)
                                                ? kLocalJumpFlag
                                                : 0));
}

// A private Binary group of a store whose operands are constants or
// captured variables and whose store is to a captured variable: its step on
// the cells (RunnableKind::CellStored...), its head encoded as
// encode_local_group encodes one, the flags telling variables. kFusedOpcode
// otherwise.
std::uint8_t cell_group_opcode(const Chunk& chunk, Instruction& head, const FusedGroup& group) {
    const bool stores = group.tail == FusedTail::Store || group.tail == FusedTail::StoreDiscard;
    if (!group.private_registers || !stores || group.member || group.loads == 0 ||
        group.lhs_from == kFromRegister || group.rhs_from == kFromRegister || chunk.is_local(group.tail_operand))
        return kFusedOpcode;
    for (std::size_t k = 0; k < group.loads; ++k)
        if (!group.load[k].is_const && chunk.is_local(group.load[k].operand)) return kFusedOpcode;
    std::uint8_t op = kFusedOpcode;
    const auto binary = static_cast<TokenKind>(group.op);
#define QV_LOCAL_CASE(name) \
    if (binary == TokenKind::name) op = static_cast<std::uint8_t>(RunnableKind::CellStored##name);
    QV_CELL_STORED_OPERATORS(QV_LOCAL_CASE)
#undef QV_LOCAL_CASE
    if (op == kFusedOpcode) return op;
    const FusedLoad& lhs = group.load[group.lhs_from];
    const FusedLoad& rhs = group.load[group.rhs_from];
    head.a = lhs.operand;
    head.b = rhs.operand;
    head.c = group.tail_operand;
    head.x = static_cast<std::uint8_t>(group.length - 1);
    head.flags = static_cast<std::uint8_t>((lhs.is_const ? 0 : kLocalLhsVariable) |
                                           (rhs.is_const ? 0 : kLocalRhsVariable) |
                                           (group.then_jump ? kLocalJumpFlag : 0));
    return op;
}

// Sets a Binary group's local_operands and operand places when it has them.
void mark_local_operands(const Chunk& chunk, FusedGroup& group) {
    if (!group.private_registers) return;
    for (std::size_t k = 0; k < group.loads; ++k)
        if (!group.load[k].is_const && !group.load[k].own) return;
    const bool stores = group.tail == FusedTail::Store || group.tail == FusedTail::StoreDiscard;
    if (stores && !chunk.is_local(group.tail_operand)) return;
    auto place = [&](std::uint8_t from, std::uint32_t reg, OperandBase& base, std::uint32_t& index) {
        if (from == kFromRegister) {
            base = OperandBase::Register;
            index = reg;
        } else {
            base = group.load[from].is_const ? OperandBase::Constant : OperandBase::Variable;
            index = group.load[from].operand;
        }
    };
    place(group.lhs_from, group.lhs, group.lhs_base, group.lhs_index);
    place(group.rhs_from, group.rhs, group.rhs_base, group.rhs_index);
    group.local_operands = true;
}

// Whether the instruction at `k` is the Discard of register `r`.
bool discards_at(const std::vector<Instruction>& code, std::size_t k, std::uint32_t r) {
    return k < code.size() && code[k].op == Opcode::Discard && code[k].a == r;
}

// A store (of `src`) at `k` followed by the Discard of its value, and a
// Jump after that, goes on past them: `x` 1, and the jump flag.
void mark_discard_after(const std::vector<Instruction>& code, Instruction& store, std::size_t k,
                        std::uint32_t src) {
    store.x = 0;
    store.flags = 0;
    if (discards_at(code, k + 1, src)) {
        store.x = 1;
        if (k + 2 < code.size() && code[k + 2].op == Opcode::Jump) store.flags = kLocalJumpFlag;
    }
}

// Whether `i` assigns the variable in name slot `slot`.
bool assigns_variable(const Instruction& i, std::uint32_t slot) {
    switch (i.op) {
        case Opcode::StoreName: return i.a == slot;
        case Opcode::IterNext:
            return (i.has(kOperandPresent0) && i.a == slot) || (i.has(kOperandPresent1) && i.b == slot);
        case Opcode::TryBegin: return i.b == slot;
        default: return sees_cells(i.op);
    }
}

// The jumps of a code as (target, source) pairs in target order, to find
// those landing in a range without a table as long as the code.
struct JumpsByTarget {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> jumps;

    explicit JumpsByTarget(const std::vector<Instruction>& code) {
        for (std::size_t k = 0; k < code.size(); ++k)
            if (const std::uint32_t* t = const_cast<Instruction&>(code[k]).target_slot())
                jumps.emplace_back(*t, static_cast<std::uint32_t>(k));
        std::sort(jumps.begin(), jumps.end());
    }
    // Whether a jump from outside [lo, hi] lands in (lo, hi].
    bool entered(std::size_t lo, std::size_t hi) const {
        auto it = std::upper_bound(jumps.begin(), jumps.end(), std::pair<std::uint32_t, std::uint32_t>(
                                                                    static_cast<std::uint32_t>(lo), UINT32_MAX));
        for (; it != jumps.end() && it->first <= hi; ++it)
            if (it->second <= lo + 1 || it->second >= hi) return true;
        return false;
    }
};

// The last instruction reading each register (its only one where a count
// of reads gives 1); code.size() for none.
std::vector<std::uint32_t> last_readers(const Chunk& chunk) {
    const std::vector<Instruction>& code = chunk.code;
    const std::uint32_t slots = chunk.register_count + 1;
    std::vector<std::uint32_t> reader(slots, static_cast<std::uint32_t>(code.size()));
    for (std::size_t k = 0; k < code.size(); ++k)
        for_each_register_read(chunk, code[k], [&](std::uint32_t r) {
            if (r < slots) reader[r] = static_cast<std::uint32_t>(k);
        });
    return reader;
}

// The member stores of a function whose variables may live in registers
// (MemberStore), their loads and SetMembers given their kinds. `reads`
// counts each register's reads. The store of a candidate is the one reader
// of its object's register, so each candidate looks only at the code
// between its loads and that reader.
void find_member_stores(const Chunk& chunk, FusedCode& fused, const std::vector<std::uint32_t>& reads) {
    const std::vector<Instruction>& code = chunk.code;
    const std::uint32_t slots = chunk.register_count + 1;
    const std::vector<std::uint32_t> reader = last_readers(chunk);
    const JumpsByTarget jumps(code);
    for (std::size_t i0 = 0; i0 + 2 < code.size(); ++i0) {
        const Instruction& object = code[i0];
        const Instruction& key = code[i0 + 1];
        if (object.op != Opcode::LoadName || !load_in_bounds(chunk, object) || !load_in_bounds(chunk, key) ||
            object.a == key.a || reads[object.a] != 1 || reads[key.a] != 1)
            continue;
        const bool key_is_variable = key.op == Opcode::LoadName;
        if (key_is_variable ? !chunk.is_local(key.b) : key.op != Opcode::LoadConst) continue;
        if (fused.code[i0].op != object.op || fused.code[i0 + 1].op != key.op) continue;  // in a group
        const bool own = chunk.is_local(object.b);
        if (!own && chunk.names.list[object.b] != "this") continue;
        // The SetMember that reads them, with nothing between assigning the
        // variable or writing the registers.
        const std::size_t m = reader[object.a];
        if (m < i0 + 2 || m >= code.size() || code[m].op != Opcode::SetMember || code[m].a != object.a ||
            code[m].b != key.a)
            continue;
        bool clear = true;
        for (std::size_t k = i0 + 2; k < m && clear; ++k) {
            const Instruction& i = code[k];
            const auto written = register_written(i);
            clear = !assigns_variable(i, object.b) && !(key_is_variable && assigns_variable(i, key.b)) &&
                    !(written && (*written == object.a || *written == key.a));
        }
        if (!clear || code[m].c >= slots || fused.code[m].op != Opcode::SetMember) continue;
        // No jump from outside lands between the loads and the store.
        if (jumps.entered(i0, m) || fused.member_stores.size() >= UINT32_MAX) continue;
        MemberStore store;
        store.object_slot = object.b;
        store.key = key.b;
        store.object_pc = static_cast<std::uint32_t>(i0);
        store.own = own;
        store.through_this = !own && chunk.span_at(i0) != nullptr;
        fused.code[i0].op = static_cast<Opcode>(RunnableKind::LoadForStore);
        fused.code[i0].flags = own ? kLocalLhsVariable : 0;
        Instruction& set = fused.code[m];
        set.op = static_cast<Opcode>(key_is_variable ? RunnableKind::SetMemberByVariable
                                                     : RunnableKind::SetMemberInPlace);
        set.d = static_cast<std::uint32_t>(fused.member_stores.size());
        mark_discard_after(code, set, m, set.c);
        fused.member_stores.push_back(store);
    }
}

// Whether `i` loads a variable the function declares itself.
bool loads_own_variable(const Chunk& chunk, const Instruction& i) {
    return i.op == Opcode::LoadName && load_in_bounds(chunk, i) && chunk.is_local(i.b);
}

// The same, or a load of a constant.
bool loads_own_variable_or_constant(const Chunk& chunk, const Instruction& i) {
    return loads_own_variable(chunk, i) || (i.op == Opcode::LoadConst && load_in_bounds(chunk, i));
}

// mark_discard_after for a head that stands for the code up to the store
// at `k`, with the target of the Jump that goes with it in its `d`.
void mark_tail_after(const std::vector<Instruction>& code, Instruction& head, std::size_t k, std::uint32_t src) {
    mark_discard_after(code, head, k, src);
    head.d = head.flags & kLocalJumpFlag ? code[k + 2].a : 0;
}

// Makes `head` a step of `kind` with operands `a`, `b`, `c` and `flags`
// that stands for the code up to the store at `k` of register `src`.
void make_store_head(const std::vector<Instruction>& code, Instruction& head, RunnableKind kind, std::uint32_t a,
                     std::uint32_t b, std::uint32_t c, std::size_t k, std::uint32_t src, std::uint8_t flags) {
    head.op = static_cast<Opcode>(kind);
    head.a = a;
    head.b = b;
    head.c = c;
    mark_tail_after(code, head, k, src);
    head.flags = static_cast<std::uint8_t>(head.flags | flags);
}

// The element stores `a[i] = v` of a function whose variables may live in
// registers, where `a` and `i` are its own variables and `v` one of them or
// a constant, loaded right before the SetMember into registers only it (and
// the Discard of the value after it) reads, with no jump landing between:
// the head at the object's load stands for all of them (ElementStore).
// The rest are member stores' (find_member_stores, which runs after).
// Out of line, as find_element_sums: inlined, they leave the lowering's
// small helpers out of line instead.
[[gnu::noinline]] void find_element_stores(const Chunk& chunk, FusedCode& fused,
                                           const std::vector<std::uint32_t>& reads,
                                           const std::vector<bool>& targeted) {
    const std::vector<Instruction>& code = chunk.code;
    const std::uint32_t slots = chunk.register_count + 1;
    auto own_load = [&](std::size_t k) { return loads_own_variable(chunk, code[k]); };
    for (std::size_t i0 = 0; i0 + 3 < code.size(); ++i0) {
        const Instruction &object = code[i0], &key = code[i0 + 1], &value = code[i0 + 2], &set = code[i0 + 3];
        if (set.op != Opcode::SetMember || !own_load(i0) || !own_load(i0 + 1) ||
            !loads_own_variable_or_constant(chunk, value))
            continue;
        if (set.a != object.a || set.b != key.a || set.c != value.a || object.a == key.a || object.a == value.a ||
            key.a == value.a || reads[object.a] != 1 || reads[key.a] != 1)
            continue;
        const bool discards = discards_at(code, i0 + 4, value.a);
        if (reads[value.a] != (discards ? 2u : 1u) || targeted[i0 + 1] || targeted[i0 + 2] || targeted[i0 + 3] ||
            (discards && targeted[i0 + 4]))
            continue;
        bool untouched = true;
        for (std::size_t k = i0; k <= i0 + 3; ++k) untouched = untouched && fused.code[k].op == code[k].op;
        if (!untouched || set.a >= slots) continue;
        make_store_head(code, fused.code[i0], RunnableKind::ElementStore, key.b, value.b, object.b, i0 + 3, value.a,
                        kLocalLhsVariable | (value.op == Opcode::LoadName ? kLocalRhsVariable : 0));
        i0 += 3;
    }
}

// The other element stores `a[k] = v` of such a function whose value `v`
// is its own variable or a constant, loaded right before the SetMember into
// a register only it (and the Discard after it) reads, with no jump landing
// between: the head at the value's load stands for both and reads the
// object and the key, computed into registers, where the SetMember would
// (ElementStoreByRegister). After the member stores, which take theirs.
[[gnu::noinline]] void find_element_stores_by_register(const Chunk& chunk, FusedCode& fused,
                                                       const std::vector<std::uint32_t>& reads,
                                                       const std::vector<bool>& targeted) {
    const std::vector<Instruction>& code = chunk.code;
    const std::uint32_t slots = chunk.register_count + 1;
    for (std::size_t v = 0; v + 1 < code.size(); ++v) {
        const Instruction &value = code[v], &set = code[v + 1];
        if (set.op != Opcode::SetMember || !loads_own_variable_or_constant(chunk, value) || set.c != value.a ||
            set.a == value.a || set.b == value.a || set.a >= slots || set.b >= slots || set.c >= slots ||
            targeted[v + 1] || fused.code[v].op != value.op || fused.code[v + 1].op != set.op)
            continue;
        const bool discards = discards_at(code, v + 2, value.a);
        if (reads[value.a] != (discards ? 2u : 1u) || (discards && targeted[v + 2])) continue;
        make_store_head(code, fused.code[v], RunnableKind::ElementStoreByRegister, value.b, set.a, set.b, v + 1,
                        value.a, value.op == Opcode::LoadName ? kLocalLhsVariable : 0);
        ++v;
    }
}

// The sums `s = s + a[i]` of a function whose variables may live in
// registers, where `s`, `a` and `i` are its own variables (`i` or an Int
// constant; reads by name are the Member group's): the loads, the
// GetMember, the Binary + and the StoreName (and the Discard and Jump after
// it), into registers only they read and with no jump landing between,
// stand as AddElement at the first load; the groups after it stay for its
// fallback.
[[gnu::noinline]] void find_element_sums(const Chunk& chunk, FusedCode& fused,
                                         const std::vector<std::uint32_t>& reads,
                                         const std::vector<bool>& targeted) {
    const std::vector<Instruction>& code = chunk.code;
    const std::uint32_t slots = chunk.register_count + 1;
    auto own_load = [&](std::size_t k) { return loads_own_variable(chunk, code[k]); };
    for (std::size_t p = 0; p + 5 < code.size(); ++p) {
        const Instruction &sum = code[p], &array = code[p + 1], &index = code[p + 2], &get = code[p + 3],
                          &add = code[p + 4], &store = code[p + 5];
        if (get.op != Opcode::GetMember || add.op != Opcode::Binary ||
            static_cast<TokenKind>(add.x) != TokenKind::Plus || store.op != Opcode::StoreName ||
            fused.code[p].op != sum.op || !own_load(p) || !own_load(p + 1) ||
            !loads_own_variable_or_constant(chunk, index) ||
            (index.op == Opcode::LoadConst && !chunk.constants[index.b].is_int()))
            continue;
        const std::uint32_t rs = sum.a, ra = array.a, ri = index.a, rm = get.a, rb = add.a;
        if (rs == ra || rs == ri || ra == ri || rm == rs || get.b != ra || get.c != ri || add.b != rs ||
            add.c != rm || store.b != rb || store.a != sum.b || rm >= slots || rb >= slots)
            continue;
        const bool discards = discards_at(code, p + 6, rb);
        if (reads[rs] != 1 || reads[ra] != 1 || reads[ri] != 1 || reads[rm] != 1 ||
            reads[rb] != (discards ? 2u : 1u))
            continue;
        bool entered = false;
        for (std::size_t k = p + 1; k <= p + (discards ? 6 : 5); ++k) entered = entered || targeted[k];
        if (entered) continue;
        make_store_head(code, fused.code[p], RunnableKind::AddElement, sum.b, index.b, array.b, p + 5, rb,
                        index.op == Opcode::LoadName ? kLocalRhsVariable : 0);
        p += 5;
    }
}

// The built-in method a call by this name may run in its own step.
InlineMethod inline_method_named(std::string_view name) {
    if (name == "push") return InlineMethod::Push;
    if (name == "len") return InlineMethod::Len;
    if (name == "fill") return InlineMethod::Fill;
    if (name == "get") return InlineMethod::Get;
    if (name == "char_at") return InlineMethod::CharAt;
    if (name == "sqrt") return InlineMethod::Sqrt;
    return InlineMethod::None;
}

// The method calls of a code (MethodSite): every GetMember whose key is a
// String constant loaded just before it and whose result the one Call
// reading it calls. `reads` counts each register's reads.
std::vector<MethodSite> find_method_sites(const Chunk& chunk, const std::vector<std::uint32_t>& reads,
                                          const std::vector<bool>& targeted) {
    const std::vector<Instruction>& code = chunk.code;
    const std::uint32_t slots = chunk.register_count + 1;
    const std::vector<std::uint32_t> reader = last_readers(chunk);
    const JumpsByTarget jumps(code);
    std::vector<MethodSite> sites;
    for (std::size_t g = 1; g < code.size(); ++g) {
        const Instruction& get = code[g];
        const Instruction& key = code[g - 1];
        if (get.op != Opcode::GetMember || get.a >= slots || get.b >= slots || get.c >= slots || get.a == get.b ||
            key.op != Opcode::LoadConst || key.a != get.c || key.b >= chunk.constants.size() ||
            !chunk.constants[key.b].is_string() || reads[get.a] != 1)
            continue;
        const std::size_t c = reader[get.a];
        if (c <= g || c >= code.size() || code[c].op != Opcode::Call || code[c].b != get.a ||
            !registers_in_bounds(chunk, code[c], slots))
            continue;
        bool clear = true;
        for (std::size_t k = g + 1; k < c && clear; ++k) {
            const auto written = register_written(code[k]);
            clear = !(written && (*written == get.a || *written == get.b));
        }
        if (!clear || jumps.entered(g, c) || sites.size() >= kMethodSiteLimit) continue;
        MethodSite site;
        site.lookup_pc = static_cast<std::uint32_t>(g);
        site.call_pc = static_cast<std::uint32_t>(c);
        site.object = get.b;
        site.key_constant = key.b;
        site.inline_method = inline_method_named(chunk.constants[key.b].text());
        site.name_mark = ObjectMap::key_mark(chunk.constants[key.b].text());
        site.key_skipped = reads[key.a] == 1 && !targeted[g];
        if (site.key_skipped && g >= 2) {
            const Instruction& object = code[g - 2];
            bool skipped = object.op == Opcode::LoadName && object.a == get.b && load_in_bounds(chunk, object) &&
                           chunk.is_local(object.b) && reads[get.b] == 1 && !targeted[g - 1];
            for (std::size_t k = g + 1; k < c && skipped; ++k) skipped = !assigns_variable(code[k], object.b);
            site.receiver_skipped = skipped;
            site.receiver_slot = object.b;
        }
        sites.push_back(site);
    }
    return sites;
}

// Gives every GetMember and SetMember still single (or inside a group,
// run when it falls back) its hint (field_hints).
void number_member_instructions(FusedCode& fused) {
    for (Instruction& i : fused.code) {
        if (fused.field_hints.size() + 1 >= kMethodSiteLimit) break;
        if (i.op != Opcode::GetMember && i.op != Opcode::SetMember) continue;
        fused.field_hints.emplace_back();
        const auto number = static_cast<std::uint32_t>(fused.field_hints.size());
        if (i.op == Opcode::GetMember) set_method_site_index(i, number);
        else i.d = number;
    }
}

// The keys of the objects and classes the code makes (member_keys).
void share_member_keys(const Chunk& chunk, FusedCode& fused) {
    std::vector<std::uint32_t> slots;
    for (const Instruction& i : chunk.code) {
        if (i.op != Opcode::MakeObject && i.op != Opcode::MakeClass) continue;
        const std::size_t stride = Chunk::list_stride(i.op);
        if (std::size_t{i.list_offset()} + std::size_t{i.list_count()} * stride > chunk.operand_lists.size())
            continue;
        const std::span<const std::uint32_t> list = chunk.list(i);
        for (std::size_t k = 0; k < list.size(); k += stride)
            if (list[k] < chunk.names.list.size()) slots.push_back(list[k]);
    }
    if (slots.empty()) return;
    std::unordered_map<std::string_view, const Value*> constants;
    for (const Value& c : chunk.constants)
        if (c.is_string()) constants.emplace(c.text(), &c);
    fused.member_keys.resize(chunk.names.list.size());
    for (std::uint32_t slot : slots) {
        Text& key = fused.member_keys[slot];
        if (key) continue;
        const std::string_view name = chunk.names.list[slot];
        const auto it = constants.find(name);
        key = it != constants.end() ? it->second->text_ref() : StringObject::make(name);
    }
}

// Each site's member read and Call become its steps.
void install_method_sites(FusedCode& fused, std::vector<MethodSite> sites) {
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        MethodSite& site = sites[i];
        // Only an object load no group took, in code whose runs may hold
        // their variables in registers.
        const std::uint32_t object_pc = site.lookup_pc - 2;
        site.receiver_skipped = site.receiver_skipped && fused.slot_registers &&
                                fused.code[object_pc].op == Opcode::LoadName;
        const std::uint32_t at = site.lookup_pc - site.key_skipped - site.receiver_skipped;
        Instruction& lookup = fused.code[at];
        lookup = fused.code[sites[i].lookup_pc];
        lookup.op = static_cast<Opcode>(site.receiver_skipped ? RunnableKind::MethodLookupOnVariable
                                                              : RunnableKind::MethodLookup);
        lookup.d = index;
        Instruction& call = fused.code[sites[i].call_pc];
        call.op = static_cast<Opcode>(RunnableKind::MethodCall);
        set_method_site_index(call, index);
    }
    fused.method_sites = std::move(sites);
}

}  // namespace

namespace {

std::atomic<bool>& plain_code_switch() {
    static std::atomic<bool> plain = [] {
        const char* v = std::getenv("QV_PLAIN_CODE");
        return v && std::string_view(v) == "1";
    }();
    return plain;
}

}  // namespace

bool plain_code_requested() { return plain_code_switch().load(std::memory_order_relaxed); }

void set_plain_code(bool plain) { plain_code_switch().store(plain, std::memory_order_relaxed); }

FusedCode fuse_chunk_code_keeping_registers(const Chunk& chunk) {
    const bool plain = plain_code_requested();
    FusedCode fused;
    // Room for the end marker up front: appending it to an exact copy would
    // double the copy.
    fused.code.reserve(chunk.code.size() + 1);
    fused.code.assign(chunk.code.begin(), chunk.code.end());
    for (Instruction& i : fused.code)
        if (static_cast<std::uint8_t>(i.op) >= kOpcodeCount) i.op = static_cast<Opcode>(kUnknownOpcode);
    const std::vector<Instruction>& code = chunk.code;
    const std::uint32_t slots = chunk.register_count + 1;

    // How often each register is read, and which instructions are jumped to.
    std::vector<std::uint32_t> reads(slots, 0);
    std::vector<bool> targeted(code.size(), false);
    bool reads_known = true;
    for (const Instruction& i : code) {
        reads_known = reads_known && for_each_register_read(chunk, i, [&](std::uint32_t r) {
            if (r < slots) ++reads[r];
        });
        if (const std::uint32_t* t = const_cast<Instruction&>(i).target_slot(); t && *t < code.size())
            targeted[*t] = true;
    }

    // The method calls, found first: a member read of one is better left
    // to its own step than made the head of a member read's group.
    std::vector<MethodSite> method_sites;
    if (!plain && reads_known) method_sites = find_method_sites(chunk, reads, targeted);
    std::vector<bool> method_lookup(code.size(), false);
    for (const MethodSite& site : method_sites) method_lookup[site.lookup_pc] = true;

    // The conditional jumps sent straight on; the tests they skip are
    // reached only by the compiled jumps of fallbacks, at the last
    // instruction of any group, which reads what those wrote.
    std::vector<std::uint32_t> threaded;
    if (!plain && reads_known) threaded = thread_condition_jumps(chunk, reads);
    std::vector<bool> skipped_tests;
    if (!threaded.empty()) {
        skipped_tests.assign(code.size(), false);
        for (std::size_t j = 0; j < code.size(); ++j)
            if (threaded[j] != kNotThreaded) skipped_tests[code[j].b] = true;
    }
    auto threads = [&](std::size_t j) { return !threaded.empty() && threaded[j] != kNotThreaded; };
    auto no_interior_targets = [&](std::size_t pc, std::size_t end) {
        for (std::size_t k = pc + 1; k < end; ++k)
            if (targeted[k] && (skipped_tests.empty() || !skipped_tests[k])) return false;
        return true;
    };
    auto own_reads = [&](std::size_t pc, std::size_t end, std::uint32_t reg) {
        std::uint32_t n = 0;
        for (std::size_t k = pc; k < end; ++k)
            for_each_register_read(chunk, code[k], [&](std::uint32_t r) { n += r == reg; });
        return n;
    };
    // Whether only the instructions in [pc, end) read `reg`.
    auto read_only_within = [&](std::size_t pc, std::size_t end, std::uint32_t reg) {
        return reads[reg] == own_reads(pc, end, reg);
    };
    // Private: every read of the group's registers in [pc, end) is the
    // group's own, and only its first instruction is a jump target.
    auto is_private = [&](std::size_t pc, std::size_t end, const FusedGroup& group) {
        if (!reads_known || !no_interior_targets(pc, end)) return false;
        for (std::size_t k = 0; k < group.loads; ++k)
            if (!read_only_within(pc, end, group.load[k].reg)) return false;
        // A member read and a Binary without a tail write their result anyway.
        return group.member || group.tail == FusedTail::None || read_only_within(pc, end, group.dst);
    };
    // Instructions whose register a group's step leaves unwritten.
    std::vector<bool> unwritten(code.size(), false);
    auto add_group = [&](std::size_t pc, FusedGroup group) {
        if (group.private_registers) {
            for (std::size_t k = 0; k < group.loads; ++k) unwritten[pc + k] = true;
            if (!group.member && group.tail != FusedTail::None) unwritten[pc + group.loads] = true;
            if (group.tail_copies) unwritten[pc + group.loads + 1] = true;
        }
        Instruction& head = fused.code[pc];
        head.op = static_cast<Opcode>(group.local_operands ? local_group_opcode(group) : kFusedOpcode);
        head.d = static_cast<std::uint32_t>(fused.groups.size());
        if (static_cast<std::uint8_t>(head.op) != kFusedOpcode) {
            encode_local_group(head, group, slots);
        } else if (const std::uint8_t cell_op = cell_group_opcode(chunk, head, group); cell_op != kFusedOpcode) {
            head.op = static_cast<Opcode>(cell_op);
        } else if (group.returns_load && (group.load[0].is_const || group.load[0].own)) {
            // A returned load with a step of its own: `a` the slot or constant.
            head.op = static_cast<Opcode>(RunnableKind::Return);
            head.a = group.load[0].operand;
            head.flags = group.load[0].own ? kLocalLhsVariable : 0;
        } else if (group.returns_load) {
            // A returned variable that is not the function's own: most often
            // a captured one, read from its cell (`a` its slot).
            head.op = static_cast<Opcode>(RunnableKind::CellReturn);
            head.a = group.load[0].operand;
        } else if (group.member && group.private_registers &&
                   (group.load[0].own || loads_this(chunk, group.load[0])) &&
                   (group.load[1].is_const || group.load[1].own)) {
            // A member read with a step of its own: `a` the object's slot,
            // `b` the key's slot or constant, `c` the result's register.
            head.op = static_cast<Opcode>(RunnableKind::Member);
            head.a = group.load[0].operand;
            head.b = group.load[1].operand;
            head.c = group.dst;
            head.flags = static_cast<std::uint8_t>((group.load[1].own ? kLocalRhsVariable : 0) |
                                                   (group.through_this ? kLocalThroughThis : 0) |
                                                   (group.load[0].own ? 0 : kLocalObjectIsThis));
        }
        fused.groups.push_back(group);
    };

    // At `at`, a conditional jump on a variable's load or on a register
    // copied by the Move before it (the `&&` and `||` of conditions, whose
    // copy only that jump or the test it is sent on to reads): made a Test
    // head, its load and copy left undone. Its length, or 0 for none.
    auto truth_test = [&](std::size_t at) -> std::size_t {
        // Quick refusals first: this runs at every instruction.
        const Opcode first = code[at].op;
        if (first != Opcode::Move && first != Opcode::LoadName) return 0;
        if (at + 1 >= code.size() || (code[at + 1].op != Opcode::Move && !is_truth_jump(code[at + 1]))) return 0;
        std::size_t k = at;
        bool variable = false;
        std::uint32_t operand = 0, value = 0;
        if (code[k].op == Opcode::LoadName && load_in_bounds(chunk, code[k]) && chunk.is_local(code[k].b)) {
            variable = true;
            operand = code[k].b;
            value = code[k].a;
            ++k;
        }
        std::optional<std::uint32_t> copy;
        if (k < code.size() && code[k].op == Opcode::Move && code[k].a != code[k].b && code[k].a < slots &&
            code[k].b < slots) {
            if (!variable) operand = value = code[k].b;
            if (code[k].b != value) return 0;
            copy = code[k].a;
            ++k;
        }
        // A jump on a register alone has its own step.
        if (k >= code.size() || !is_truth_jump(code[k]) || (!variable && !copy)) return 0;
        const Instruction& jump = code[k];
        std::uint32_t target = jump.b;
        if (copy && jump.a == *copy && reads[*copy] == 1) {
            // It tests the copy.
        } else if (jump.a == value && (!copy || threads(k))) {
            if (copy) target = threaded[k];
        } else {
            return 0;
        }
        if (!no_interior_targets(at, k + 1) || (variable && !read_only_within(at, k + 1, value))) return 0;
        Instruction& head = fused.code[at];
        head.op = static_cast<Opcode>(RunnableKind::Test);
        head.a = operand;
        head.b = 0;
        head.c = target;
        head.d = 0;
        head.x = static_cast<std::uint8_t>(k - at);
        head.flags = static_cast<std::uint8_t>((variable ? kLocalLhsVariable : kLocalLhsRegister) |
                                               (jump.op == Opcode::JumpIfTrue ? kLocalJumpFlag : 0));
        for (std::size_t u = at; u < k; ++u) unwritten[u] = true;
        return k + 1 - at;
    };

    std::size_t pc = plain ? code.size() : 0;
    while (pc < code.size()) {
        if (fused.groups.size() >= UINT32_MAX) break;
        // A member read: a loaded object and key (a text constant, or any
        // loaded key for element reads).
        if (pc + 2 < code.size() && is_load(code[pc]) && load_in_bounds(chunk, code[pc]) &&
            is_load(code[pc + 1]) && load_in_bounds(chunk, code[pc + 1]) && code[pc + 2].op == Opcode::GetMember &&
            code[pc].a != code[pc + 1].a && code[pc + 2].a < slots && code[pc + 2].b == code[pc].a &&
            code[pc + 2].c == code[pc + 1].a) {
            // A method call's member read has steps of its own.
            if (method_lookup[pc + 2]) {
                ++pc;
                continue;
            }
            const Instruction& obj = code[pc];
            FusedGroup group;
            group.member = true;
            group.loads = 2;
            group.load[0] = load_of(chunk, obj);
            group.load[1] = load_of(chunk, code[pc + 1]);
            group.dst = code[pc + 2].a;
            group.through_this = obj.op == Opcode::LoadName && chunk.names.list[obj.b] == "this" &&
                                 chunk.span_at(pc) != nullptr;
            group.private_registers = is_private(pc, pc + 3, group);
            add_group(pc, group);
            pc += 3;
            continue;
        }
        // A load of the returned value.
        if (pc + 1 < code.size() && is_load(code[pc]) && load_in_bounds(chunk, code[pc]) &&
            code[pc + 1].op == Opcode::ReturnValue && code[pc + 1].a == code[pc].a && reads_known &&
            no_interior_targets(pc, pc + 2) && read_only_within(pc, pc + 2, code[pc].a)) {
            FusedGroup group;
            group.returns_load = true;
            group.loads = 1;
            group.load[0] = load_of(chunk, code[pc]);
            group.tail = FusedTail::Return;
            group.private_registers = true;
            add_group(pc, group);
            pc += 2;
            continue;
        }
        // A conditional jump on a variable or a register (RunnableKind::Test).
        if (const std::size_t length = reads_known ? truth_test(pc) : 0; length != 0) {
            pc += length;
            continue;
        }
        // Up to two loads, then the Binary.
        std::size_t loads = 0;
        while (loads < 2 && pc + loads < code.size() && is_load(code[pc + loads]) &&
               load_in_bounds(chunk, code[pc + loads]))
            ++loads;
        const std::size_t bin = pc + loads;
        // Without loads, only a returned, stored or tested Binary is worth
        // a group.
        const bool returned = bin + 1 < code.size() && code[bin + 1].op == Opcode::ReturnValue &&
                              code[bin + 1].a == code[bin].a;
        const bool stored_or_tested =
            bin + 1 < code.size() &&
            ((code[bin + 1].op == Opcode::StoreName && code[bin + 1].b == code[bin].a) ||
             (is_truth_jump(code[bin + 1]) && code[bin + 1].a == code[bin].a) ||
             (code[bin + 1].op == Opcode::Move && code[bin + 1].b == code[bin].a));
        if ((loads == 0 && !returned && !stored_or_tested) || bin >= code.size() || code[bin].op != Opcode::Binary ||
            code[bin].a >= slots || code[bin].b >= slots || code[bin].c >= slots) {
            ++pc;
            continue;
        }
        const Instruction& b = code[bin];
        FusedGroup group;
        group.loads = static_cast<std::uint8_t>(loads);
        group.op = b.x;
        group.dst = b.a;
        group.lhs = b.b;
        group.rhs = b.c;
        for (std::size_t k = 0; k < loads; ++k) {
            const Instruction& l = code[pc + k];
            group.load[k] = load_of(chunk, l);
            // A later load of the same register replaces an earlier one.
            if (b.b == l.a) group.lhs_from = static_cast<std::uint8_t>(k);
            if (b.c == l.a) group.rhs_from = static_cast<std::uint8_t>(k);
        }
        std::size_t end = bin + 1;
        if (end < code.size()) {
            const Instruction& t = code[end];
            if (t.op == Opcode::StoreName && t.b == b.a && t.a < chunk.names.list.size()) {
                group.tail = FusedTail::Store;
                group.tail_operand = t.a;
                ++end;
                if (discards_at(code, end, b.a)) {
                    group.tail = FusedTail::StoreDiscard;
                    ++end;
                }
            } else if ((t.op == Opcode::JumpIfFalse || t.op == Opcode::JumpIfTrue) && t.a == b.a) {
                group.tail = t.op == Opcode::JumpIfFalse ? FusedTail::JumpIfFalse : FusedTail::JumpIfTrue;
                group.tail_operand = t.b;
                ++end;
            } else if (returned) {
                group.tail = FusedTail::Return;
                ++end;
            } else if (t.op == Opcode::Move && t.b == b.a && t.a != b.a && t.a < slots && end + 1 < code.size() &&
                       is_truth_jump(code[end + 1]) && reads_known) {
                // The copy of `&&` or `||` and a jump on it, or on the
                // result sent straight on (condition_jumps.h).
                const Instruction& jump = code[end + 1];
                const bool tests_copy = jump.a == t.a && reads[t.a] == 1;
                if (tests_copy || (jump.a == b.a && threads(end + 1))) {
                    group.tail = jump.op == Opcode::JumpIfFalse ? FusedTail::JumpIfFalse : FusedTail::JumpIfTrue;
                    group.tail_operand = tests_copy ? jump.b : threaded[end + 1];
                    group.tail_copies = true;
                    end += 2;
                }
            }
        }

        group.private_registers = is_private(pc, end, group);
        // So is a copied one.
        if (group.tail_copies && !group.private_registers) {
            group.tail = FusedTail::None;
            group.tail_copies = false;
            end = bin + 1;
            group.private_registers = is_private(pc, end, group);
        }
        // A returned result is only worth it unwritten.
        if (group.tail == FusedTail::Return && !group.private_registers) {
            if (loads == 0) {
                ++pc;
                continue;
            }
            group.tail = FusedTail::None;
            end = bin + 1;
            group.private_registers = is_private(pc, end, group);
        }
        mark_local_operands(chunk, group);
        // Without loads, a stored or tested Binary is worth only a step of
        // its own.
        if (loads == 0 && group.tail != FusedTail::Return &&
            (!group.local_operands || local_group_opcode(group) == kFusedOpcode)) {
            ++pc;
            continue;
        }
        // The Jump reads no register, so landing on it from elsewhere
        // needs nothing of the group.
        if ((group.tail == FusedTail::Store || group.tail == FusedTail::StoreDiscard) && end < code.size() &&
            code[end].op == Opcode::Jump) {
            group.then_jump = true;
            group.jump_target = code[end].a;
            ++end;
        }
        group.length = static_cast<std::uint8_t>(end - pc);
        add_group(pc, group);
        pc = end;
    }

    fused.slot_registers = !plain && chunk.names.list.size() <= kSlotRegisterLimit;
    for (const Instruction& i : code) fused.slot_registers = fused.slot_registers && !sees_cells(i.op);
    if (fused.slot_registers && reads_known) {
        // Element stores of a variable or constant first: the array case
        // in one step; other stores by a variable key are member stores.
        find_element_stores(chunk, fused, reads, targeted);
        find_member_stores(chunk, fused, reads);
        find_element_sums(chunk, fused, reads, targeted);
        find_element_stores_by_register(chunk, fused, reads, targeted);
    }
    if (!plain) {
        // Before the method sites: a lookup is a copy of its GetMember.
        number_member_instructions(fused);
        share_member_keys(chunk, fused);
        install_method_sites(fused, std::move(method_sites));
    }

    // Single instructions with steps of their own. Instructions inside a
    // group run from here too after the group fell back to its originals.
    for (std::size_t k = 0; k < (plain ? 0 : code.size()); ++k) {
        Instruction& single = fused.code[k];
        const Instruction& o = code[k];
        if (single.op != o.op) continue;  // a group's head
        auto becomes = [&](RunnableKind op) { single.op = static_cast<Opcode>(op); };
        if (o.op == Opcode::LoadConst && load_in_bounds(chunk, o)) {
            becomes(RunnableKind::LoadConst);
        } else if (o.op == Opcode::LoadName && load_in_bounds(chunk, o)) {
            becomes(chunk.is_local(o.b) ? RunnableKind::LoadLocal : RunnableKind::Global);
        } else if (o.op == Opcode::StoreName && o.a < chunk.names.list.size() && o.b < slots &&
                   chunk.is_local(o.a)) {
            becomes(RunnableKind::StoreLocal);
            mark_discard_after(code, single, k, o.b);
        } else if (o.op == Opcode::Call && registers_in_bounds(chunk, o, slots)) {
            becomes(RunnableKind::ScriptCall);
        } else if (o.op == Opcode::Binary && o.a < slots && o.b < slots && o.c < slots) {
            becomes(RunnableKind::Binary);
        } else if (o.op == Opcode::SetMember && o.a < slots && o.b < slots && o.c < slots) {
            becomes(RunnableKind::SetMember);
            mark_discard_after(code, single, k, o.c);
        }
    }
    if (!plain && reads_known) {
        std::vector<std::uint32_t> writers(slots, 0), last_writer(slots, 0);
        for (std::size_t k = 0; k < code.size(); ++k)
            if (auto r = register_written(code[k]); r && *r < slots) {
                ++writers[*r];
                last_writer[*r] = static_cast<std::uint32_t>(k);
            }
        lower_loops(chunk, fused, RegisterUse{reads, writers, last_writer});
    }
    fused.code.push_back(ins::make(static_cast<Opcode>(kCodeEndOpcode)));
    for (std::uint32_t s = 0; s < chunk.names.list.size(); ++s)
        if (chunk.is_local(s)) fused.own_slots.push_back(s);

    std::vector<bool> written(slots, false);
    for (std::size_t k = 0; k < code.size(); ++k)
        if (auto r = register_written(code[k]); r && !unwritten[k] && *r < slots && !written[*r]) {
            written[*r] = true;
            fused.written.push_back(*r);
        }
    // A run with its variables in registers reads member stores' objects
    // and keys in place; their loads write nothing unless they fall back,
    // which makes the run clear its whole window.
    std::vector<bool> in_place(slots, false);
    for (const MemberStore& store : fused.member_stores) {
        const std::uint32_t object = code[store.object_pc].a, key = code[store.object_pc + 1].a;
        in_place[object] = reads[object] == 1;
        in_place[key] = reads[key] == 1;
    }
    const auto this_slot = name_table_lookup(chunk.names, "this");
    const bool this_register = this_slot && !chunk.is_local(*this_slot);
    // The registers of a run with its variables in registers: those of
    // `registers` not read in place, then its variables and `this`.
    auto with_locals = [&](const std::vector<std::uint32_t>& registers) {
        std::vector<std::uint32_t> list;
        for (std::uint32_t r : registers)
            if (!in_place[r]) list.push_back(r);
        for (std::uint32_t s : fused.own_slots) list.push_back(static_cast<std::uint32_t>(slots) + s);
        if (this_register) list.push_back(static_cast<std::uint32_t>(slots) + *this_slot);
        return list;
    };
    fused.written_with_locals = with_locals(fused.written);
    if (this_register)
        for (const Instruction& i : code) fused.this_assigned = fused.this_assigned || assigns_variable(i, *this_slot);
    if (!plain) {
        const std::vector<std::vector<std::uint32_t>> at_returns = registers_written_before_returns(code, unwritten, slots);
        for (std::size_t k = 0; k < at_returns.size(); ++k) {
            if (code[k].op != Opcode::ReturnValue || at_returns[k].size() >= fused.written.size()) continue;
            fused.return_clears.push_back(at_returns[k]);
            fused.return_clears.push_back(with_locals(at_returns[k]));
            fused.code[k].d = static_cast<std::uint32_t>(fused.return_clears.size() / 2);
        }
    }
    fused.register_slots = slots;
    fused.original = chunk.code;
    fused.operand_lists = chunk.operand_lists;
    return fused;
}

FusedCode fuse_chunk_code(const Chunk& chunk) {
    FusedCode fused = fuse_chunk_code_keeping_registers(chunk);
    // Plain code keeps the compiled numbers one to one.
    if (!plain_code_requested()) rename_registers(chunk, fused);
    return fused;
}

}  // namespace qv
