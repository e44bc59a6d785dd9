// A script extension as loaded: its library source checked against the
// library rules (only functions, classes and uppercase constant literals at
// the top level) and against its bindings, compiled once as a check, and
// the maps from call ids and type names that calls use. Immutable, shared by
// every thread that calls the extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "extensions/package/package_reader.h"
#include "lang/ast.h"
#include "lang/chunk.h"

namespace qv {

struct PureObjectType {
    std::string name;
    std::uint32_t type_id = 0;
};

struct PureModule {
    std::string extension_name;
    std::string project_root;
    std::string origin;             // "{package path}!{entry}", the source name of every report
    std::string source;
    std::string package_path_text;  // the origin's first part
    std::string entry_path;
    std::uint64_t module_index = 0;
    std::uint64_t source_hash = 0;
    std::unordered_map<std::uint32_t, std::string> functions;        // call id -> function name
    std::unordered_map<std::string, PureObjectType> object_types;     // by type name
    std::uint32_t capabilities = 0;  // the capabilities its manifest's permissions name
    std::uint64_t serial = 0;        // tells modules apart, process-wide (never reused)
};

Result<PureModule> load_pure_module(std::uint64_t module_index, std::string_view project_root,
                                    const ExtensionPackage& package);

// The library's statements, or the syntax error's report.
Result<Program> parse_extension_source(std::string_view origin, std::string_view source);
// The compiled program, or the compile error's report.
Result<Ref<Chunk>> compile_extension_source(std::string_view origin, std::string_view project_root,
                                            Program program);

// "empty", "expr", "let", ... as the library rules name statements.
std::string_view statement_kind_name(const Stmt& stmt);
// Number, text (not template), boolean, null, empty and regular-expression
// literals, and array and object literals of literals.
bool is_literal_expression(const Expr& expr);

}  // namespace qv
