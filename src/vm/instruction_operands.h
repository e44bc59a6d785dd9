// The operands of a compiled instruction as its kind's descriptor
// (lang/opcodes.h) lists them: the walks the lowering passes share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lang/chunk.h"

namespace qv {

// One operand of a descriptor (the operand codes of lang/opcodes.h):
// `field` is the index (0-3: a, b, c, d) of a plain operand's word, or -1 for
// lists, operator and byte operands; `presence` the flag bit an optional
// operand needs (0: always there).
struct DescribedOperand {
    std::string_view name, code;
    std::int8_t field = -1;
    std::uint8_t presence = 0;
};

// A descriptor's operands, in order.
struct DescribedOperands {
    static constexpr std::size_t kMost = 6;
    DescribedOperand operand[kMost];
    std::uint8_t count = 0;
    std::int8_t dst_field = -1;  // the word of a `dst` register operand; -1: none
};

constexpr DescribedOperands describe_operands(std::string_view descriptor) {
    DescribedOperands out;
    int slot = 0;
    std::uint8_t optional = kOperandPresent0;
    std::string_view rest = descriptor;
    while (!rest.empty() && out.count < DescribedOperands::kMost) {
        const std::size_t space = rest.find(' ');
        const std::string_view operand = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        const std::size_t colon = operand.find(':');
        DescribedOperand& d = out.operand[out.count++];
        d.name = operand.substr(0, colon);
        d.code = operand.substr(colon + 1);
        if (d.code.front() == '[' || d.code.front() == 'o' || d.code.front() == 's' || d.code.front() == 'b') continue;
        d.field = static_cast<std::int8_t>(slot++);
        if (d.code.size() > 1 && d.code[1] == '?') {
            d.presence = optional;
            optional = static_cast<std::uint8_t>(optional << 1);
        }
        if (d.name == "dst" && d.code.front() == 'r') out.dst_field = d.field;
    }
    return out;
}

// Every compiled kind's operands, worked out once, when the program is built.
inline constexpr auto kDescribedOperands = [] {
    std::array<DescribedOperands, kOpcodeCount> table{};
    for (int op = 0; op < kOpcodeCount; ++op) table[op] = describe_operands(kOpcodeInfo[op].operands);
    return table;
}();

// Calls `visit(name, code, field)` for every operand of `operands` read from
// an instruction with presence bits `flags` (absent optional ones skipped);
// `field` as DescribedOperand's.
template <class Visit>
void for_each_described_operand(const DescribedOperands& operands, std::uint8_t flags, Visit&& visit) {
    for (std::uint8_t k = 0; k < operands.count; ++k) {
        const DescribedOperand& d = operands.operand[k];
        if (d.field < 0) {
            visit(d.name, d.code, -1);
        } else if (d.presence == 0 || (flags & d.presence) != 0) {
            visit(d.name, d.code, int{d.field});
        }
    }
}

// Calls `visit(name, code, word)` for every operand of `i` in its kind's
// descriptor: `word` is a plain operand's value (an optional one only when
// present); lists, operator and byte operands get 0.
template <class Visit>
void for_each_operand(const Instruction& i, Visit&& visit) {
    if (static_cast<std::uint8_t>(i.op) >= kOpcodeCount) return;
    const std::uint32_t words[] = {i.a, i.b, i.c, i.d};
    for_each_described_operand(kDescribedOperands[static_cast<std::uint8_t>(i.op)], i.flags,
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
    if (static_cast<std::uint8_t>(i.op) >= kOpcodeCount) return std::nullopt;
    const std::int8_t field = kDescribedOperands[static_cast<std::uint8_t>(i.op)].dst_field;
    switch (field) {
        case 0: return i.a;
        case 1: return i.b;
        case 2: return i.c;
        case 3: return i.d;
        default: return std::nullopt;
    }
}

}  // namespace qv
