// The translation of a chunk into runnable code (code.h): one forward pass
// over the compiled instructions after a look at who reads and writes each
// register. A load whose register only the next consumer reads, of a
// constant or of a variable held in a register, becomes that consumer's
// operand; a result that only a store into such a variable reads is written
// there at once; a comparison whose answer only the jump after it reads
// jumps itself; a member read whose bound method only a call calls becomes
// the call's method lookup. Everything else keeps one instruction, and the
// kinds no hot path needs run as the compiled instruction itself (Op::Step).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "lang/name_homes.h"
#include "lang/token.h"
#include "vm/exec/code.h"

namespace qv::exec {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;
// The most registers a window may hold: the operands are 16 bits wide, one
// value (kNoTag) kept for "none".
constexpr std::uint32_t kMostRegisters = 65000;

// The registers an instruction reads and the one it writes, as the
// compiled code numbers them.
template <class Read, class Write>
void visit_registers(const Chunk& chunk, const Instruction& i, Read&& read, Write&& write) {
    auto list = [&](std::uint32_t stride, std::uint32_t at) {
        const std::span<const std::uint32_t> l = chunk.list(i);
        for (std::size_t k = at; k < l.size(); k += stride) read(l[k]);
    };
    switch (i.op) {
        case Opcode::LoadConst:
        case Opcode::LoadName:
        case Opcode::MakeFunction: write(i.a); break;
        case Opcode::RenderTemplate:
        case Opcode::Move:
        case Opcode::IncDec:
        case Opcode::Not:
        case Opcode::BitNot:
        case Opcode::IterStart:
            read(i.b);
            write(i.a);
            break;
        case Opcode::StoreName:
        case Opcode::DefineConst: read(i.b); break;
        case Opcode::Destructure:
        case Opcode::Use:
        case Opcode::IterNextDestructure:
        case Opcode::JumpIfFalse:
        case Opcode::JumpIfTrue:
        case Opcode::JumpIfNullish:
        case Opcode::Print:
        case Opcode::Discard:
        case Opcode::ReturnValue:
        case Opcode::Throw: read(i.a); break;
        case Opcode::Binary:
        case Opcode::GetMember:
            read(i.b);
            read(i.c);
            write(i.a);
            break;
        case Opcode::SetMember:
            read(i.a);
            read(i.b);
            read(i.c);
            break;
        case Opcode::MakeArray:
            list(1, 0);
            write(i.a);
            break;
        case Opcode::MakeObject:
            list(2, 1);
            write(i.a);
            break;
        case Opcode::MakeClass:
            list(3, 1);
            write(i.a);
            break;
        case Opcode::ForCountStart:
            if (i.has(kOperandPresent0)) read(i.a);
            read(i.c);
            write(i.b);
            break;
        case Opcode::ForRangeStart:
            if (i.has(kOperandPresent0)) read(i.a);
            read(i.c);
            read(i.d);
            write(i.b);
            break;
        case Opcode::IterNext: read(i.c); break;
        case Opcode::Call:
            read(i.b);
            list(1, 0);
            write(i.a);
            break;
        case Opcode::Jump:
        case Opcode::TryBegin:
        case Opcode::TryEnd:
        case Opcode::End: break;
    }
}

// The jump target of an instruction, kNone for none.
std::uint32_t target_of(const Instruction& i) {
    switch (i.op) {
        case Opcode::Jump:
        case Opcode::TryBegin: return i.a;
        case Opcode::JumpIfFalse:
        case Opcode::JumpIfTrue:
        case Opcode::JumpIfNullish:
        case Opcode::IterNextDestructure: return i.b;
        case Opcode::IterNext: return i.d;
        default: return kNone;
    }
}

// The name slots an instruction names.
template <class Name>
void visit_names(const Chunk& chunk, const Instruction& i, Name&& name) {
    switch (i.op) {
        case Opcode::LoadName: name(i.b); break;
        case Opcode::StoreName:
        case Opcode::DefineConst: name(i.a); break;
        case Opcode::TryBegin: name(i.b); break;
        case Opcode::IterNext:
            if (i.has(kOperandPresent0)) name(i.a);
            if (i.has(kOperandPresent1)) name(i.b);
            break;
        case Opcode::Destructure: {
            const auto l = chunk.list(i);
            for (std::size_t k = 0; k < i.list_count(); ++k) name(l[k]);
            break;
        }
        case Opcode::MakeObject: {
            const auto l = chunk.list(i);
            for (std::size_t k = 0; k < l.size(); k += 2) name(l[k]);
            break;
        }
        case Opcode::MakeClass: {
            const auto l = chunk.list(i);
            for (std::size_t k = 0; k < l.size(); k += 3) name(l[k]);
            name(i.b);
            break;
        }
        case Opcode::Use:
        case Opcode::IterNextDestructure:
            for (std::uint32_t s : chunk.list(i)) name(s);
            break;
        default: break;
    }
}

// Whether every operand of the code lies within its chunk: registers,
// names, constants, functions, lists and jump targets. A chunk that fails
// runs on the reference interpreter, which reports each bad operand when
// it meets it.
bool operands_in_range(const Chunk& chunk) {
    const std::uint64_t registers = std::uint64_t{chunk.register_count} + 1;
    const std::size_t names = chunk.names.list.size();
    bool ok = true;
    for (const Instruction& i : chunk.code) {
        if (static_cast<std::uint8_t>(i.op) >= kOpcodeCount) return false;
        switch (i.op) {
            case Opcode::MakeArray:
            case Opcode::MakeObject:
            case Opcode::MakeClass:
            case Opcode::Destructure:
            case Opcode::IterNextDestructure:
            case Opcode::Use:
            case Opcode::Call: {
                const std::uint64_t words = std::uint64_t{i.list_count()} * Chunk::list_stride(i.op);
                if (std::uint64_t{i.list_offset()} + words > chunk.operand_lists.size()) return false;
                break;
            }
            default: break;
        }
        visit_registers(chunk, i, [&](std::uint32_t r) { ok = ok && r < registers; },
                        [&](std::uint32_t r) { ok = ok && r < registers; });
        visit_names(chunk, i, [&](std::uint32_t s) { ok = ok && s < names; });
        if (i.op == Opcode::LoadConst && i.b >= chunk.constants.size()) return false;
        if (i.op == Opcode::MakeFunction && i.b >= chunk.functions.size()) return false;
        if (const std::uint32_t t = target_of(i); t != kNone && t > chunk.code.size()) return false;
        if (!ok) return false;
    }
    return true;
}

bool is_comparison(TokenKind op) {
    switch (op) {
        case TokenKind::Less:
        case TokenKind::LessEqual:
        case TokenKind::Greater:
        case TokenKind::GreaterEqual:
        case TokenKind::Equal:
        case TokenKind::NotEqual: return true;
        default: return false;
    }
}

// Whether a Binary of that operator may fail, and so word its error from
// its operands' sources.
bool binary_may_fail(TokenKind op) {
    switch (op) {
        case TokenKind::Equal:
        case TokenKind::NotEqual:
        case TokenKind::StrictEqual:
        case TokenKind::StrictNotEqual:
        case TokenKind::And:
        case TokenKind::Or:
        case TokenKind::Coalesce: return false;
        default: return true;
    }
}

// The runnable op of a Binary's operator, plain (with_constant false) or
// with a constant right operand; Op::Binary / Op::BinaryK for the rest.
Op binary_op(TokenKind op, bool with_constant) {
    auto pick = [&](Op plain, Op constant) { return with_constant ? constant : plain; };
    switch (op) {
        case TokenKind::Plus: return pick(Op::Add, Op::AddK);
        case TokenKind::Minus: return pick(Op::Sub, Op::SubK);
        case TokenKind::Multiply: return pick(Op::Mul, Op::MulK);
        case TokenKind::Less: return pick(Op::Lt, Op::LtK);
        case TokenKind::LessEqual: return pick(Op::Le, Op::LeK);
        case TokenKind::Greater: return pick(Op::Gt, Op::GtK);
        case TokenKind::GreaterEqual: return pick(Op::Ge, Op::GeK);
        case TokenKind::Equal: return pick(Op::Eq, Op::EqK);
        case TokenKind::NotEqual: return pick(Op::Ne, Op::NeK);
        default: return pick(Op::Binary, Op::BinaryK);
    }
}

Op jump_op(TokenKind op, bool with_constant) {
    auto pick = [&](Op plain, Op constant) { return with_constant ? constant : plain; };
    switch (op) {
        case TokenKind::Less: return pick(Op::JumpLt, Op::JumpLtK);
        case TokenKind::LessEqual: return pick(Op::JumpLe, Op::JumpLeK);
        case TokenKind::Greater: return pick(Op::JumpGt, Op::JumpGtK);
        case TokenKind::GreaterEqual: return pick(Op::JumpGe, Op::JumpGeK);
        case TokenKind::Equal: return pick(Op::JumpEq, Op::JumpEqK);
        default: return pick(Op::JumpNe, Op::JumpNeK);
    }
}

// Whether an instruction's c words of the list pool at d are registers.
bool lists_registers(Op op) { return op == Op::Call || op == Op::MakeArray || op == Op::MakeObject; }

InlineMethod inline_method_named(std::string_view name) {
    if (name == "push") return InlineMethod::Push;
    if (name == "len") return InlineMethod::Len;
    if (name == "fill") return InlineMethod::Fill;
    if (name == "get") return InlineMethod::Get;
    if (name == "char_at") return InlineMethod::CharAt;
    if (name == "sqrt") return InlineMethod::Sqrt;
    return InlineMethod::None;
}

bool runs_as_step(Opcode op);

class Translator {
public:
    Translator(const Chunk& chunk, NameMode mode) : ch_(chunk), mode_(mode) {}

    std::unique_ptr<RunCode> run();

private:
    // ---- the look at the compiled code ----
    void count_uses();
    void place_variables();
    void plan_method_calls();
    void plan_folds();
    void plan_forwarding();
    void plan_jumps();
    void plan_blame();
    void plan_loops();
    void plan_register_reuse();
    void pack_window();
    // Whether the compiled instruction at pc runs as it is (Op::Step).
    bool steps(std::uint32_t pc) const {
        const Instruction& i = ch_.code[pc];
        if (!runs_as_step(i.op)) return false;
        switch (i.op) {
            case Opcode::IterStart: return loop_state_[i.a] == kNone;
            case Opcode::ForCountStart:
            case Opcode::ForRangeStart: return loop_state_[i.b] == kNone;
            default: return true;
        }
    }
    // Whether the instruction names its registers by their compiled numbers.
    bool names_compiled_registers(std::uint32_t pc) const {
        const Instruction& i = ch_.code[pc];
        return steps(pc) || (i.op == Opcode::IterNext && loop_state_[i.c] == kNone);
    }

    bool in_registers(std::uint32_t slot) const {
        return slot < out_->local_register.size() && out_->local_register[slot] != kNoTag;
    }
    // Whether reading `slot` can find nothing (and so blame an undefined name).
    bool name_may_be_undefined(std::uint32_t slot) const {
        switch (mode_) {
            case NameMode::TopLevel: return true;
            case NameMode::Cells:
            case NameMode::CapturedCells: return !in_registers(slot) && !ch_.is_local(slot);
            default: return !in_registers(slot);
        }
    }
    // The one non-Discard reader of register r, kNone when not exactly one.
    std::uint32_t only_reader(std::uint32_t r) const {
        return readers_[r].size() == 1 ? readers_[r][0] : kNone;
    }
    std::uint32_t only_writer(std::uint32_t r) const { return writers_[r].size() == 1 ? writers_[r][0] : kNone; }
    bool label_in(std::uint32_t after, std::uint32_t upto) const {
        for (std::uint32_t p = after + 1; p <= upto && p < label_.size(); ++p)
            if (label_[p]) return true;
        return false;
    }
    // Whether any instruction in (after, before) may write the variable of `slot`.
    bool slot_written_between(std::uint32_t slot, std::uint32_t after, std::uint32_t before) const {
        for (std::uint32_t p = after + 1; p < before; ++p) {
            const Instruction& i = ch_.code[p];
            bool writes = false;
            switch (i.op) {
                case Opcode::StoreName:
                case Opcode::DefineConst: writes = i.a == slot; break;
                case Opcode::IterNext:
                    writes = (i.has(kOperandPresent0) && i.a == slot) || (i.has(kOperandPresent1) && i.b == slot);
                    break;
                case Opcode::Destructure:
                case Opcode::Use:
                case Opcode::IterNextDestructure: writes = true; break;
                default: break;
            }
            if (writes) return true;
        }
        return false;
    }
    OperandBlame static_blame(std::uint32_t r, int depth = 0) const;
    void need_tag(std::uint32_t r);
    std::uint8_t this_kind(std::uint32_t r);

    // ---- emission ----
    void emit_instruction(std::uint32_t pc);
    void emit(RunInstr i, std::uint32_t origin) {
        out_->code.push_back(i);
        out_->origin.push_back(origin);
        writes_.emplace_back();
        if (op_has_flag(i.op, 'W')) note_written(i.a);
    }
    // A register the last instruction emitted writes.
    void note_written(std::uint16_t r) {
        written_[r] = true;
        writes_.back().push_back(r);
    }
    void plan_return_clears();
    // The window register read for compiled register r.
    std::uint16_t src(std::uint32_t r) const {
        return fold_reg_[r] != kNone ? static_cast<std::uint16_t>(fold_reg_[r]) : static_cast<std::uint16_t>(home_[r]);
    }
    // The window register compiled instruction pc writes for its register r.
    std::uint16_t dst(std::uint32_t pc, std::uint32_t r) const {
        return forward_[pc] != kNone ? static_cast<std::uint16_t>(forward_[pc]) : static_cast<std::uint16_t>(home_[r]);
    }
    std::uint16_t tag(std::uint32_t r) const { return out_->tag_of[r]; }
    void emit_tag_after(std::uint32_t pc);
    std::uint32_t add_field_site() {
        out_->field_sites.emplace_back();
        return static_cast<std::uint32_t>(out_->field_sites.size() - 1);
    }
    void share_member_keys();

    const Chunk& ch_;
    NameMode mode_;
    std::unique_ptr<RunCode> out_;
    std::uint32_t registers_ = 0;  // compiled: register_count + 1
    std::vector<std::vector<std::uint32_t>> readers_, writers_;  // by compiled register: the pcs
    std::vector<std::vector<std::uint32_t>> discards_;           // by register: the Discards reading it
    std::vector<bool> label_;
    std::vector<bool> skip_;             // by pc: emits nothing
    std::vector<std::uint32_t> fold_reg_;    // by register: the variable's register read in its place
    std::vector<std::uint32_t> fold_const_;  // by register: the constant read in its place
    std::vector<std::uint32_t> forward_;     // by pc: the variable's register its result goes to
    std::vector<bool> jump_fused_;           // by pc of a Binary: the jump after it is its own
    std::vector<std::uint32_t> method_call_; // by pc of a GetMember: the Call that calls its result
    std::vector<std::uint8_t> this_kind_;    // by pc of a member access: kNotThis, kThis, kThisByTag
    std::vector<bool> written_;              // by window register
    std::vector<std::vector<std::uint16_t>> writes_;  // by runnable instruction: the registers it writes
    std::unordered_map<std::uint32_t, std::uint32_t> site_of_call_;  // a method call's Call pc: its site
    std::uint32_t next_register_ = 0;        // the window so far
    // By compiled register of a loop's iterator: the first of the window
    // registers that hold its state instead (kNone: an iterator object),
    // and whether the loop is a range's.
    std::vector<std::uint32_t> loop_state_;
    std::vector<bool> loop_range_;
    std::vector<std::uint32_t> home_;        // by compiled register: the window register it lives in
};

void Translator::count_uses() {
    const std::size_t n = ch_.code.size();
    readers_.assign(registers_, {});
    writers_.assign(registers_, {});
    discards_.assign(registers_, {});
    label_.assign(n + 1, false);
    for (std::uint32_t pc = 0; pc < n; ++pc) {
        const Instruction& i = ch_.code[pc];
        if (i.op == Opcode::Discard) {
            discards_[i.a].push_back(pc);
        } else {
            visit_registers(ch_, i, [&](std::uint32_t r) { readers_[r].push_back(pc); },
                            [&](std::uint32_t r) { writers_[r].push_back(pc); });
        }
        if (const std::uint32_t t = target_of(i); t != kNone) label_[t] = true;
    }
}

void Translator::place_variables() {
    out_->local_register.assign(ch_.names.list.size(), kNoTag);
    next_register_ = registers_;
    if (mode_ == NameMode::Registers || mode_ == NameMode::RegistersWithThis) {
        for (std::uint32_t s = 0; s < ch_.names.list.size(); ++s)
            if (ch_.is_local(s)) out_->local_register[s] = static_cast<std::uint16_t>(next_register_++);
    } else if (mode_ == NameMode::CapturedCells) {
        const std::vector<NameHome> homes = resolve_name_homes(ch_);
        for (std::uint32_t s = 0; s < homes.size(); ++s)
            if (homes[s] == NameHome::Local) out_->local_register[s] = static_cast<std::uint16_t>(next_register_++);
    }
    if (mode_ == NameMode::RegistersWithThis) {
        if (auto slot = name_table_lookup(ch_.names, "this")) {
            if (out_->local_register[*slot] == kNoTag)
                out_->local_register[*slot] = static_cast<std::uint16_t>(next_register_++);
            out_->this_register = out_->local_register[*slot];
        }
    }
}

void Translator::plan_method_calls() {
    method_call_.assign(ch_.code.size(), kNone);
    for (std::uint32_t pc = 0; pc < ch_.code.size(); ++pc) {
        const Instruction& g = ch_.code[pc];
        if (g.op != Opcode::GetMember || g.a == g.b || g.a == g.c) continue;
        // The key: a String constant loaded for this read alone.
        const std::uint32_t key_writer = only_writer(g.c);
        if (key_writer == kNone || only_reader(g.c) != pc || !discards_[g.c].empty()) continue;
        const Instruction& key = ch_.code[key_writer];
        if (key.op != Opcode::LoadConst || !ch_.constants[key.b].is_string() || key_writer > pc ||
            label_in(key_writer, pc))
            continue;
        // The result: called by one Call, and read by nothing else.
        const std::uint32_t call_pc = only_reader(g.a);
        if (call_pc == kNone || call_pc <= pc || only_writer(g.a) != pc || !discards_[g.a].empty()) continue;
        const Instruction& call = ch_.code[call_pc];
        if (call.op != Opcode::Call || call.b != g.a) continue;
        bool among_args = false;
        for (std::uint32_t r : ch_.list(call)) among_args = among_args || r == g.a;
        if (among_args) continue;
        method_call_[pc] = call_pc;
    }
}

// A load read in place by its readers: all of them follow it in straight
// code (a compound assignment reads its object and key twice, `o.f += v`).
void Translator::plan_folds() {
    fold_reg_.assign(registers_, kNone);
    fold_const_.assign(registers_, kNone);
    for (std::uint32_t w = 0; w < ch_.code.size(); ++w) {
        const Instruction& load = ch_.code[w];
        if (load.op != Opcode::LoadName && load.op != Opcode::LoadConst) continue;
        const std::uint32_t r = load.a;
        if (only_writer(r) != w || readers_[r].empty()) continue;
        bool straight = true;
        for (std::uint32_t p : readers_[r]) straight = straight && p > w && !label_in(w, p);
        if (!straight) continue;
        if (load.op == Opcode::LoadConst) {
            // A constant becomes the right operand of a Binary, or the key
            // of a member access when it is a text.
            const bool text = ch_.constants[load.b].is_string();
            bool ok = true;
            for (std::uint32_t p : readers_[r]) {
                const Instruction& use = ch_.code[p];
                ok = ok && ((use.op == Opcode::Binary && use.c == r && use.b != r) ||
                            (use.op == Opcode::ReturnValue && use.a == r) ||
                            (use.op == Opcode::GetMember && use.c == r && use.b != r && text) ||
                            (use.op == Opcode::SetMember && use.b == r && use.a != r && use.c != r && text));
            }
            if (!ok) continue;
            fold_const_[r] = load.b;
            skip_[w] = true;
            continue;
        }
        // A variable in a register, read in place by consumers that take
        // any register: nothing between the load and its readers (or, for a
        // method call's object, the call) may assign the variable.
        if (!in_registers(load.b)) continue;
        bool ok = true;
        for (std::uint32_t p : readers_[r]) {
            const Instruction& use = ch_.code[p];
            switch (use.op) {
                case Opcode::Binary:
                case Opcode::GetMember:
                case Opcode::SetMember:
                case Opcode::Call:
                case Opcode::JumpIfFalse:
                case Opcode::JumpIfTrue:
                case Opcode::JumpIfNullish:
                case Opcode::ReturnValue:
                case Opcode::Throw:
                case Opcode::Print:
                case Opcode::StoreName:
                case Opcode::Move:
                case Opcode::IncDec:
                case Opcode::Not: break;
                default: ok = false; break;
            }
            if (!ok) break;
            std::uint32_t until = p;
            if (use.op == Opcode::GetMember && use.b == r && method_call_[p] != kNone) until = method_call_[p];
            ok = !slot_written_between(load.b, w, until);
            if (!ok) break;
        }
        if (!ok) continue;
        fold_reg_[r] = out_->local_register[load.b];
        skip_[w] = true;
    }
}

void Translator::plan_forwarding() {
    forward_.assign(ch_.code.size(), kNone);
    if (mode_ == NameMode::TopLevel || mode_ == NameMode::Cells) return;
    for (std::uint32_t p = 0; p + 1 < ch_.code.size(); ++p) {
        if (skip_[p]) continue;
        const Instruction& i = ch_.code[p];
        switch (i.op) {
            case Opcode::LoadConst:
            case Opcode::LoadName:
            case Opcode::Move:
            case Opcode::Binary:
            case Opcode::IncDec:
            case Opcode::Not:
            case Opcode::BitNot:
            case Opcode::GetMember:
            case Opcode::MakeArray:
            case Opcode::MakeObject:
            case Opcode::MakeFunction:
            case Opcode::Call: break;
            default: continue;
        }
        if (i.op == Opcode::GetMember && method_call_[p] != kNone) continue;
        const Instruction& store = ch_.code[p + 1];
        if (store.op != Opcode::StoreName || store.b != i.a || label_[p + 1] || !in_registers(store.a)) continue;
        if (only_writer(i.a) != p || only_reader(i.a) != p + 1) continue;
        forward_[p] = out_->local_register[store.a];
        skip_[p + 1] = true;
    }
}

void Translator::plan_jumps() {
    jump_fused_.assign(ch_.code.size(), false);
    for (std::uint32_t p = 0; p + 1 < ch_.code.size(); ++p) {
        const Instruction& b = ch_.code[p];
        if (skip_[p] || b.op != Opcode::Binary || !is_comparison(static_cast<TokenKind>(b.x))) continue;
        const Instruction& j = ch_.code[p + 1];
        if ((j.op != Opcode::JumpIfFalse && j.op != Opcode::JumpIfTrue) || j.a != b.a || label_[p + 1]) continue;
        if (only_writer(b.a) != p || only_reader(b.a) != p + 1 || forward_[p] != kNone) continue;
        jump_fused_[p] = true;
        skip_[p + 1] = true;
    }
}

OperandBlame Translator::static_blame(std::uint32_t r, int depth) const {
    OperandBlame b;
    const std::uint32_t w = only_writer(r);
    if (w == kNone || depth > 8) {
        b.kind = OperandBlame::Kind::Tag;
        return b;
    }
    const Instruction& i = ch_.code[w];
    switch (i.op) {
        case Opcode::LoadName:
            if (name_may_be_undefined(i.b)) {
                b.kind = OperandBlame::Kind::Tag;
                return b;
            }
            break;
        case Opcode::Call: b.kind = OperandBlame::Kind::Tag; return b;
        case Opcode::Move:
            // The copy of a source, or none when the Move has no span.
            if (!ch_.span_at(w)) return b;
            return static_blame(i.b, depth + 1);
        default: break;
    }
    b.kind = OperandBlame::Kind::Writer;
    b.writer = w;
    return b;
}

void Translator::need_tag(std::uint32_t r) {
    if (out_->tag_of[r] != kNoTag) return;
    out_->tag_of[r] = static_cast<std::uint16_t>(next_register_++);
    // A Move into it copies its source's blame: a dynamic one through the
    // source's own tag.
    for (std::uint32_t w : writers_[r]) {
        const Instruction& i = ch_.code[w];
        if (i.op == Opcode::Move && ch_.span_at(w) && static_blame(i.b).kind == OperandBlame::Kind::Tag)
            need_tag(i.b);
    }
}

std::uint8_t Translator::this_kind(std::uint32_t r) {
    const OperandBlame b = static_blame(r);
    if (b.kind == OperandBlame::Kind::Tag) {
        need_tag(r);
        return kThisByTag;
    }
    if (b.kind == OperandBlame::Kind::Absent) return kNotThis;
    const Instruction& w = ch_.code[b.writer];
    return w.op == Opcode::LoadName && ch_.span_at(b.writer) && ch_.names.list[w.b] == "this" ? kThis : kNotThis;
}

void Translator::plan_blame() {
    out_->tag_of.assign(registers_, kNoTag);
    this_kind_.assign(ch_.code.size(), kNotThis);
    for (std::uint32_t p = 0; p < ch_.code.size(); ++p) {
        if (skip_[p]) continue;
        const Instruction& i = ch_.code[p];
        if (i.op == Opcode::Binary && binary_may_fail(static_cast<TokenKind>(i.x))) {
            BinaryBlame blame;
            blame.pc = p;
            blame.lhs = static_blame(i.b);
            blame.rhs = fold_const_[i.c] != kNone ? OperandBlame{} : static_blame(i.c);
            if (fold_const_[i.c] != kNone) {
                // The folded constant's own load, as the compiled code has it.
                blame.rhs.kind = OperandBlame::Kind::Writer;
                blame.rhs.writer = only_writer(i.c);
            }
            if (blame.lhs.kind == OperandBlame::Kind::Tag) {
                need_tag(i.b);
                blame.lhs.tag = out_->tag_of[i.b];
            }
            if (blame.rhs.kind == OperandBlame::Kind::Tag) {
                need_tag(i.c);
                blame.rhs.tag = out_->tag_of[i.c];
            }
            out_->blames.push_back(blame);
        } else if (i.op == Opcode::GetMember) {
            this_kind_[p] = this_kind(i.b);
        } else if (i.op == Opcode::SetMember) {
            this_kind_[p] = this_kind(i.a);
        }
    }
}

// Whether the translation runs the compiled instruction itself (Op::Step),
// which reads and writes its registers by their compiled numbers; a loop's
// start is translated when its state can live in registers
// (Translator::plan_loops). What stays a step, and why: a class (made
// once per class statement), a template (its text is worked out by name
// lookups that the cells hold), `use`, a destructuring and a constant
// definition (all of which store by name into cells), and the loops that
// destructure their pairs (they store by name too). None of them is on a
// path that runs often in a function that does not already store by name.
bool runs_as_step(Opcode op) {
    switch (op) {
        case Opcode::LoadConst:
        case Opcode::Move:
        case Opcode::LoadName:
        case Opcode::StoreName:
        case Opcode::Binary:
        case Opcode::IncDec:
        case Opcode::Not:
        case Opcode::BitNot:
        case Opcode::GetMember:
        case Opcode::SetMember:
        case Opcode::Call:
        case Opcode::Jump:
        case Opcode::JumpIfFalse:
        case Opcode::JumpIfTrue:
        case Opcode::JumpIfNullish:
        case Opcode::TryBegin:
        case Opcode::TryEnd:
        case Opcode::Print:
        case Opcode::ReturnValue:
        case Opcode::Throw:
        case Opcode::End:
        case Opcode::IterNext:
        case Opcode::MakeArray:
        case Opcode::MakeObject:
        case Opcode::MakeFunction:
        case Opcode::Discard: return false;
        default: return true;
    }
}

// A loop whose iterator register only its start writes and only its steps
// read keeps its state in registers of its own (ops.h, kLoopStateRegisters):
// starting it makes no iterator object for a count or a range.
void Translator::plan_loops() {
    loop_state_.assign(registers_, kNone);
    loop_range_.assign(registers_, false);
    for (std::uint32_t pc = 0; pc < ch_.code.size(); ++pc) {
        const Instruction& i = ch_.code[pc];
        std::uint32_t r = kNone;
        if (i.op == Opcode::IterStart) r = i.a;
        else if (i.op == Opcode::ForCountStart || i.op == Opcode::ForRangeStart) r = i.b;
        if (r == kNone || only_writer(r) != pc || readers_[r].empty()) continue;
        bool steps_only = true;
        for (std::uint32_t p : readers_[r])
            steps_only = steps_only && ch_.code[p].op == Opcode::IterNext && ch_.code[p].c == r;
        if (!steps_only) continue;
        loop_state_[r] = next_register_;
        loop_range_[r] = i.op == Opcode::ForRangeStart;
        next_register_ += kLoopStateRegisters;
    }
}

// Temporaries share registers: a compiled register with one writer whose
// readers all follow it in one straight run of code (no jump lands between
// the write and a read) lives only from its write to its last read, so the
// registers of such temporaries are handed out again once their last
// reader has run. What keeps its compiled number: the registers of the
// instructions run as they are, those with a blame tag, a method call's
// object (its call reads it again) and every register of merges and loops.
void Translator::plan_register_reuse() {
    home_.resize(registers_);
    for (std::uint32_t r = 0; r < registers_; ++r) home_[r] = r;
    std::vector<bool> fixed(registers_, false);
    for (std::uint32_t pc = 0; pc < ch_.code.size(); ++pc) {
        const Instruction& i = ch_.code[pc];
        if (names_compiled_registers(pc)) {
            auto fix = [&](std::uint32_t r) { fixed[r] = true; };
            visit_registers(ch_, i, fix, fix);
        }
        if (i.op == Opcode::GetMember && method_call_[pc] != kNone) fixed[i.b] = true;
    }
    std::vector<std::uint32_t> last_read(registers_, kNone);
    std::vector<bool> reusable(registers_, false);
    for (std::uint32_t r = 0; r < registers_; ++r) {
        const std::uint32_t w = only_writer(r);
        if (fixed[r] || w == kNone || out_->tag_of[r] != kNoTag || fold_reg_[r] != kNone ||
            fold_const_[r] != kNone || skip_[w] || forward_[w] != kNone || jump_fused_[w])
            continue;
        std::uint32_t last = w;
        bool straight = true;
        for (std::uint32_t p : readers_[r]) {
            straight = straight && p > w && !label_in(w, p);
            last = std::max(last, p);
        }
        if (!straight) continue;
        reusable[r] = true;
        last_read[r] = last;
    }
    // Hand out the lowest free number of the reusable registers at each
    // write; a register is free again after its last reader (never taken
    // by that reader's own result).
    std::vector<std::uint32_t> free_numbers;
    for (std::uint32_t r = 0; r < registers_; ++r)
        if (reusable[r]) free_numbers.push_back(r);
    std::vector<std::vector<std::uint32_t>> ends(ch_.code.size());
    for (std::uint32_t r = 0; r < registers_; ++r)
        if (reusable[r]) ends[last_read[r]].push_back(r);
    auto lowest_first = [](std::uint32_t a, std::uint32_t b) { return a > b; };
    std::make_heap(free_numbers.begin(), free_numbers.end(), lowest_first);
    for (std::uint32_t pc = 0; pc < ch_.code.size(); ++pc) {
        const Instruction& i = ch_.code[pc];
        visit_registers(ch_, i, [](std::uint32_t) {}, [&](std::uint32_t r) {
            if (!reusable[r] || only_writer(r) != pc) return;
            std::pop_heap(free_numbers.begin(), free_numbers.end(), lowest_first);
            home_[r] = free_numbers.back();
            free_numbers.pop_back();
        });
        for (std::uint32_t r : ends[pc]) {
            free_numbers.push_back(home_[r]);
            std::push_heap(free_numbers.begin(), free_numbers.end(), lowest_first);
        }
    }
}

void Translator::emit_tag_after(std::uint32_t pc) {
    const Instruction& i = ch_.code[pc];
    std::uint32_t r = kNone;
    visit_registers(ch_, i, [](std::uint32_t) {}, [&](std::uint32_t w) { r = w; });
    if (r == kNone || out_->tag_of[r] == kNoTag) return;
    // The loads and calls write their own.
    if (i.op == Opcode::LoadName || i.op == Opcode::Call) return;
    RunInstr t{Op::Tag, 0, out_->tag_of[r], kNoTag, 0, 0, 0};
    if (i.op == Opcode::Move && ch_.span_at(pc)) {
        const OperandBlame b = static_blame(i.b);
        if (b.kind == OperandBlame::Kind::Tag) t.b = out_->tag_of[i.b];
        else if (b.kind == OperandBlame::Kind::Writer) t.e = b.writer + 1;
    } else if (i.op != Opcode::Move) {
        t.e = pc + 1;
    }
    emit(t, pc);
    note_written(t.a);
}

void Translator::emit_instruction(std::uint32_t pc) {
    const Instruction& i = ch_.code[pc];
    const bool registers = mode_ == NameMode::Registers || mode_ == NameMode::RegistersWithThis;
    switch (i.op) {
        case Opcode::LoadConst: emit({Op::LoadK, 0, dst(pc, i.a), 0, 0, i.b, 0}, pc); break;
        case Opcode::Move: emit({Op::Move, 0, dst(pc, i.a), src(i.b), 0, 0, 0}, pc); break;
        case Opcode::LoadName: {
            if (in_registers(i.b)) {
                emit({Op::Move, 0, dst(pc, i.a), out_->local_register[i.b], 0, 0, 0}, pc);
                break;
            }
            const Op op = mode_ == NameMode::TopLevel ? Op::GetGlobal : registers ? Op::GetFree : Op::GetName;
            emit({op, 0, dst(pc, i.a), 0, tag(i.a), i.b, 0}, pc);
            if (tag(i.a) != kNoTag) note_written(tag(i.a));
            break;
        }
        case Opcode::StoreName: {
            if (in_registers(i.a)) {
                emit({Op::Move, 0, out_->local_register[i.a], src(i.b), 0, 0, 0}, pc);
                break;
            }
            const Op op = mode_ == NameMode::TopLevel ? Op::SetGlobal : registers ? Op::SetFree : Op::SetName;
            emit({op, 0, 0, src(i.b), 0, i.a, 0}, pc);
            break;
        }
        case Opcode::Binary: {
            const auto op = static_cast<TokenKind>(i.x);
            const bool constant = fold_const_[i.c] != kNone;
            const std::uint16_t rhs = constant ? 0 : src(i.c);
            const std::uint32_t k = constant ? fold_const_[i.c] : 0;
            if (jump_fused_[pc]) {
                const Instruction& j = ch_.code[pc + 1];
                // k's bit 0: jump when the comparison holds.
                emit({jump_op(op, constant), static_cast<std::uint8_t>(j.op == Opcode::JumpIfTrue ? 1 : 0), src(i.b),
                      rhs, 0, j.b, k},
                     pc);
                break;
            }
            emit({binary_op(op, constant), i.x, dst(pc, i.a), src(i.b), rhs, 0, k}, pc);
            break;
        }
        case Opcode::IncDec: emit({Op::IncDec, i.x, dst(pc, i.a), src(i.b), 0, 0, 0}, pc); break;
        case Opcode::Not: emit({Op::Not, 0, dst(pc, i.a), src(i.b), 0, 0, 0}, pc); break;
        case Opcode::BitNot: emit({Op::BitNot, 0, dst(pc, i.a), src(i.b), 0, 0, 0}, pc); break;
        case Opcode::GetMember: {
            if (method_call_[pc] != kNone) {
                MethodSite site;
                site.key_constant = fold_const_[i.c];
                site.member_pc = pc;
                site.object = src(i.b);
                site.this_kind = this_kind_[pc];
                const std::string_view name = ch_.constants[site.key_constant].text();
                site.inline_method = inline_method_named(name);
                site.name_mark = ObjectMap::key_mark(name);
                out_->method_sites.push_back(std::move(site));
                site_of_call_[method_call_[pc]] = static_cast<std::uint32_t>(out_->method_sites.size() - 1);
                emit({Op::Method, this_kind_[pc], dst(pc, i.a), src(i.b), 0,
                      static_cast<std::uint32_t>(out_->method_sites.size() - 1), 0},
                     pc);
                break;
            }
            if (fold_const_[i.c] != kNone) {
                emit({Op::GetField, this_kind_[pc], dst(pc, i.a), src(i.b), 0, add_field_site(), fold_const_[i.c]}, pc);
                break;
            }
            emit({Op::GetMember, this_kind_[pc], dst(pc, i.a), src(i.b), src(i.c), 0, 0}, pc);
            break;
        }
        case Opcode::SetMember: {
            if (fold_const_[i.b] != kNone) {
                emit({Op::SetField, this_kind_[pc], src(i.a), 0, src(i.c), add_field_site(), fold_const_[i.b]}, pc);
                break;
            }
            emit({Op::SetMember, this_kind_[pc], src(i.a), src(i.b), src(i.c), 0, 0}, pc);
            break;
        }
        case Opcode::Call: {
            const auto list = ch_.list(i);
            if (const auto site = site_of_call_.find(pc); site != site_of_call_.end())
                out_->lists.push_back(site->second);
            const auto offset = static_cast<std::uint32_t>(out_->lists.size());
            for (std::uint32_t r : list) out_->lists.push_back(src(r));
            emit({Op::Call, 0, dst(pc, i.a), src(i.b), static_cast<std::uint16_t>(list.size()), offset, tag(i.a)}, pc);
            if (tag(i.a) != kNoTag) note_written(tag(i.a));
            break;
        }
        case Opcode::Jump: emit({Op::Jump, 0, 0, 0, 0, i.a, 0}, pc); break;
        case Opcode::JumpIfFalse: emit({Op::JumpIfFalse, 0, src(i.a), 0, 0, i.b, 0}, pc); break;
        case Opcode::JumpIfTrue: emit({Op::JumpIfTrue, 0, src(i.a), 0, 0, i.b, 0}, pc); break;
        case Opcode::JumpIfNullish: emit({Op::JumpIfNullish, 0, src(i.a), 0, 0, i.b, 0}, pc); break;
        case Opcode::TryBegin: emit({Op::TryBegin, 0, 0, 0, 0, i.a, i.b}, pc); break;
        case Opcode::TryEnd: emit({Op::TryEnd, 0, 0, 0, 0, 0, 0}, pc); break;
        case Opcode::Print: emit({Op::Print, i.x, src(i.a), 0, 0, 0, 0}, pc); break;
        case Opcode::ReturnValue:
            if (fold_const_[i.a] != kNone) emit({Op::ReturnK, 0, 0, 0, 0, fold_const_[i.a], 0}, pc);
            else emit({Op::Return, 0, src(i.a), 0, 0, 0, 0}, pc);
            break;
        case Opcode::Throw: emit({Op::Throw, 0, src(i.a), 0, 0, 0, 0}, pc); break;
        case Opcode::End: emit({Op::End, 0, 0, 0, 0, 0, 0}, pc); break;
        case Opcode::MakeArray: {
            const auto offset = static_cast<std::uint32_t>(out_->lists.size());
            for (std::uint32_t r : ch_.list(i)) out_->lists.push_back(src(r));
            emit({Op::MakeArray, 0, dst(pc, i.a), 0, static_cast<std::uint16_t>(i.list_count()), offset, 0}, pc);
            break;
        }
        case Opcode::MakeObject: {
            const auto list = ch_.list(i);
            const auto values = static_cast<std::uint32_t>(out_->lists.size());
            for (std::size_t k = 1; k < list.size(); k += 2) out_->lists.push_back(src(list[k]));
            const auto keys = static_cast<std::uint32_t>(out_->lists.size());
            for (std::size_t k = 0; k < list.size(); k += 2) out_->lists.push_back(list[k]);
            emit({Op::MakeObject, 0, dst(pc, i.a), 0, static_cast<std::uint16_t>(list.size() / 2), values, keys}, pc);
            break;
        }
        case Opcode::MakeFunction: emit({Op::MakeFunction, 0, dst(pc, i.a), 0, 0, i.b, 0}, pc); break;
        case Opcode::IterStart:
        case Opcode::ForCountStart:
        case Opcode::ForRangeStart: {
            const std::uint32_t iter = i.op == Opcode::IterStart ? i.a : i.b;
            if (loop_state_[iter] == kNone) goto as_step;
            const auto state = static_cast<std::uint16_t>(loop_state_[iter]);
            if (i.op == Opcode::IterStart) {
                emit({Op::EachStart, 0, state, src(i.b), 0, 0, 0}, pc);
            } else if (i.op == Opcode::ForCountStart) {
                emit({Op::CountStart, 0, state, src(i.c), i.has(kOperandPresent0) ? src(i.a) : kNoTag, 0, 0}, pc);
            } else {
                emit({Op::RangeStart, 0, state, src(i.c), src(i.d), i.has(kOperandPresent0) ? src(i.a) : kNoTag, 0},
                     pc);
            }
            for (std::uint32_t k = 0; k < kLoopStateRegisters; ++k) note_written(static_cast<std::uint16_t>(state + k));
            break;
        }
        case Opcode::IterNext: {
            std::uint8_t k = 0;
            std::uint16_t key = kNoTag, value = kNoTag;
            if (i.has(kOperandPresent0)) {
                k |= kIterKey;
                if (in_registers(i.a)) key = out_->local_register[i.a];
            }
            if (i.has(kOperandPresent1)) {
                k |= kIterValue;
                if (in_registers(i.b)) value = out_->local_register[i.b];
            }
            if (loop_state_[i.c] != kNone) {
                if (loop_range_[i.c]) k |= kLoopRange;
                emit({Op::LoopNext, k, static_cast<std::uint16_t>(loop_state_[i.c]), key, value, i.d, 0}, pc);
            } else {
                emit({Op::IterNext, k, static_cast<std::uint16_t>(i.c), key, value, i.d, 0}, pc);
            }
            if (key != kNoTag) note_written(key);
            if (value != kNoTag) note_written(value);
            break;
        }
        case Opcode::Discard: break;
        default:
        as_step: {
            // The compiled instruction itself; a jump of its own lands at d.
            const std::uint32_t t = target_of(i);
            emit({Op::Step, 0, 0, 0, 0, t == kNone ? 0 : t, 0}, pc);
            visit_registers(ch_, i, [](std::uint32_t) {}, [&](std::uint32_t r) { note_written(static_cast<std::uint16_t>(r)); });
            break;
        }
    }
    emit_tag_after(pc);
}

// Frames as small as the registers their code names: every window
// register moves down to the lowest number free, except the registers of
// the compiled instructions run as they are (Op::Step), which name them by
// their compiled numbers. Everything that names a window register follows:
// the operands, the call lists, the method sites, the blame tags and the
// variables' registers.
void Translator::pack_window() {
    const std::uint32_t n = next_register_;
    std::vector<bool> pinned(n, false), named(n, false);
    for (std::uint32_t pc = 0; pc < ch_.code.size(); ++pc) {
        const Instruction& i = ch_.code[pc];
        if (!names_compiled_registers(pc)) continue;
        auto pin = [&](std::uint32_t r) { pinned[r] = named[r] = true; };
        visit_registers(ch_, i, pin, pin);
    }
    std::vector<bool> group(n, false);  // the first of a loop's state registers
    auto name = [&](std::uint32_t r) {
        if (r < n) named[r] = true;
    };
    for (const RunInstr& i : out_->code) {
        const std::string_view d = op_info(i.op).operands;
        for (std::size_t at = 0; at + 2 < d.size() + 1; at += 4) {
            const char code = d[at + 2];
            if (code != 'r' && code != 'g' && code != 'q') continue;
            const std::uint32_t v = d[at] == 'a' ? i.a : d[at] == 'b' ? i.b : d[at] == 'c' ? i.c : d[at] == 'd' ? i.d : i.e;
            if (code == 'q') {
                group[v] = true;
                for (std::uint32_t k = 0; k < kLoopStateRegisters; ++k) name(v + k);
            } else if (code == 'r' || v != kNoTag) {
                name(v);
            }
        }
        if (lists_registers(i.op))
            for (std::uint32_t k = 0; k < i.c; ++k) name(out_->lists[i.d + k]);
    }
    for (std::uint32_t r = 0; r < n; ++r)
        if (written_[r]) name(r);
    for (std::uint16_t r : out_->local_register)
        if (r != kNoTag) name(r);
    for (std::uint16_t r : out_->tag_of)
        if (r != kNoTag) name(r);
    if (out_->this_register != kNoTag) name(out_->this_register);
    for (const MethodSite& site : out_->method_sites) name(site.object);

    std::vector<std::uint16_t> to(n, kNoTag);
    std::uint32_t window = 0, next = 0;
    auto pinned_at = [&](std::uint32_t r) { return r < n && pinned[r]; };
    for (std::uint32_t r = 0; r < n; ++r) {
        if (!named[r] || to[r] != kNoTag) continue;
        if (pinned[r]) {
            to[r] = static_cast<std::uint16_t>(r);
        } else if (group[r]) {
            // A loop's state registers stay side by side.
            for (std::uint32_t k = 0; k < kLoopStateRegisters; ++k)
                if (pinned_at(next + k)) {
                    next += k + 1;
                    k = static_cast<std::uint32_t>(-1);
                }
            for (std::uint32_t k = 0; k < kLoopStateRegisters; ++k) to[r + k] = static_cast<std::uint16_t>(next++);
        } else {
            while (next < n && pinned[next]) ++next;
            to[r] = static_cast<std::uint16_t>(next++);
        }
        window = std::max<std::uint32_t>(window, to[r] + 1u);
        if (group[r]) window = std::max<std::uint32_t>(window, to[r] + kLoopStateRegisters);
    }
    auto move16 = [&](std::uint16_t& v) {
        if (v != kNoTag && v < n) v = to[v];
    };
    auto move32 = [&](std::uint32_t& v) {
        if (v != kNoTag && v < n) v = to[v];
    };
    for (RunInstr& i : out_->code) {
        const std::string_view d = op_info(i.op).operands;
        for (std::size_t at = 0; at + 2 < d.size() + 1; at += 4) {
            const char code = d[at + 2];
            if (code != 'r' && code != 'g' && code != 'q') continue;
            switch (d[at]) {
                case 'a': move16(i.a); break;
                case 'b': move16(i.b); break;
                case 'c': move16(i.c); break;
                case 'd': move32(i.d); break;
                default: move32(i.e); break;
            }
        }
        if (lists_registers(i.op))
            for (std::uint32_t k = 0; k < i.c; ++k) move32(out_->lists[i.d + k]);
    }
    for (MethodSite& site : out_->method_sites) move16(site.object);
    for (BinaryBlame& blame : out_->blames) {
        if (blame.lhs.kind == OperandBlame::Kind::Tag) move16(blame.lhs.tag);
        if (blame.rhs.kind == OperandBlame::Kind::Tag) move16(blame.rhs.tag);
    }
    for (std::uint16_t& r : out_->local_register) move16(r);
    move16(out_->this_register);
    // The tags by the window register of the value they blame.
    std::vector<std::uint16_t> tags(window, kNoTag);
    for (std::uint32_t r = 0; r < out_->tag_of.size(); ++r) {
        if (out_->tag_of[r] == kNoTag) continue;
        const std::uint16_t at = to[home_[r]];
        if (at != kNoTag) tags[at] = to[out_->tag_of[r]];
    }
    out_->tag_of = std::move(tags);
    for (std::vector<std::uint16_t>& list : writes_)
        for (std::uint16_t& r : list) move16(r);
    std::vector<bool> written(window, false);
    for (std::uint32_t r = 0; r < n; ++r)
        if (written_[r]) written[to[r]] = true;
    written_ = std::move(written);
    next_register_ = window;
    out_->window = window;
}

// Where each runnable instruction may go on to, for the look at what a
// return has to clear: more places than it goes is harmless.
template <class Next>
void visit_successors(const std::vector<RunInstr>& code, std::uint32_t at, Next&& next) {
    const RunInstr& i = code[at];
    switch (i.op) {
        case Op::Return:
        case Op::ReturnK:
        case Op::Throw:
        case Op::End: return;
        case Op::IterLoop:
        case Op::LoopBack:
            next(i.d);
            next(i.e);
            if (i.e > 0) next(i.e - 1);
            return;
        case Op::Step: next(i.d); break;
        default:
            if (op_has_flag(i.op, 'J')) next(i.d);
            if (op_has_flag(i.op, 'F')) next(i.e);
            if (i.op == Op::Jump) return;
            break;
    }
    if (at + 1 < code.size()) next(at + 1);
}

// A return's frame puts Empty back only into the registers that may have
// been written on some way from the frame's start to it (and into the
// function's own variables, which its entry writes): a return that comes
// early, before most of the body ran, clears little. Its list goes in the
// code's list pool (c registers at e). Where a handler may catch, and in
// code too large for the look to be cheap, a return clears every register
// the code may write.
void Translator::plan_return_clears() {
    constexpr std::size_t kMostLookWords = std::size_t{1} << 18;
    std::vector<RunInstr>& code = out_->code;
    const std::size_t n = code.size();
    const std::size_t words = (written_.size() + 63) / 64;
    bool returns = false, clear_all = n * words > kMostLookWords;
    for (const RunInstr& i : code) {
        clear_all = clear_all || i.op == Op::TryBegin;
        returns = returns || i.op == Op::Return || i.op == Op::ReturnK;
    }
    if (!returns) return;
    // The registers written on some way to each instruction (before it runs).
    std::vector<std::uint64_t> before(clear_all ? 0 : n * words, 0);
    if (!clear_all && n > 0) {
        std::vector<std::uint64_t> after(words);
        std::vector<bool> queued(n, true);
        std::vector<std::uint32_t> work;
        for (std::uint32_t at = static_cast<std::uint32_t>(n); at-- > 0;) work.push_back(at);
        while (!work.empty()) {
            const std::uint32_t at = work.back();
            work.pop_back();
            queued[at] = false;
            std::copy_n(before.begin() + static_cast<std::ptrdiff_t>(at * words), words, after.begin());
            for (std::uint16_t r : writes_[at]) after[r / 64] |= std::uint64_t{1} << (r % 64);
            visit_successors(code, at, [&](std::uint32_t to) {
                if (to >= n) return;
                bool grew = false;
                for (std::size_t w = 0; w < words; ++w) {
                    std::uint64_t& into = before[to * words + w];
                    const std::uint64_t merged = into | after[w];
                    grew = grew || merged != into;
                    into = merged;
                }
                if (grew && !queued[to]) {
                    queued[to] = true;
                    work.push_back(to);
                }
            });
        }
    }
    std::vector<bool> own(written_.size(), false);
    for (std::uint16_t r : out_->local_register)
        if (r != kNoTag) own[r] = true;
    for (std::uint32_t at = 0; at < n; ++at) {
        RunInstr& i = code[at];
        if (i.op != Op::Return && i.op != Op::ReturnK) continue;
        const auto offset = static_cast<std::uint32_t>(out_->lists.size());
        for (std::uint16_t r : out_->written) {
            const bool may_hold = clear_all || own[r] || (i.op == Op::Return && r == i.a) ||
                                  ((before[at * words + r / 64] >> (r % 64)) & 1);
            if (may_hold) out_->lists.push_back(r);
        }
        i.c = static_cast<std::uint16_t>(out_->lists.size() - offset);
        i.e = offset;
    }
}

void Translator::share_member_keys() {
    std::vector<std::uint32_t> slots;
    for (const Instruction& i : ch_.code) {
        if (i.op != Opcode::MakeObject && i.op != Opcode::MakeClass) continue;
        const std::size_t stride = Chunk::list_stride(i.op);
        const std::span<const std::uint32_t> list = ch_.list(i);
        for (std::size_t k = 0; k < list.size(); k += stride) slots.push_back(list[k]);
    }
    if (slots.empty()) return;
    std::unordered_map<std::string_view, const Value*> constants;
    for (const Value& c : ch_.constants)
        if (c.is_string()) constants.emplace(c.text(), &c);
    out_->member_keys.resize(ch_.names.list.size());
    for (std::uint32_t slot : slots) {
        Text& key = out_->member_keys[slot];
        if (key) continue;
        const std::string_view name = ch_.names.list[slot];
        const auto it = constants.find(name);
        key = it != constants.end() ? it->second->text_ref() : StringObject::make(name);
    }
}

std::unique_ptr<RunCode> Translator::run() {
    if (!operands_in_range(ch_) || ch_.code.size() >= (std::size_t{1} << 31)) return nullptr;
    registers_ = ch_.register_count + 1;
    if (registers_ + ch_.names.list.size() >= kMostRegisters) return nullptr;
    out_ = std::make_unique<RunCode>();
    out_->chunk = &ch_;
    out_->mode = mode_;
    out_->chunk_registers = registers_;
    out_->globals.resize(ch_.names.list.size());
    skip_.assign(ch_.code.size(), false);
    count_uses();
    place_variables();
    plan_method_calls();
    plan_folds();
    plan_forwarding();
    plan_jumps();
    plan_blame();
    plan_loops();
    plan_register_reuse();
    if (next_register_ >= kMostRegisters) return nullptr;
    out_->window = next_register_;
    written_.assign(next_register_, false);
    // The variables in registers are cleared at the end of every call.
    for (std::uint16_t r : out_->local_register)
        if (r != kNoTag) written_[r] = true;

    out_->entry.assign(ch_.code.size() + 1, 0);
    for (std::uint32_t pc = 0; pc < ch_.code.size(); ++pc) {
        out_->entry[pc] = static_cast<std::uint32_t>(out_->code.size());
        if (!skip_[pc]) emit_instruction(pc);
    }
    // Past the last instruction: the run ends, as falling off the code does.
    out_->entry[ch_.code.size()] = static_cast<std::uint32_t>(out_->code.size());
    emit({Op::End, 0, 0, 0, 0, 0, 0}, static_cast<std::uint32_t>(ch_.code.size()));
    // Jump targets: compiled instructions to runnable ones.
    for (RunInstr& i : out_->code) {
        if (op_has_flag(i.op, 'J') || i.op == Op::TryBegin) i.d = out_->entry[i.d];
        else if (i.op == Op::Step && i.d != 0) i.d = out_->entry[i.d];
        if (op_has_flag(i.op, 'F')) i.e = i.d;
    }
    // A far jump goes on through the plain jumps it lands on (a few, so
    // that a jump to itself ends).
    for (RunInstr& i : out_->code) {
        if (!op_has_flag(i.op, 'F')) continue;
        for (int hops = 0; hops < 8 && out_->code[i.d].op == Op::Jump; ++hops) i.d = out_->code[i.d].e;
    }
    // A jump straight back to a loop's next step whose pair goes to
    // registers takes that step itself.
    for (RunInstr& i : out_->code) {
        if (i.op != Op::Jump || i.d != i.e) continue;
        const RunInstr& next = out_->code[i.d];
        if ((next.op != Op::IterNext && next.op != Op::LoopNext) || ((next.k & kIterKey) && next.b == kNoTag) ||
            ((next.k & kIterValue) && next.c == kNoTag))
            continue;
        const std::size_t at = static_cast<std::size_t>(&i - out_->code.data());
        writes_[at] = writes_[i.d];
        const Op back = next.op == Op::IterNext ? Op::IterLoop : Op::LoopBack;
        i = RunInstr{back, next.k, next.a, next.b, next.c, next.d, i.d + 1};
    }
    pack_window();
    for (std::uint32_t r = 0; r < written_.size(); ++r)
        if (written_[r]) out_->written.push_back(static_cast<std::uint16_t>(r));
    plan_return_clears();
    share_member_keys();
    std::sort(out_->blames.begin(), out_->blames.end(),
              [](const BinaryBlame& x, const BinaryBlame& y) { return x.pc < y.pc; });
    return std::move(out_);
}

}  // namespace

const BinaryBlame* RunCode::blame_at(std::uint32_t pc) const noexcept {
    auto it = std::lower_bound(blames.begin(), blames.end(), pc,
                               [](const BinaryBlame& b, std::uint32_t at) { return b.pc < at; });
    return it != blames.end() && it->pc == pc ? &*it : nullptr;
}

bool code_needs_cells(const Chunk& chunk) {
    for (const Instruction& i : chunk.code) {
        switch (i.op) {
            case Opcode::RenderTemplate:
            case Opcode::Use:
            case Opcode::Destructure:
            case Opcode::IterNextDestructure:
            case Opcode::DefineConst: return true;
            default: break;
        }
    }
    return false;
}

bool code_makes_closures(const Chunk& chunk) {
    for (const Instruction& i : chunk.code)
        if (i.op == Opcode::MakeFunction) return true;
    return false;
}

std::unique_ptr<RunCode> translate(const Chunk& chunk, NameMode mode) {
    std::unique_ptr<RunCode> code = Translator(chunk, mode).run();
#ifndef NDEBUG
    // The checked builds verify every translation: a fault here is the
    // translation's own.
    if (code) {
        if (const std::string fault = verify_run_code(*code); !fault.empty()) {
            std::fprintf(stderr, "runnable code fails its check: %s\n%s", fault.c_str(),
                         run_code_listing(*code).c_str());
            std::abort();
        }
    }
#endif
    return code;
}

}  // namespace qv::exec
