// The operands of a compiled instruction as its kind's descriptor
// (lang/opcodes.h) lists them: the walks the lowering passes share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lang/chunk.h"

namespace qv {

// Calls `visit(name, code, field)` for every operand of `descriptor` (the
// operand codes of lang/opcodes.h) read from an instruction with presence
// bits `flags`: `field` is the index (0-3: a, b, c, d) of a plain operand's
// word, or -1 for lists, operator and byte operands and absent optional ones.
template <class Visit>
void for_each_described_operand(std::string_view descriptor, std::uint8_t flags, Visit&& visit) {
    int slot = 0;
    std::uint8_t optional = kOperandPresent0;
    std::string_view rest = descriptor;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view operand = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        const std::size_t colon = operand.find(':');
        const std::string_view name = operand.substr(0, colon), code = operand.substr(colon + 1);
        if (code.front() == '[' || code.front() == 'o' || code.front() == 's' || code.front() == 'b') {
            visit(name, code, -1);
            continue;
        }
        const int field = slot++;
        if (code.size() > 1 && code[1] == '?') {
            const std::uint8_t bit = optional;
            optional = static_cast<std::uint8_t>(optional << 1);
            if ((flags & bit) == 0) continue;
        }
        visit(name, code, field);
    }
}

// Calls `visit(name, code, word)` for every operand of `i` in its kind's
// descriptor: `word` is a plain operand's value (an optional one only when
// present); lists, operator and byte operands get 0.
template <class Visit>
void for_each_operand(const Instruction& i, Visit&& visit) {
    if (static_cast<std::uint8_t>(i.op) >= kOpcodeCount) return;
    const std::uint32_t words[] = {i.a, i.b, i.c, i.d};
    for_each_described_operand(opcode_info(i.op).operands, i.flags,
                               [&](std::string_view name, std::string_view code, int field) {
                                   visit(name, code, field < 0 ? 0u : words[field]);
                               });
}

// Calls `read(r)` for every register `i` reads: register operands other
// than its destination, and the registers of its lists. False when a list
// lies outside the pool.
template <class Read>
bool for_each_register_read(const Chunk& chunk, const Instruction& i, Read&& read) {
    bool lists_ok = true;
    for_each_operand(i, [&](std::string_view name, std::string_view code, std::uint32_t word) {
        if (code.front() == '[') {
            const std::size_t stride = Chunk::list_stride(i.op);
            const std::size_t n = i.list_count();
            if (std::size_t{i.list_offset()} + n * stride > chunk.operand_lists.size()) {
                lists_ok = false;
                return;
            }
            const std::span<const std::uint32_t> list = chunk.list(i);
            if (code == "[r]") {
                for (std::uint32_t r : list) read(r);
            } else if (code == "[nr]" || code == "[nrb]") {
                for (std::size_t k = 0; k < n; ++k) read(list[k * stride + 1]);
            }
        } else if (code.front() == 'r' && name != "dst") {
            read(word);
        }
    });
    return lists_ok;
}

// The register `i` writes (its destination operand), when it has one.
inline std::optional<std::uint32_t> register_written(const Instruction& i) {
    std::optional<std::uint32_t> dst;
    for_each_operand(i, [&](std::string_view name, std::string_view code, std::uint32_t word) {
        if (name == "dst" && code.front() == 'r') dst = word;
    });
    return dst;
}

}  // namespace qv
