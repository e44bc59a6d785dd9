/*
 * Builds display text for value types and function signatures. A signature is put together from
 * its parameter and result lists, whose entries take their names from the one switch over ValType.
 */
#include "extensions/wasm/wasm_types.h"

namespace qv::wasm {
namespace {

std::string type_list(const std::vector<ValType>& types) {
    std::string out;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i > 0) out += ", ";
        out += val_type_name(types[i]);
    }
    return out;
}

}  // namespace

const char* val_type_name(ValType type) noexcept {
    switch (type) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
    case ValType::V128: return "v128";
    case ValType::FuncRef: return "funcref";
    case ValType::ExternRef: return "externref";
    }
    // Reached only by a value outside the seven enumerators.
    return "?";
}

std::string signature_text(const FuncType& type) {
    std::string out = "fn(" + type_list(type.params) + ")";
    // Several results stand without parentheses, as in "fn(i32) -> i64, i64"; with none the arrow
    // is left out.
    if (!type.results.empty()) out += " -> " + type_list(type.results);
    return out;
}

}  // namespace qv::wasm
