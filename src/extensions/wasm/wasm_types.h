// The engine's values and types as the rest of the system sees them
// (common C++17 and C++20: the engine's sources are built as C++17).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::wasm {

enum class ValType : std::uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef };

const char* val_type_name(ValType type) noexcept;  // "i32", "i64", ...

struct FuncType {
    std::vector<ValType> params;
    std::vector<ValType> results;
};
inline bool operator==(const FuncType& a, const FuncType& b) { return a.params == b.params && a.results == b.results; }
inline bool operator!=(const FuncType& a, const FuncType& b) { return !(a == b); }

// "fn(i32, i32) -> i64", "fn(i64)", "fn() -> i64".
std::string signature_text(const FuncType& type);

// A number of one of the four number types, by its bits (an i32 or f32 in
// the low 32 bits).
struct Value {
    ValType type = ValType::I32;
    std::uint64_t bits = 0;

    static Value i32(std::uint32_t v) noexcept { return {ValType::I32, v}; }
    static Value i64(std::uint64_t v) noexcept { return {ValType::I64, v}; }
    std::uint32_t as_u32() const noexcept { return static_cast<std::uint32_t>(bits); }
    std::uint64_t as_u64() const noexcept { return bits; }
};

enum class ExternKind { Func, Table, Memory, Global, Tag };

struct ExportInfo {
    std::string name;
    ExternKind kind = ExternKind::Func;
    FuncType func;          // for a function
    bool memory64 = false;  // for a memory: 64-bit addresses
    bool shared = false;    // for a memory: shared between threads
};

struct ImportInfo {
    std::string module;
    std::string name;
    ExternKind kind = ExternKind::Func;
    FuncType func;  // for a function
};

}  // namespace qv::wasm
