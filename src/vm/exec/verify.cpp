// The verifier of runnable code: every operand of every instruction checked
// against what its descriptor (ops.h) says it names.
#include <string>

#include "vm/exec/code.h"

namespace qv::exec {
namespace {

// Turns a descriptor's field letter into the value the instruction holds there; a letter other
// than a to d reads `e`.
std::uint32_t field_value(const RunInstr& i, char field) {
    switch (field) {
        case 'a': return i.a;
        case 'b': return i.b;
        case 'c': return i.c;
        case 'd': return i.d;
        default: return i.e;
    }
}

// Whether the site index of `i` names a site of its kind.
bool site_in_range(const RunCode& code, const RunInstr& i, std::uint32_t v) {
    // The kind letter alone does not say which table is meant, so the op decides: Method indexes
    // `method_sites`, every other op `field_sites`.
    if (i.op == Op::Method) return v < code.method_sites.size();
    return v < code.field_sites.size();
}

}  // namespace

// Returns the first failure as text, or an empty string when every check passes. Instructions are
// checked in order, then the side tables.
std::string verify_run_code(const RunCode& code) {
    const Chunk& chunk = *code.chunk;
    const std::size_t n = code.code.size();
    // Equal sizes let the loop below index `origin` with the same `pc` as the code.
    if (code.origin.size() != n) return "the origins do not match the code";
    // The empty test must come first, since `back()` needs at least one instruction.
    if (n == 0 || code.code.back().op != Op::End) return "the code does not end with End";
    for (std::size_t pc = 0; pc < n; ++pc) {
        const RunInstr& i = code.code[pc];
        auto bad = [&](std::string_view what) {
            return std::string(what) + " at " + std::to_string(pc) + " (" + std::string(op_name(i.op)) + ")";
        };
        if (static_cast<int>(i.op) >= kOpCount) return bad("an unknown op");
        // An origin equal to the compiled code's size is accepted; only a larger one fails.
        if (code.origin[pc] > chunk.code.size()) return bad("an origin past the compiled code");
        const OpInfo& info = op_info(i.op);
        // Entries sit four characters apart, the field letter first and the kind letter two later.
        // A seven-character descriptor gives entries at 0 and 4, then stops at 8.
        for (std::size_t at = 0; at + 2 < info.operands.size() + 1; at += 4) {
            const char field = info.operands[at];
            const std::uint32_t v = field_value(i, field);
            bool ok = true;
            switch (info.operands[at + 2]) {
                case 'r': ok = v < code.window; break;
                case 'g': ok = v == kNoTag || v < code.window; break;
                // The operand is the first of `kLoopStateRegisters` consecutive registers, and the
                // last must also fit in the window.
                case 'q': ok = std::uint64_t{v} + kLoopStateRegisters <= code.window; break;
                case 'k': ok = v < chunk.constants.size(); break;
                case 's': ok = v < chunk.names.list.size(); break;
                case 't': ok = v < n; break;
                case 'i': ok = site_in_range(code, i, v); break;
                case 'l':
                    // The sum is taken in 64 bits: a start of 4294967295 with a count of 2 would
                    // wrap to 1 in 32 bits and pass. The range must hold before the loop reads any
                    // entry.
                    ok = std::uint64_t{v} + i.c <= code.lists.size();
                    for (std::uint32_t k = 0; ok && k < i.c; ++k) ok = code.lists[v + k] < code.window;
                    break;
                default: break;
            }
            if (!ok) return bad(std::string("operand ") + field + " out of range");
        }
        // The `c` entries starting at `e` index names, not registers, so the 'l' check would not
        // suit them.
        if (i.op == Op::MakeObject) {
            bool ok = std::uint64_t{i.e} + i.c <= code.lists.size();
            for (std::uint32_t k = 0; ok && k < i.c; ++k) ok = code.lists[i.e + k] < chunk.names.list.size();
            if (!ok) return bad("an object key out of range");
        }
        if (i.op == Op::MakeFunction && i.d >= chunk.functions.size()) return bad("a function out of range");
    }
    // The range test on `key_constant` guards the lookup that requires a string.
    for (const MethodSite& site : code.method_sites)
        if (site.key_constant >= chunk.constants.size() || !chunk.constants[site.key_constant].is_string() ||
            site.object >= code.window)
            return "a method site out of range";
    for (std::uint16_t r : code.written)
        if (r >= code.window) return "a written register out of range";
    return {};
}

}  // namespace qv::exec
