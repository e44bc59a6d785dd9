// The per-thread compile caches: compiled files (includes and web entry
// scripts) and the code of template tags. A file is lexed, parsed and
// compiled again only when it changed; chunks are shared by reference count,
// so an evicted chunk lives on while a run uses it. Nothing is shared
// between threads: each thread compiles a file into its own cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lang/chunk.h"
#include "lang/result.h"
#include "vm/runtime_stats.h"
#include "vm/vm.h"

namespace qv {

inline constexpr std::size_t kCompiledFileLimit = 32;
inline constexpr std::uint64_t kCompiledFileBytesLimit = 16777216;
inline constexpr std::size_t kTemplateFragmentLimit = 512;
inline constexpr std::uint64_t kTemplateFragmentBytesLimit = 8388608;
// Longer tag code is never cached, so one huge tag cannot flush the cache.
inline constexpr std::size_t kTemplateFragmentMaxCodeBytes = 16384;

// The calling thread's caches now: their sizes, and the counters since the
// thread first used them.
using CompileCacheStats = CacheStatsFigures;
CompileCacheStats compile_cache_stats();

// The compiled chunk of the file at `path` (a "# TPL" template only when
// `templates_allowed`), from this thread's cache while the file is
// unchanged; else an error text (a read failure, or the syntax or
// compile error report). The chunk returns its last statement's value.
Result<Ref<Chunk>> compile_file_cached(std::string_view path, bool templates_allowed);

// The chunk of a template tag's code at `position` (its place in the file,
// so reported positions inside the tag are file positions): an expression
// tag's single expression is returned. Through this thread's fragment cache.
Result<Ref<Chunk>, RuntimeError> compile_template_tag(Vm& vm, const Span& position, std::string_view code,
                                                      bool script, std::uint64_t pc);

// The body of `include` (once clear) and `include_once` (once set).
CallResult include_file(Vm& vm, std::vector<Value>& args, std::uint64_t pc, bool once);

}  // namespace qv
