// Operand sources worked out at error time (blame.h).
#include "vm/exec/blame.h"

#include "vm/exec.h"

namespace qv::exec {
namespace {

// The source a compiled instruction's write records: its span, and for a
// load of a name the name and whether it was found.
RegisterSource writer_source(const Chunk& chunk, std::uint64_t pc, bool undefined) {
    RegisterSource s;
    // A pc past the end of the code gives an empty source, so the indexing below stays in range.
    if (pc >= chunk.code.size()) return s;
    s.span = chunk.span_at(pc);
    if (!s.span) return s;
    const Instruction& w = chunk.code[pc];
    if (w.op == Opcode::LoadName && w.b < chunk.names.list.size()) {
        // Points into the chunk's own name list, so it is good only as long as that chunk is.
        s.variable = &chunk.names.list[w.b];
        s.undefined = undefined;
    }
    return s;
}

}  // namespace

RegisterSource tag_source(const Chunk& chunk, const Value& tag) {
    if (tag.is(ValueKind::Function)) {
        const Chunk& other = tag.chunk();
        RegisterSource s;
        // In a tag, the Function's index is the pc of an instruction, not a function's number.
        s.span = other.span_at(tag.function_index());
        // The span lies in another chunk, so the source holds a reference that keeps that chunk
        // alive.
        if (s.span) s.span_owner = Ref<HeapObject>(const_cast<Chunk*>(&other));
        return s;
    }
    if (!tag.is_int() || tag.as_int() == 0) return {};
    const std::int64_t t = tag.as_int();
    // Tags store pc + 1 so that 0 can mean no source: span_tag(6) holds 7 with bit 41 set, the
    // mask leaves 7, and this gives 6.
    const auto pc = static_cast<std::uint64_t>((t & kTagPcMask) - 1);
    if (t & kTagSpanOnly) {
        RegisterSource s;
        s.span = chunk.span_at(pc);
        return s;
    }
    return writer_source(chunk, pc, (t & kTagUndefined) != 0);
}

RegisterSource operand_source(const RunCode& code, const Value* window, const OperandBlame& blame) {
    switch (blame.kind) {
        case OperandBlame::Kind::Absent: return {};
        // Passes false because a load that may find nothing is blamed through a tag instead.
        case OperandBlame::Kind::Writer: return writer_source(*code.chunk, blame.writer, false);
        case OperandBlame::Kind::Tag: return tag_source(*code.chunk, window[blame.tag]);
    }
    return {};
}

bool register_read_from_this(const RunCode& code, const Value* window, std::uint32_t r) {
    // The kNoTag test must come before the window is indexed with the tag's register.
    if (r >= code.tag_of.size() || code.tag_of[r] == kNoTag) return false;
    return register_source_is_this(tag_source(*code.chunk, window[code.tag_of[r]]));
}

RuntimeError binary_failure(Vm& vm, const RunCode& code, const Value* window, std::uint32_t pc, const Value& lhs,
                            const Value& rhs, std::string message) {
    RegisterSource lhs_source, rhs_source;
    // Without a record for this compiled pc, both sources stay empty and the error is still made.
    if (const BinaryBlame* blame = code.blame_at(pc)) {
        lhs_source = operand_source(code, window, blame->lhs);
        rhs_source = operand_source(code, window, blame->rhs);
    }
    return binary_error(vm, std::move(message), lhs, rhs, lhs_source, rhs_source, pc);
}

}  // namespace qv::exec
