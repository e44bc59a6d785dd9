// Bytecode chunks: the compiled form of a program, an eval program or one function.
//
// A chunk is built by one compiler and never changed once finished; function
// values, the compiled-file cache and the running machine share it by its
// intrusive (non-atomic) count, so it stays on the thread that built it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lang/heap.h"
#include "lang/opcodes.h"
#include "lang/span.h"
#include "lang/value.h"

namespace qv {

struct Chunk;

// Every name a chunk uses, each once, numbered densely in order of first use.
struct NameTable {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> list;
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> index;
};

struct ParamProto {
    std::optional<Value> default_value;  // constant taken when the caller passes nothing
    std::uint32_t name = 0;              // index into the function chunk's name table
};

struct FunctionProto {
    std::string name;  // empty for an anonymous function
    std::vector<ParamProto> params;
    Ref<Chunk> chunk;
};

// The optional span of every instruction. Most instructions (constant loads,
// moves) have none, so each costs one slot number and only the located ones
// keep a Span.
class InstructionSpans {
public:
    void push_back(std::optional<Span> span) {
        if (!span) {
            push_back_absent();
            return;
        }
        push_back_located(*span);
    }
    void push_back_absent() { slots_.push_back(0); }
    void push_back_located(const Span& span) {
        located_.push_back(span);
        slots_.push_back(static_cast<std::uint32_t>(located_.size()));
    }
    std::size_t size() const noexcept { return slots_.size(); }
    // The span of instruction `pc`; null beyond the list or when absent.
    const Span* get(std::uint64_t pc) const noexcept {
        return pc < slots_.size() && slots_[pc] != 0 ? &located_[slots_[pc] - 1] : nullptr;
    }
    std::optional<Span> operator[](std::uint64_t pc) const {
        const Span* span = get(pc);
        return span ? std::optional<Span>(*span) : std::nullopt;
    }
    const std::vector<Span>& located() const noexcept { return located_; }
    void reserve(std::size_t count) {
        slots_.reserve(count);
        located_.reserve(count);
    }
    void shrink_to_fit() {
        slots_.shrink_to_fit();
        located_.shrink_to_fit();
    }
    std::uint64_t capacity_bytes() const noexcept {
        return slots_.capacity() * sizeof(std::uint32_t) + located_.capacity() * sizeof(Span);
    }

private:
    std::vector<std::uint32_t> slots_;  // per instruction: 0, or 1 + index into located_
    std::vector<Span> located_;
};

// What a running machine remembers about a chunk between runs (the machine
// defines it). Never copied with the chunk.
struct ChunkRuntimeMemo {
    virtual ~ChunkRuntimeMemo() = default;
};

struct Chunk : HeapObject {
    std::string source_file;
    std::string source_dir;
    std::vector<Value> constants;
    NameTable names;
    std::vector<Instruction> code;
    InstructionSpans spans;  // one per instruction
    std::vector<FunctionProto> functions;
    std::vector<std::uint8_t> local_flags;  // by name index; past the end reads as 0
    std::uint32_t register_count = 0;
    // Operand pool of the list-owning instructions (see opcodes.h).
    std::vector<std::uint32_t> operand_lists;
    mutable std::unique_ptr<ChunkRuntimeMemo> runtime_memo;

    bool is_local(std::uint32_t name) const { return name < local_flags.size() && local_flags[name] != 0; }
    // The span of instruction `pc`; null beyond the list or when absent.
    const Span* span_at(std::uint64_t pc) const noexcept {
        return spans.get(pc);
    }

    // The pool words of a list-owning instruction. Layout by kind:
    //   MakeArray, Call:                 count registers
    //   Use, IterNextDestructure:        count name indexes
    //   Destructure:                     count name indexes, then count constant-form flags (0/1)
    //   MakeObject:                      count (key name, value register) pairs, interleaved
    //   MakeClass:                       count (name, value register, is_public) triples, interleaved
    std::span<const std::uint32_t> list(const Instruction& i) const {
        return {operand_lists.data() + i.list_offset(), std::size_t{i.list_count()} * list_stride(i.op)};
    }
    static std::uint32_t list_stride(Opcode op) {
        switch (op) {
            case Opcode::Destructure:
            case Opcode::MakeObject: return 2;
            case Opcode::MakeClass: return 3;
            default: return 1;
        }
    }
};

// The chunk inside a value's shared chunk handle (values keep chunks as HeapObject).
inline Chunk& as_chunk(HeapObject& h) { return static_cast<Chunk&>(h); }
inline const Chunk& as_chunk(const HeapObject& h) { return static_cast<const Chunk&>(h); }

Ref<Chunk> chunk_new();

// Both append an instruction and its span entry, keeping `code` and `spans` the
// same length; they answer the index of the new instruction.
std::uint32_t emit_instruction(Chunk& chunk, const Instruction& instruction);
std::uint32_t emit_instruction_at(Chunk& chunk, const Instruction& instruction, const Span& span);

std::uint32_t name_table_intern(NameTable& table, std::string_view name);
std::optional<std::uint32_t> name_table_lookup(const NameTable& table, std::string_view name);

void chunk_mark_local(Chunk& chunk, std::uint32_t name_index);

// Sets the target of the jump at `index` to the current code length; any other
// kind of instruction there is left unchanged.
void patch_jump(Chunk& chunk, std::size_t index);

std::uint64_t chunk_memory_size(const Chunk& chunk);
Ref<Chunk> chunk_clone(const Chunk& chunk);
// A copy whose nested function chunks are shared rather than copied (they
// are immutable once finished).
Ref<Chunk> chunk_shallow_copy(const Chunk& chunk);

// Builders of the list-owning kinds: they store the list in the chunk's operand
// pool and answer the instruction that refers to it (not yet emitted).
Instruction chunk_make_destructure(Chunk& chunk, std::span<const std::uint32_t> names,
                                   std::span<const std::uint8_t> is_constant, std::uint32_t src);
Instruction chunk_make_array(Chunk& chunk, std::span<const std::uint32_t> items, std::uint32_t dst);
struct ObjectEntryOperand {
    std::uint32_t key;
    std::uint32_t value;
};
Instruction chunk_make_object(Chunk& chunk, std::span<const ObjectEntryOperand> entries, std::uint32_t dst);
struct ClassMemberOperand {
    std::uint32_t name;
    std::uint32_t value;
    std::uint8_t is_public;
};
Instruction chunk_make_class(Chunk& chunk, std::span<const ClassMemberOperand> members, std::uint32_t dst,
                             std::uint32_t class_name);
Instruction chunk_make_iter_next_destructure(Chunk& chunk, std::span<const std::uint32_t> names,
                                             std::uint32_t iter, std::uint32_t exit);
Instruction chunk_make_use(Chunk& chunk, std::span<const std::uint32_t> names, std::uint32_t src);
Instruction chunk_make_call(Chunk& chunk, std::span<const std::uint32_t> args, std::uint32_t dst,
                            std::uint32_t callee);

}  // namespace qv
