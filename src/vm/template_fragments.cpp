// The template fragment cache: the compiled code of template tags, by the
// tag's file, code and position, so a template rendered again compiles none
// of its tags.
#include <filesystem>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "vm/compile_cache_state.h"

namespace qv {
namespace {

// Compiles a tag's code so that positions inside it are its positions in the file.
Result<Ref<Chunk>, RuntimeError> compile_tag(Vm& vm, const Span& position, std::string_view code, bool script,
                                            std::uint64_t pc) {
    const std::string& file = position.file.str();
    Parser parser = Parser::new_str_at(file, code, position.line, position.column);
    auto program = parser.parse_program();
    if (!program) return fail(vm.runtime_error(format_syntax_error(program.error()), pc));
    Program statements = std::move(program).value();
    // A lone expression becomes a return, so the run ends with its value and run_tag appends that.
    // Script tags, and expression tags with more than one statement, keep their statements as
    // parsed.
    if (!script && statements.size() == 1 && statements[0].kind == StmtKind::Expr) {
        // The expression is moved to a local first, because assigning data destroys the ExprStmt
        // it lives in.
        Expr e = std::move(statements[0].as<ExprStmt>().expr);
        statements[0].kind = StmtKind::Return;
        statements[0].data = ReturnStmt{std::move(e)};
    }
    std::filesystem::path parent = std::filesystem::path(file).parent_path();
    if (parent.empty()) parent = ".";
    auto chunk = compile_program(Compiler::for_path(file, parent), std::move(statements));
    if (!chunk) {
        std::string m = script ? "template script" : "template expression";
        m += " compilation failed: ";
        m += format_compile_error(chunk.error());
        return fail(vm.runtime_error(std::move(m), pc));
    }
    return std::move(chunk).value();
}

}  // namespace

Result<Ref<Chunk>, RuntimeError> compile_template_tag(Vm& vm, const Span& position, std::string_view code,
                                                      bool script, std::uint64_t pc) {
    CompileCaches& caches = thread_compile_caches();
    CompileCacheStats& counters = caches.counters;
    const bool cacheable = code.size() <= kTemplateFragmentMaxCodeBytes;
    std::optional<TemplateFragmentKey> key;
    if (cacheable) {
        // Position and script flag belong to the key because they shape the chunk: the same text
        // elsewhere has other spans, and as an expression tag it may end in a return that it lacks
        // as a script.
        key = TemplateFragmentKey{position.file.str(), std::string(code), position.line, position.column, script};
        if (auto* slot = caches.fragments.find(*key)) {
            caches.fragments.touch(slot);
            ++counters.template_fragment_hits;
            return slot->entry;
        }
        ++counters.template_fragment_misses;
    }

    auto chunk = compile_tag(vm, position, code, script, pc);
    // A failed compilation is not kept, so the next render compiles the tag again and counts
    // another miss.
    if (!chunk) return chunk;

    // Saturating sums keep an overflow from wrapping to a small size that would pass fits.
    const std::uint64_t bytes = add_saturating(add_saturating(position.file.size(), code.size()),
                                               chunk_memory_size(*chunk.value()));
    // cacheable is tested first because key is empty without it. A chunk too big to fit counts as
    // both a miss and a bypass, over-long code as a bypass alone.
    if (cacheable && caches.fragments.fits(bytes)) {
        counters.template_fragment_evictions += caches.fragments.insert(std::move(*key), chunk.value(), bytes);
    } else {
        ++counters.template_fragment_bypassed;
    }
    return chunk;
}

}  // namespace qv
