// Copies of values and compiled functions that can move to another thread.
//
// A Vm's values are reference counted without atomics, so whatever a
// background task receives or gives back crosses threads as a snapshot:
// owned plain data, restored as fresh values by the receiving side. Only
// the nine plain kinds can be copied, within limits per snapshotted value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lang/chunk.h"
#include "lang/result.h"
#include "lang/value.h"

namespace qv {

inline constexpr std::uint64_t kSnapshotMaxDepth = 128;
inline constexpr std::uint64_t kSnapshotMaxValues = 100'000;
inline constexpr std::uint64_t kSnapshotMaxTextBytes = 16'777'216;

struct ValueSnapshot {
    struct Null {};
    struct Empty {};
    struct Bytes {
        std::vector<std::uint8_t> data;
    };
    struct Array {
        std::vector<ValueSnapshot> items;
    };
    struct Object {
        std::vector<std::pair<std::string, ValueSnapshot>> entries;  // insertion order
    };
    // Only inside a compiled function's constants: the literal is compiled
    // again where it is restored.
    struct Regex {
        std::string pattern;
        std::string flags;
    };
    // The index is the snapshot's tag: 0 Null .. 8 Object, then Regex.
    std::variant<Null, Empty, std::int64_t, double, bool, std::string, Bytes, Array, Object, Regex> data;
};

// The value as a snapshot, or why it cannot be one.
Result<ValueSnapshot> task_snapshot_value(const Value& value);
// Fresh values owned by the calling thread; never fails.
Value task_snapshot_restore(const ValueSnapshot& snapshot);
std::vector<Value> task_snapshot_restore_list(const std::vector<ValueSnapshot>& snapshots);

struct ChunkSnapshot;

struct ParamSnapshot {
    std::optional<ValueSnapshot> default_value;
    std::uint32_t name = 0;
};

struct FunctionSnapshot {
    std::string name;
    std::vector<ParamSnapshot> params;
    std::unique_ptr<ChunkSnapshot> chunk;  // null when the function has none
};

// A Chunk with its constants and parameter defaults as snapshots and its
// nested functions as chunk snapshots; everything else is plain data.
struct ChunkSnapshot {
    std::string source_file;
    std::string source_dir;
    std::vector<ValueSnapshot> constants;
    std::vector<std::string> names;  // the name table's list; its index is rebuilt
    std::vector<Instruction> code;
    InstructionSpans spans;
    std::vector<FunctionSnapshot> functions;
    std::vector<std::uint8_t> local_flags;
    std::uint32_t register_count = 0;
    std::vector<std::uint32_t> operand_lists;
};

Result<ChunkSnapshot> task_snapshot_chunk(const Chunk& chunk);
Ref<Chunk> task_snapshot_chunk_restore(const ChunkSnapshot& snapshot);

}  // namespace qv
