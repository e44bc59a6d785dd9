// Renaming the registers of runnable code by liveness (register_renaming.h).
#include "vm/register_renaming.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "vm/control_flow.h"
#include "vm/instruction_operands.h"

namespace qv {
namespace {

// Bit sets of at most this many bits in all (liveness and interference).
constexpr std::size_t kMaxBits = std::size_t{1} << 22;

bool is_loop_step(std::uint8_t op) {
    return op == static_cast<std::uint8_t>(RunnableKind::LoopCountStep) ||
           op == static_cast<std::uint8_t>(RunnableKind::LoopRangeStep) ||
           op == static_cast<std::uint8_t>(RunnableKind::LoopEachStep);
}

std::uint32_t* field_word(Instruction& i, int field) {
    switch (field) {
        case 0: return &i.a;
        case 1: return &i.b;
        case 2: return &i.c;
        default: return &i.d;
    }
}

// Calls `rename(word)` for every register field of `i` as compiled kind `as`
// reads it; lists are the pool's.
template <class Rename>
void for_each_register_field(Instruction& i, Opcode as, Rename&& rename) {
    const DescribedOperands& operands = kDescribedOperands[static_cast<std::uint8_t>(as)];
    for_each_described_operand(operands, i.flags, [&](std::string_view, std::string_view code, int field) {
        if (field >= 0 && code.front() == 'r') rename(*field_word(i, field));
    });
}

// One step of the register walk of a runnable kind's row (runnable_kinds.h):
// a register field of its own, an operand in place that is a register when
// the instruction's flags say so, or every register field as a compiled kind
// reads them, that kind named in the row or the compiled instruction's at
// the same index.
struct RegisterStep {
    enum Kind : std::uint8_t { Field, FieldInRegisters, AsKind, AsCompiled } kind = Field;
    std::uint8_t value = 0;  // the field (0-3: a-d) or the compiled kind
};

struct RunnableRegisterSteps {
    static constexpr std::size_t kMost = 8;
    RegisterStep step[kMost];
    std::uint8_t count = 0;
};

// Every runnable kind's row parsed once, when the program is built.
constexpr auto kRunnableRegisterSteps = [] {
    std::array<RunnableRegisterSteps, std::size(kRunnableKindInfo)> table{};
    for (std::size_t k = 0; k < table.size(); ++k) {
        RunnableRegisterSteps& steps = table[k];
        auto add = [&](RegisterStep step) {
            if (steps.count == RunnableRegisterSteps::kMost) throw "a row with too many register operands";
            steps.step[steps.count++] = step;
        };
        std::string_view rest = kRunnableKindInfo[k].operands;
        while (!rest.empty()) {
            const std::size_t space = rest.find(' ');
            const std::string_view operand = rest.substr(0, space);
            rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
            if (operand.front() == '=') {
                // Bare: as the compiled instruction at the same index.
                if (operand.size() == 1) {
                    add({RegisterStep::AsCompiled, 0});
                } else {
                    add({RegisterStep::AsKind, static_cast<std::uint8_t>(compiled_kind_named(operand.substr(1)))});
                }
                continue;
            }
            // `field.name:code`: only register operands are renamed, and the
            // operands in place that are registers.
            const std::size_t colon = operand.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view code = operand.substr(colon + 1);
            const char field = operand.front();
            if (field < 'a' || field > 'd' || (code != "r" && code != "q")) continue;
            add({code == "r" ? RegisterStep::Field : RegisterStep::FieldInRegisters,
                 static_cast<std::uint8_t>(field - 'a')});
        }
    }
    return table;
}();

// The same for runnable instruction `i` standing at `pc`, its fields read
// by its kind's row.
template <class Rename>
void for_each_runnable_register_field(const Chunk& chunk, std::size_t pc, Instruction& i, Rename&& rename) {
    const auto op = static_cast<std::uint8_t>(i.op);
    if (op < kOpcodeCount) {
        for_each_register_field(i, i.op, rename);
        return;
    }
    const RunnableRegisterSteps& steps = kRunnableRegisterSteps[op - kOpcodeCount];
    for (std::uint8_t k = 0; k < steps.count; ++k) {
        const RegisterStep step = steps.step[k];
        if (step.kind == RegisterStep::Field) {
            rename(*field_word(i, step.value));
            continue;
        }
        if (step.kind == RegisterStep::FieldInRegisters) {
            // An operand in place: a register when its flag says so.
            if (local_operand_in_registers(static_cast<char>('a' + step.value), i.flags))
                rename(*field_word(i, step.value));
            continue;
        }
        const Opcode as = step.kind == RegisterStep::AsKind ? static_cast<Opcode>(step.value)
                          : pc < chunk.code.size()          ? chunk.code[pc].op
                                                            : Opcode::End;
        if (static_cast<std::uint8_t>(as) < kOpcodeCount) for_each_register_field(i, as, rename);
    }
}

// Calls `each(position)` for every register entry of `i`'s list in the
// pool; false when the list lies outside it.
template <class Each>
bool for_each_list_register(const Chunk& chunk, const Instruction& i, Each&& each) {
    bool ok = true;
    for_each_operand(i, [&](std::string_view, std::string_view code, std::uint32_t) {
        if (code.front() != '[' || (code != "[r]" && code != "[nr]" && code != "[nrb]")) return;
        const std::size_t stride = Chunk::list_stride(i.op), n = i.list_count();
        if (std::size_t{i.list_offset()} + n * stride > chunk.operand_lists.size()) {
            ok = false;
            return;
        }
        const std::size_t at = code == "[r]" ? 0 : 1;
        for (std::size_t k = 0; k < n; ++k) each(std::size_t{i.list_offset()} + k * stride + at);
    });
    return ok;
}

void set_bit(std::uint64_t* set, std::uint32_t r) { set[r / 64] |= std::uint64_t{1} << (r % 64); }

template <class Each>
void for_each_bit(const std::uint64_t* set, std::size_t words, Each&& each) {
    for (std::size_t w = 0; w < words; ++w)
        for (std::uint64_t bits = set[w]; bits; bits &= bits - 1)
            each(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits))));
}

}  // namespace

RegisterLiveness register_liveness(const Chunk& chunk, const FusedCode& fused) {
    RegisterLiveness live;
    const std::vector<Instruction>& code = chunk.code;
    const std::size_t n = code.size(), slots = std::size_t{chunk.register_count} + 1;
    const std::size_t words = (slots + 63) / 64;
    if (n == 0 || fused.code.size() < n || n * words * 64 > kMaxBits) return live;
    live.slots = slots;
    live.words = words;
    std::vector<std::uint64_t>& uses = live.reads;
    uses.assign(n * words, 0);
    live.writes.resize(n);
    bool in_bounds = true;
    auto use = [&](std::size_t pc, std::uint32_t r) {
        if (r < slots) set_bit(&uses[pc * words], r);
        else in_bounds = false;
    };
    std::vector<std::uint32_t> catch_targets;
    for (std::size_t pc = 0; pc < n && in_bounds; ++pc) {
        const Instruction& i = code[pc];
        if (static_cast<std::uint8_t>(i.op) >= kOpcodeCount) return live;
        in_bounds = for_each_register_read(chunk, i, [&](std::uint32_t r) { use(pc, r); }) && in_bounds;
        if (auto r = register_written(i)) {
            in_bounds = in_bounds && *r < slots;
            live.writes[pc].add(*r);
        }
        if (i.op == Opcode::TryBegin && i.a < n) catch_targets.push_back(i.a);
        // A lowered loop's step reads its start's operands in place.
        if (pc > 0 && is_loop_step(static_cast<std::uint8_t>(fused.code[pc].op)))
            in_bounds = for_each_register_read(chunk, code[pc - 1], [&](std::uint32_t r) { use(pc, r); }) && in_bounds;
    }
    for (const MethodSite& site : fused.method_sites) {
        if (site.call_pc >= n || site.lookup_pc >= n || site.lookup_pc == 0) return live;
        // The Call finds the receiver in the object's register.
        use(site.call_pc, site.object);
        // A lookup in place of its name's load writes its result there; a
        // lookup has one site, so no instruction gets a third write.
        if (site.key_skipped && !live.writes[site.lookup_pc - 1].add(code[site.lookup_pc].a)) return live;
        if (site.receiver_skipped && !live.writes[site.lookup_pc - 2].add(code[site.lookup_pc].a)) return live;
    }
    if (!in_bounds) return live;
    for (auto& w : live.writes)
        for (std::uint32_t r : w)
            if (r >= slots) return live;

    live.live_in.assign(n * words, 0);
    live.live_out.assign(n * words, 0);
    // Instructions whose successors' `live_in` grew wait in `pending`,
    // swept from the last; a grown handler entry wakes them all.
    const ControlFlow flow(code);
    std::vector<std::uint8_t> catch_target(n, 0), pending(n, 1);
    for (std::uint32_t t : catch_targets) catch_target[t] = 1;
    std::vector<std::uint64_t> at_catch(words, 0), next(words);
    std::size_t at = n, restart = 0;  // restart: one past the last pending one from `at` on
    auto wake = [&](std::size_t pc) {
        if (pending[pc]) return;
        pending[pc] = 1;
        if (pc >= at) restart = std::max(restart, pc + 1);
    };
    for (std::size_t from = n; from > 0;) {
        restart = 0;
        for (at = from; at-- > 0;) {
            if (!pending[at]) continue;
            pending[at] = 0;
            const std::size_t pc = at;
            std::copy(at_catch.begin(), at_catch.end(), next.begin());
            for (std::uint32_t to : flow.successors(pc))
                for (std::size_t w = 0; w < words; ++w) next[w] |= live.live_in[to * words + w];
            std::copy(next.begin(), next.end(), &live.live_out[pc * words]);
            // Before it: what it reads, and what is live after it that it
            // does not write (its compiled destination).
            if (auto r = register_written(code[pc])) next[*r / 64] &= ~(std::uint64_t{1} << (*r % 64));
            std::uint64_t* in = &live.live_in[pc * words];
            bool changed = false;
            for (std::size_t w = 0; w < words; ++w) {
                const std::uint64_t merged = next[w] | uses[pc * words + w] | at_catch[w];
                changed = changed || merged != in[w];
                in[w] = merged;
            }
            if (!changed) continue;
            for (std::uint32_t p : flow.predecessors(pc)) wake(p);
            if (!catch_target[pc]) continue;
            bool grown = false;
            for (std::size_t w = 0; w < words; ++w) {
                grown = grown || (in[w] & ~at_catch[w]) != 0;
                at_catch[w] |= in[w];
            }
            if (!grown) continue;
            std::fill(pending.begin(), pending.end(), 1);
            restart = n;
        }
        from = restart;
    }
    live.known = true;
    return live;
}

RegisterRenaming plan_register_renaming(const Chunk& chunk, const FusedCode& fused) {
    RegisterRenaming plan;
    const std::size_t slots = std::size_t{chunk.register_count} + 1;
    if (slots * slots > kMaxBits) return plan;
    const RegisterLiveness live = register_liveness(chunk, fused);
    if (!live.known) return plan;
    const std::size_t words = live.words, n = chunk.code.size();
    // interferes[r]: the registers that may not share r's number.
    std::vector<std::uint64_t> interferes(slots * words, 0);
    std::vector<bool> used(slots, false);
    auto conflict = [&](std::uint32_t a, std::uint32_t b) {
        if (a == b) return;
        set_bit(&interferes[a * words], b);
        set_bit(&interferes[b * words], a);
    };
    for (std::size_t pc = 0; pc < n; ++pc) {
        for_each_bit(&live.live_in[pc * words], words, [&](std::uint32_t r) { used[r] = true; });
        for (std::uint32_t d : live.writes[pc]) {
            used[d] = true;
            for_each_bit(&live.live_out[pc * words], words, [&](std::uint32_t r) { conflict(d, r); });
            for_each_bit(&live.reads[pc * words], words, [&](std::uint32_t r) { conflict(d, r); });
        }
    }
    // Registers read before any write hold Empty from the start.
    for_each_bit(&live.live_in[0], words, [&](std::uint32_t a) {
        for_each_bit(&live.live_in[0], words, [&](std::uint32_t b) { conflict(a, b); });
    });
    // Lowest number free of every interfering register numbered before.
    plan.number.assign(slots, 0);
    std::vector<std::uint32_t> taken_by(slots, UINT32_MAX);
    std::uint32_t count = 0;
    for (std::uint32_t r = 0; r < slots; ++r) {
        if (!used[r]) continue;
        for_each_bit(&interferes[r * words], words, [&](std::uint32_t other) {
            if (other < r && used[other]) taken_by[plan.number[other]] = r;
        });
        std::uint32_t c = 0;
        while (taken_by[c] == r) ++c;
        plan.number[r] = c;
        count = std::max(count, c + 1);
    }
    plan.count = count;
    return plan;
}

void rename_registers(const Chunk& chunk, FusedCode& fused) {
    const RegisterRenaming plan = plan_register_renaming(chunk, fused);
    if (plan.number.empty()) return;
    const std::uint32_t old_slots = chunk.register_count + 1, new_slots = plan.count + 1;
    if (new_slots >= old_slots) return;
    // Variables' registers follow the smaller register file.
    auto renamed = [&](std::uint32_t r) { return r < old_slots ? plan.number[r] : r - old_slots + new_slots; };
    auto rename = [&](std::uint32_t& r) { r = renamed(r); };

    // The compiled code and pool with the new numbers, checked once here.
    std::vector<Instruction> original = chunk.code;
    std::vector<std::uint32_t> lists = chunk.operand_lists;
    bool in_bounds = true;
    for (Instruction& i : original) {
        for_each_register_field(i, i.op, [&](std::uint32_t& r) {
            rename(r);
            in_bounds = in_bounds && r < new_slots;
        });
        in_bounds = for_each_list_register(chunk, i, [&](std::size_t at) {
            lists[at] = renamed(chunk.operand_lists[at]);
            in_bounds = in_bounds && lists[at] < new_slots;
        }) && in_bounds;
    }
    if (!in_bounds) return;

    for (std::size_t pc = 0; pc < fused.code.size(); ++pc)
        for_each_runnable_register_field(chunk, pc, fused.code[pc], rename);
    for (FusedGroup& g : fused.groups) {
        for (std::size_t k = 0; k < g.loads; ++k) rename(g.load[k].reg);
        rename(g.dst);
        if (!g.member) {
            rename(g.lhs);
            rename(g.rhs);
            if (g.lhs_base == OperandBase::Register) rename(g.lhs_index);
            if (g.rhs_base == OperandBase::Register) rename(g.rhs_index);
        }
    }
    for (MethodSite& site : fused.method_sites) rename(site.object);
    // Clear lists: registers by their new numbers (once each), variables
    // after the smaller register file.
    auto renumber_list = [&](std::vector<std::uint32_t>& list) {
        std::vector<std::uint32_t> registers, variables;
        for (std::uint32_t r : list) {
            if (r < old_slots) registers.push_back(plan.number[r]);
            else variables.push_back(r - old_slots + new_slots);
        }
        std::sort(registers.begin(), registers.end());
        registers.erase(std::unique(registers.begin(), registers.end()), registers.end());
        registers.insert(registers.end(), variables.begin(), variables.end());
        list = std::move(registers);
    };
    renumber_list(fused.written);
    renumber_list(fused.written_with_locals);
    for (std::vector<std::uint32_t>& list : fused.return_clears) renumber_list(list);
    fused.original = std::move(original);
    fused.operand_lists = std::move(lists);
    fused.register_slots = new_slots;
    fused.registers_renamed = true;
}

}  // namespace qv
