// The compiled-file cache: one chunk per file and templates flag, valid
// while the file's modification time and size are those it was compiled
// from. A file modified within the last 2 seconds may have been saved again
// within the resolution of its time stamp, so its text is fingerprinted
// anew before its chunk is used.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "lang/compiler.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "platform/os_error.h"
#include "vm/builtins.h"
#include "vm/compile_cache_state.h"
#include "vm/siphash.h"

namespace qv {
namespace {

constexpr std::int64_t kFingerprintWindowNs = 2'000'000'000;

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size),
                     std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<FileStamp> stat_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
    return stamp_of(st);
}

// The cache's key path for `given` (canonical, or as given when it cannot be
// made so) and the file's stamp. A path seen before costs one stat: its
// resolution stands while it names the same file.
Result<FileStamp> resolve_for_cache(CompileCaches& caches, const std::string& given, std::string& key_path) {
    struct stat st {};
    const bool exists = ::stat(given.c_str(), &st) == 0;
    if (exists) {
        const auto seen = caches.resolved.find(given);
        if (seen != caches.resolved.end() && seen->second.device == st.st_dev && seen->second.inode == st.st_ino) {
            key_path = seen->second.canonical;
            return stamp_of(st);
        }
    }
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(given, ec);
    key_path = ec ? given : canonical.native();
    auto stamp = stat_file(key_path);
    if (stamp && exists && !ec) {
        if (caches.resolved.size() >= kResolvedPathLimit) caches.resolved.clear();
        caches.resolved[given] = ResolvedPath{key_path, static_cast<std::uint64_t>(st.st_dev),
                                              static_cast<std::uint64_t>(st.st_ino)};
    }
    return stamp;
}

std::int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Whether the file's text still is the one the entry was compiled from.
bool text_unchanged(const std::string& path, const CompiledFile& entry) {
    auto text = read_utf8_text_file(path);
    if (!text) return false;
    if (text_fingerprint(text.value()) != entry.fingerprint) return false;
    auto source = source_from_text(path, text.value());
    return source && source->kind == entry.kind;
}

// The program of a template file: one print of the template string holding
// its body, so that running it prints the rendering and returns it.
Program template_program(const std::string& display, const SourceText& source) {
    const Span at{SourceName(display), source.body_first_line, 1};
    Expr text = make_expr(ExprKind::TemplateString, at, TemplateStringExpr{source.body});
    Program program;
    program.push_back(make_stmt(StmtKind::Print, PrintStmt{std::move(text)}));
    return program;
}

Result<Ref<Chunk>> compile_text(std::string_view given, const std::string& text, bool templates_allowed,
                                SourceKind& kind) {
    const std::string display =
        path_display_string(std::filesystem::path(given).lexically_normal().generic_string());
    auto source = source_from_text(display, text);
    if (!source) return fail(std::move(source).error());
    kind = source->kind;

    Program program;
    if (source->kind == SourceKind::Template) {
        if (!templates_allowed) return fail(display + ":1:1: The web entry file must be a regular QV script");
        program = template_program(display, source.value());
    } else {
        Parser parser(SourceName(display), source->body);
        auto parsed = parser.parse_program();
        if (!parsed) return fail(format_syntax_error(parsed.error()));
        program = std::move(parsed).value();
    }

    std::string folder = std::filesystem::path(given).parent_path().generic_string();
    if (folder.empty()) folder = ".";
    auto chunk = compile_eval_program(Compiler::for_path_str(display, folder), std::move(program));
    if (!chunk) return fail(format_compile_error(chunk.error()));
    return std::move(chunk).value();
}

}  // namespace

std::uint64_t text_fingerprint(std::string_view text) noexcept {
    SipHasher13 h(0, 0);
    h.write(text);
    h.write(std::string_view("\xFF", 1));
    return h.finish();
}

CompileCaches& thread_compile_caches() {
    thread_local CompileCaches caches;
    return caches;
}

CompileCacheStats compile_cache_stats() {
    const CompileCaches& c = thread_compile_caches();
    CompileCacheStats s = c.counters;
    s.compiled_file_entries = c.files.size();
    s.compiled_file_bytes = c.files.bytes();
    s.template_fragment_entries = c.fragments.size();
    s.template_fragment_bytes = c.fragments.bytes();
    return s;
}

Result<Ref<Chunk>> compile_file_cached(std::string_view path, bool templates_allowed) {
    const std::string given(path);
    CompileCaches& caches = thread_compile_caches();
    CompiledFileKey key{{}, templates_allowed};
    auto stamp = resolve_for_cache(caches, given, key.path);
    if (!stamp) return fail("failed to read `" + given + "` meta information: " + stamp.error());

    CompileCacheStats& counters = caches.counters;
    if (auto* slot = caches.files.find(key)) {
        const CompiledFile& entry = slot->entry;
        bool valid = entry.modified_ns == stamp->modified_ns && entry.size == stamp->size &&
                     entry.file_format == kCompiledFileFormat && entry.chunk_format == kChunkFormat;
        if (valid && now_ns() - stamp->modified_ns <= kFingerprintWindowNs) {
            ++counters.compiled_file_fingerprint_checks;
            valid = text_unchanged(key.path, entry);
        }
        if (valid) {
            caches.files.touch(slot);
            ++counters.compiled_file_hits;
            return slot->entry.chunk;
        }
        caches.files.erase(key);
        ++counters.compiled_file_invalidations;
    }
    ++counters.compiled_file_misses;

    auto text = read_utf8_text_file(key.path);
    if (!text) return fail("failed to read `" + given + "`: " + text.error());
    SourceKind kind = SourceKind::Script;
    auto chunk = compile_text(given, text.value(), templates_allowed, kind);
    if (!chunk) return chunk;

    const std::uint64_t bytes = add_saturating(chunk_memory_size(*chunk.value()), key.path.size());
    if (!caches.files.fits(bytes)) {
        ++counters.compiled_file_evictions;
        return chunk;
    }
    CompiledFile entry{stamp->size, stamp->modified_ns, text_fingerprint(text.value()), chunk.value(),
                       kCompiledFileFormat, kChunkFormat, kind};
    counters.compiled_file_evictions += caches.files.insert(std::move(key), std::move(entry), bytes);
    return chunk;
}

}  // namespace qv
