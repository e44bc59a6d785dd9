/*
 * Turns a package whose entry is QV source into a PureModule. The source is parsed, its top level
 * is held to declarations and literal constants, and the names found there are compared with the
 * bindings. Compiling comes last because it consumes the program, and its output is dropped: it
 * only proves that the source compiles. The module keeps the source text with its hash, and tables
 * that lead from the bindings to names in the source.
 */
#include "extensions/script_runner/pure_module.h"

#include <atomic>
#include <optional>

#include "lang/compiler.h"
#include "lang/errors.h"
#include "lang/parser.h"
#include "libs/path/path_text.h"
#include "vm/builtins.h"
#include "vm/siphash.h"

namespace qv {
namespace {

// Shared by all threads that load modules; it starts at 1, so the first module does not get 0.
std::atomic<std::uint64_t> g_next_serial{1};

// Only the first letter has to be a capital: Limit and MAX_2 pass, while limit, _MAX and 2X do
// not. The ranges are ASCII, so a name with any other letter fails.
bool is_constant_name(std::string_view name) {
    if (name.empty() || name.front() < 'A' || name.front() > 'Z') return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The plain `=` of an expression statement: the parser's form of `name = value`.
const AssignExpr* plain_assignment(const Stmt& stmt) {
    if (stmt.kind == StmtKind::Assign) return nullptr;
    const auto* e = stmt.get_if<ExprStmt>();
    if (!e || e->expr.kind != ExprKind::Assign) return nullptr;
    return e->expr.get_if<AssignExpr>();
}

// The target has to be a plain variable; an assignment to anything else fails even when its value
// is a literal.
bool is_constant_assignment(const Expr& target, const Expr& value) {
    const auto* name = target.get_if<VariableExpr>();
    return target.kind == ExprKind::Variable && name && is_constant_name(name->name) && is_literal_expression(value);
}

bool is_allowed_constant(const Stmt& stmt) {
    if (stmt.kind == StmtKind::Assign) {
        const auto& a = stmt.as<AssignStmt>();
        return is_constant_assignment(a.target, a.value);
    }
    const AssignExpr* a = plain_assignment(stmt);
    return a && a->target && a->value && is_constant_assignment(*a->target, *a->value);
}

// What the library's top level declares that bindings can name.
struct SourceShape {
    std::unordered_map<std::string, std::size_t> functions;  // name -> parameter count
    std::unordered_map<std::string, std::unordered_map<std::string, std::size_t>> classes;  // public methods
};

Result<SourceShape> check_top_level(const std::string& extension, const Program& program) {
    SourceShape shape;
    for (const Stmt& stmt : program) {
        switch (stmt.kind) {
            case StmtKind::Empty: continue;
            case StmtKind::Fn: {
                const auto& fn = stmt.as<FnStmt>();
                // A name declared twice keeps the parameter count of its last declaration.
                shape.functions[fn.name] = fn.params.size();
                continue;
            }
            case StmtKind::Class: {
                const auto& cls = stmt.as<ClassStmt>();
                // The entry is made even for a class without public methods, so that a binding
                // object can still find its class. A class name that comes twice adds to the same
                // table.
                auto& methods = shape.classes[cls.name];
                for (const ClassMember& m : cls.members) {
                    if (m.member.kind == StmtKind::Empty) continue;
                    if (m.member.kind == StmtKind::Fn) {
                        // A method that is not public is allowed but not recorded, so a binding
                        // that names it is told there is no matching public method.
                        if (m.is_public) methods[m.name] = m.member.as<FnStmt>().params.size();
                        continue;
                    }
                    // A field arrives as an expression statement that holds its value, and that
                    // value has to be a literal.
                    const auto* field = m.member.get_if<ExprStmt>();
                    if (m.member.kind == StmtKind::Expr && field && is_literal_expression(field->expr)) continue;
                    return fail("extension `" + extension + "` class `" + cls.name + "` member `" + m.name +
                                "` must be a literal field or method, but is `" +
                                std::string(statement_kind_name(m.member)) + "`");
                }
                continue;
            }
            default:
                // `Limit = 10` passes here; `limit = 10` fails by its name and `Limit = f()` by
                // its value.
                if (is_allowed_constant(stmt)) continue;
                return fail("extension `" + extension + "` pure QV entry forbids top-level `" +
                            std::string(statement_kind_name(stmt)) +
                            "`; only fn, class, or uppercase constant literals may be declared");
        }
    }
    return shape;
}

// The comparison goes one way: each function, object and method of the bindings must be in the
// source, while extra ones in the source are not reported. A bound function with 2 parameters
// whose fn takes 3 fails with "source has 3, bindings have 2". The first mismatch ends the check.
Result<void> check_against_bindings(const std::string& extension, const SourceShape& shape,
                                    const ExtensionBindings& bindings) {
    const auto count_differs = [&](std::string_view what, std::string_view name, std::size_t source,
                                   std::size_t bound) {
        return fail("extension `" + extension + "` " + std::string(what) + " `" + std::string(name) +
                    "` parameter count differs from bindings: source has " + std::to_string(source) +
                    ", bindings have " + std::to_string(bound));
    };
    for (const BindingFunction& f : bindings.functions) {
        auto it = shape.functions.find(f.name);
        if (it == shape.functions.end())
            return fail("extension `" + extension + "` binding entry `" + f.name + "` has no matching fn in the QV source");
        if (it->second != f.params.size()) return count_differs("entry", f.name, it->second, f.params.size());
    }
    for (const BindingObject& o : bindings.objects) {
        auto cls = shape.classes.find(o.name);
        if (cls == shape.classes.end())
            return fail("extension `" + extension + "` binding object `" + o.name +
                        "` has no matching class in the QV source");
        for (const BindingMethod& m : o.methods) {
            auto it = cls->second.find(m.name);
            if (it == cls->second.end())
                return fail("extension `" + extension + "` object `" + o.name + "` method `" + m.name +
                            "` has no matching public method in the QV source");
            if (it->second != m.params.size())
                return count_differs("method", o.name + "." + m.name, it->second, m.params.size());
        }
    }
    return {};
}

std::uint64_t source_hash_of(std::string_view source) {
    SipHasher13 hasher(0, 0);
    hasher.write(source);
    // The byte 0xFF cannot occur in UTF-8 text, so it marks the end of the source unmistakably.
    // The keys are constants, so equal sources hash alike in each run.
    const std::uint8_t end = 0xFF;
    hasher.write(std::span<const std::uint8_t>(&end, 1));
    return hasher.finish();
}

}  // namespace

// The parser gives `name = value` as an expression statement, so going by the kind alone would not
// report it as an assignment.
std::string_view statement_kind_name(const Stmt& stmt) {
    if (plain_assignment(stmt)) return "assign";
    return stmt_kind_name(stmt.kind);
}

// Arrays and object values are followed to any depth: [1, [2]] is a literal, [1, f()] is not, and
// an empty array or object is.
bool is_literal_expression(const Expr& expr) {
    switch (expr.kind) {
        case ExprKind::Int:
        case ExprKind::Float:
        case ExprKind::String:
        case ExprKind::Bool:
        case ExprKind::Null:
        case ExprKind::Empty:
        case ExprKind::Regex: return true;
        case ExprKind::Array:
            for (const Expr& item : expr.as<ArrayExpr>().items)
                if (!is_literal_expression(item)) return false;
            return true;
        case ExprKind::Object:
            for (const ObjectEntry& entry : expr.as<ObjectExpr>().entries)
                if (!is_literal_expression(entry.value)) return false;
            return true;
        default: return false;
    }
}

Result<Program> parse_extension_source(std::string_view origin, std::string_view source) {
    Parser parser = Parser::new_str(origin, source);
    auto program = parser.parse_program();
    if (!program) return fail(format_syntax_error(program.error()));
    return std::move(program.value());
}

// Takes the program by value and gives it to the compiler, so a caller has to finish its own
// checks of the tree first.
Result<Ref<Chunk>> compile_extension_source(std::string_view origin, std::string_view project_root, Program program) {
    auto chunk = compile_program(Compiler::for_path_str(std::string(origin), project_root), std::move(program));
    if (!chunk) return fail(format_compile_error(chunk.error()));
    return std::move(chunk.value());
}

Result<PureModule> load_pure_module(std::uint64_t module_index, std::string_view project_root,
                                    const ExtensionPackage& package) {
    const ExtensionManifest& manifest = package.manifest;
    if (!package.entry_source)
        return fail("extension `" + manifest.name + "` uses the pure QV backend but is missing entry source `" +
                    manifest.entry + "`");
    PureModule module;
    module.extension_name = manifest.name;
    module.project_root = std::string(project_root);
    module.package_path_text = path_display_string(path_normalize_lexical(package.path));
    // The origin names the source in syntax and compile errors: a path text `ext/a` with the entry
    // `main.qv` gives `ext/a!main.qv`.
    module.origin = module.package_path_text + "!" + manifest.entry;
    module.source = *package.entry_source;
    module.entry_path = manifest.entry;
    module.module_index = module_index;
    module.source_hash = source_hash_of(module.source);

    auto program = parse_extension_source(module.origin, module.source);
    if (!program) return fail(std::move(program).error());
    // The shape holds its own copies of names and counts, so it does not depend on the program
    // that is moved away below.
    auto shape = check_top_level(manifest.name, program.value());
    if (!shape) return fail(std::move(shape).error());
    if (auto ok = check_against_bindings(manifest.name, shape.value(), package.bindings); !ok) return fail(std::move(ok).error());
    // Only success matters here and the chunk is released at once. The program is moved from, so
    // nothing below may read it.
    if (auto compiled = compile_extension_source(module.origin, project_root, std::move(program.value())); !compiled)
        return fail(std::move(compiled).error());

    // Filled after the comparison with the bindings, so each name stored here is known to exist in
    // the source. If an id or object name is repeated, emplace keeps the first.
    for (const BindingFunction& f : package.bindings.functions) module.functions.emplace(f.id, f.name);
    for (const BindingObject& o : package.bindings.objects) module.object_types.emplace(o.name, PureObjectType{o.name, o.type_id});
    module.capabilities = manifest.permissions.capability_mask();
    // Taken when nothing can be refused any more, so a failed load uses up no serial. Relaxed
    // order is enough because the number only has to be unique and guards no other data.
    module.serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    return module;
}

}  // namespace qv
