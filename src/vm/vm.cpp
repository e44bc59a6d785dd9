// Vm creation, error construction, source paths and output.
#include "vm/vm.h"

#include <atomic>
#include <cstdio>

#include "platform/standard_output.h"
#include "platform/termination_signals.h"
#include "vm/builtins.h"
#include "vm/extension_manager.h"
#include "vm/host_hooks.h"
#include "vm/exec/frames.h"
#include "vm/system_info.h"

namespace qv {
namespace {

// Lexical normalisation: "." dropped, ".." removes the previous normal
// component (a leading ".." is kept), "/" separators; no file access.
std::string normalize_lexical(std::string_view path) {
    const bool absolute = path.starts_with('/');
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

std::string join_path(std::string_view base, std::string_view rest) {
    if (base.empty() || base == ".") return std::string(rest);
    std::string out(base);
    if (!out.ends_with('/')) out += '/';
    out += rest;
    return out;
}

}  // namespace

namespace {

// What a Vm that ended leaves for the next one made on its thread (the next
// web request, template tag or task): its value stack and its buffers of
// call arguments and cells, all emptied, so that the next one need not
// allocate and clear them again.
struct ThreadSpares {
    std::unique_ptr<exec::Stack> stack;
    std::vector<std::vector<Value>> arg_vectors;
    std::vector<CellVector> cell_vectors;
    ~ThreadSpares();
};
// Trivially destroyed, so still readable while the thread's other
// thread-local objects are being destroyed.
thread_local bool spares_gone = false;
thread_local ThreadSpares spares;
ThreadSpares::~ThreadSpares() { spares_gone = true; }

std::unique_ptr<exec::Stack> spare_stack() {
    if (!spares_gone && spares.stack) return std::move(spares.stack);
    return std::make_unique<exec::Stack>();
}

}  // namespace

Vm::Vm()
    : disposed_handles(std::make_shared<DisposedHandles>()),
      include_once(std::make_shared<std::unordered_set<std::string>>()),
      stack_(spare_stack()) {
    if (!spares_gone) {
        arg_vector_pool_ = std::move(spares.arg_vectors);
        cell_vector_pool_ = std::move(spares.cell_vectors);
    }
    note_process_start();
}

std::uint64_t UniqueStamp::next() noexcept {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

Vm::Vm(Vm&&) noexcept = default;
Vm& Vm::operator=(Vm&&) noexcept = default;
Vm::~Vm() {
    // A Vm moved from has no stack; one destroyed while it runs keeps its own.
    if (spares_gone || !stack_ || spares.stack || !stack_->ready_for_reuse()) return;
    spares.stack = std::move(stack_);
    // The buffers were emptied as they were handed back.
    spares.arg_vectors = std::move(arg_vector_pool_);
    spares.cell_vectors = std::move(cell_vector_pool_);
}

Vm Vm::with_root(const std::filesystem::path& root) { return with_root_str(root.generic_string()); }

Vm Vm::with_root_str(std::string_view root) {
    Vm vm;
    vm.root_path = normalize_lexical(root);
    return vm;
}

RuntimeError Vm::runtime_error(std::string message, std::uint64_t pc) const {
    RuntimeError e;
    e.message = std::move(message);
    if (const Span* span = current_span()) e.span = *span;
    if (const std::string* name = current_function_name()) e.function_name = *name;
    e.instruction_index = pc;
    return e;
}

RuntimeError Vm::runtime_error_str(std::string_view message, std::uint64_t pc) const {
    return runtime_error(std::string(message), pc);
}

RuntimeError Vm::runtime_error_at(std::string message, const Span& span, std::uint64_t pc) const {
    RuntimeError e = runtime_error(std::move(message), pc);
    e.span = span;
    return e;
}

Result<const std::string*, RuntimeError> Vm::chunk_symbol_at(const Chunk& chunk, std::uint32_t symbol,
                                                             std::uint64_t pc) const {
    if (symbol >= chunk.names.list.size())
        return fail(runtime_error("symbol number " + std::to_string(symbol) + " does not exist", pc));
    return &chunk.names.list[symbol];
}

bool is_reserved_constant_name(std::string_view name) noexcept {
    return name == "JSON_PRETTY" || name == "QV" || name == "Math" || name == "ffi";
}

std::string Vm::current_script_dir() const {
    if (!source_frames.empty() && !source_frames.back().dir.empty()) return source_frames.back().dir;
    return root_path;
}

std::string Vm::current_script_file() const {
    if (!source_frames.empty()) return source_frames.back().file;
    return root_path;
}

std::string resolve_script_path(std::string_view path, std::string_view root, std::string_view script_dir) {
    if (path.starts_with('/')) return normalize_lexical(path);
    if (path == "@") return normalize_lexical(root);
    if (path.starts_with("@/") || path.starts_with("@\\")) return normalize_lexical(join_path(root, path.substr(2)));
    return normalize_lexical(join_path(script_dir, path));
}

std::string Vm::resolve_script_relative(std::string_view path) const {
    return resolve_script_path(path, root_path, current_script_dir());
}

void Vm::flush_output() {
    if (output_discarded) {
        const TerminationOutputUse change(output, TerminationOutputUse::kChange);
        output.clear();
        return;
    }
    if (!output.empty()) {
        // A signal meanwhile must not write the text a second time.
        const TerminationOutputUse write(output, TerminationOutputUse::kWrite);
        stdout_write(output);
        stdout_flush();
        output.clear();
    }
    stdout_flush();
}

Result<void> Vm::load_extensions() {
    // Without an extension loader a root installs nothing.
    auto load = host_hooks().load_extension_manager;
    if (!load) return install_extensions(nullptr);
    auto manager = load(root_path);
    if (!manager) return fail(std::move(manager).error());
    return install_extensions(std::move(manager).value());
}

Result<void> Vm::install_extensions(std::shared_ptr<ExtensionManager> manager) {
    extension_manager = std::move(manager);
    disposed_handles->clear();
    if (!extension_manager) return {};
    // An extension function is a constant global: it can shadow neither a
    // built-in nor a global of the script, and scripts cannot assign to it.
    Result<void> result;
    for (const ExtensionEntry& e : extension_manager->entries()) {
        if (globals.contains(e.name) || constant_names.contains(e.name) || builtin_function_value(e.name) ||
            builtin_global_object(e.name)) {
            result = fail("extension entry `" + e.name + "` conflicts with the current global name");
            break;
        }
        constant_names.insert(e.name);
        globals.insert_or_assign(e.name, Value::extension_function(make_ref<ExtensionFunctionObject>(
                                             StringObject::make(e.name), e.module_id, e.call_id)));
    }
    globals_shape_changed();
    return result;
}

}  // namespace qv
