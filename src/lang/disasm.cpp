/*
 * Renders a chunk as text, recursing into nested functions and appending everything to one string.
 * Each instruction is printed by walking its descriptor string from the opcode table, so no opcode
 * needs a case of its own here. Two cursors carry state from operand to operand, the next plain
 * word and the next presence bit, so operands must be rendered in descriptor order.
 */
#include "lang/disasm.h"

#include <string_view>

#include "lang/token.h"
#include "lang/value.h"

namespace qv {

namespace {

// Gives index and name together, as n3(foo); an index past the name table prints ? for the name
// instead of reading outside the list.
void append_name(std::string& out, const Chunk& chunk, std::uint32_t index) {
    out += 'n';
    out += std::to_string(index);
    out += '(';
    out += index < chunk.names.list.size() ? chunk.names.list[index] : std::string("?");
    out += ')';
}

// A null or empty value gets its type name alone; a regex is put together again from pattern and
// flags.
void append_constant(std::string& out, const Value& v) {
    out += value_type_name(v);
    if (v.is_null_or_empty()) return;
    out += ' ';
    if (v.is_string()) {
        json_append_quoted(out, v.text());
    } else if (v.is(ValueKind::Regex)) {
        const RegexObject& re = v.as_regex();
        out += '/';
        out += re.pattern->view();
        out += '/';
        out += re.flags->view();
    } else if (v.is_array() || v.is_object()) {
        out += value_to_json(v);
    } else {
        out += value_to_string(v);
    }
}

// Renders one operand of `i` by its descriptor code; `slot` is the next
// plain operand word and `optional` the next presence bit.
void append_operand(std::string& out, const Chunk& chunk, const Instruction& i, std::string_view code,
                    const std::uint32_t*& slot, std::uint8_t& optional) {
    // A list's words come from the chunk's pool, so this branch returns without moving the word
    // cursor or the presence bit.
    if (code.front() == '[') {
        std::span<const std::uint32_t> words = chunk.list(i);
        std::uint32_t n = i.list_count();
        out += '[';
        for (std::uint32_t k = 0; k < n; ++k) {
            if (k) out += ", ";
            if (code == "[r]") {
                out += 'r' + std::to_string(words[k]);
            } else if (code == "[n]") {
                append_name(out, chunk, words[k]);
            } else if (code == "[nb]") {
                // The flags follow all the names here: for n = 2 the words are name, name, flag,
                // flag, so entry k has its flag at n + k. The two forms below interleave their
                // fields, with strides of 2 and 3.
                append_name(out, chunk, words[k]);
                if (words[n + k]) out += " const";
            } else if (code == "[nr]") {
                append_name(out, chunk, words[2 * k]);
                out += ": r" + std::to_string(words[2 * k + 1]);
            } else if (code == "[nrb]") {
                append_name(out, chunk, words[3 * k]);
                out += ": r" + std::to_string(words[3 * k + 1]);
                if (words[3 * k + 2]) out += " pub";
            }
        }
        out += ']';
        return;
    }
    switch (code.front()) {
        case 'o': out += token_kind_name(static_cast<TokenKind>(i.x)); return;
        case 's': out += i.delta() > 0 ? "+" + std::to_string(i.delta()) : std::to_string(i.delta()); return;
        case 'b': out += std::to_string(i.x); return;
        default: break;
    }
    // Taken before the presence test, because an absent operand still occupies its word; leaving
    // it would shift the operands after it.
    std::uint32_t word = *slot++;
    if (code.size() > 1 && code[1] == '?') {
        // Only optional operands use up a presence bit: for codes r, r?, r? the second tests
        // kOperandPresent0 and the third that bit shifted left once.
        std::uint8_t bit = optional;
        optional = static_cast<std::uint8_t>(optional << 1);
        if (!i.has(bit)) {
            out += '-';
            return;
        }
    }
    switch (code.front()) {
        case 'r': out += 'r' + std::to_string(word); return;
        case 'k': out += 'k' + std::to_string(word); return;
        case 'n': append_name(out, chunk, word); return;
        case 'f': out += 'f' + std::to_string(word); return;
        case 't': out += '@' + std::to_string(word); return;
        default: out += '?'; return;
    }
}

void append_chunk(std::string& out, const Chunk& chunk, const std::string& indent) {
    out += indent + "chunk ";
    json_append_quoted(out, chunk.source_file);
    out += " dir ";
    json_append_quoted(out, chunk.source_dir);
    out += " registers " + std::to_string(chunk.register_count) + "\n";
    for (std::size_t k = 0; k < chunk.constants.size(); ++k) {
        out += indent + "  k" + std::to_string(k) + " = ";
        append_constant(out, chunk.constants[k]);
        out += '\n';
    }
    for (std::size_t n = 0; n < chunk.names.list.size(); ++n) {
        out += indent + "  n" + std::to_string(n) + " = " + chunk.names.list[n];
        if (chunk.is_local(static_cast<std::uint32_t>(n))) out += " local";
        out += '\n';
    }
    for (std::size_t pc = 0; pc < chunk.code.size(); ++pc) {
        std::string line = indent + "  " + std::to_string(pc) + ": " + disassemble_instruction(chunk, pc);
        // Spans are looked up by instruction index, so the table needs an entry, possibly empty,
        // for each instruction.
        if (const auto& span = chunk.spans[pc]) {
            // Lines up the position notes at column 56; a longer line is never cut, its note just
            // starts further right.
            if (line.size() < 56) line.resize(56, ' ');
            line += " ; ";
            if (span->file.str() != chunk.source_file) line += span->file.str() + ":";
            line += std::to_string(span->line) + ":" + std::to_string(span->column);
        }
        out += line + "\n";
    }
    for (std::size_t f = 0; f < chunk.functions.size(); ++f) {
        const FunctionProto& fn = chunk.functions[f];
        out += indent + "  f" + std::to_string(f) + " fn " + (fn.name.empty() ? "<anonymous>" : fn.name) + "(";
        for (std::size_t p = 0; p < fn.params.size(); ++p) {
            if (p) out += ", ";
            // The name index belongs to the function's own chunk, not to the enclosing one.
            append_name(out, *fn.chunk, fn.params[p].name);
            if (fn.params[p].default_value) {
                out += " = ";
                append_constant(out, *fn.params[p].default_value);
            }
        }
        out += ")\n";
        if (fn.chunk) append_chunk(out, *fn.chunk, indent + "    ");
    }
}

}  // namespace

std::string disassemble_instruction(const Chunk& chunk, std::size_t index) {
    return disassemble_instruction(chunk, chunk.code[index]);
}

std::string disassemble_instruction(const Chunk& chunk, const Instruction& i) {
    const OpcodeInfo& info = opcode_info(i.op);
    std::string out(info.name);
    // The word cursor walks this array unchecked, so a descriptor may name at most four word
    // operands.
    const std::uint32_t words[] = {i.a, i.b, i.c, i.d};
    const std::uint32_t* slot = words;
    std::uint8_t optional = kOperandPresent0;
    std::string_view rest = info.operands;
    // Each round takes one "label:code" operand. With "dst:r const:k", a = 0 and b = 2, the first
    // round adds " dst=r0" and the second " const=k2".
    while (!rest.empty()) {
        std::size_t space = rest.find(' ');
        std::string_view operand = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
        std::size_t colon = operand.find(':');
        out += ' ';
        out += operand.substr(0, colon);
        out += '=';
        append_operand(out, chunk, i, operand.substr(colon + 1), slot, optional);
    }
    return out;
}

std::string disassemble(const Chunk& chunk) {
    std::string out;
    append_chunk(out, chunk, "");
    return out;
}

}  // namespace qv
