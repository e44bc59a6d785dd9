// What the compile caches keep per thread (compile_cache.cpp,
// template_fragments.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lang/chunk.h"
#include "lang/source_text.h"
#include "vm/compile_cache.h"
#include "vm/lru_cache.h"

namespace qv {

struct CompiledFileKey {
    std::string path;  // canonical, or as given when it cannot be made canonical
    bool templates_allowed = false;

    friend bool operator==(const CompiledFileKey&, const CompiledFileKey&) = default;
};

struct CompiledFileKeyHash {
    std::size_t operator()(const CompiledFileKey& k) const noexcept {
        return std::hash<std::string>{}(k.path) ^ static_cast<std::size_t>(k.templates_allowed);
    }
};

// Bumped when what a cached chunk means changes; an entry made under other
// numbers is never a hit.
inline constexpr std::uint32_t kCompiledFileFormat = 1;
inline constexpr std::uint32_t kChunkFormat = 1;

struct CompiledFile {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // since the epoch
    std::uint64_t fingerprint = 0;
    Ref<Chunk> chunk;
    std::uint32_t file_format = kCompiledFileFormat;
    std::uint32_t chunk_format = kChunkFormat;
    SourceKind kind = SourceKind::Script;
};

struct TemplateFragmentKey {
    std::string file;
    std::string code;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    bool script = false;

    friend bool operator==(const TemplateFragmentKey&, const TemplateFragmentKey&) = default;
};

struct TemplateFragmentKeyHash {
    std::size_t operator()(const TemplateFragmentKey& k) const noexcept {
        std::size_t h = std::hash<std::string>{}(k.code);
        h = h * 31 + std::hash<std::string>{}(k.file);
        h = h * 31 + static_cast<std::size_t>(k.line);
        h = h * 31 + static_cast<std::size_t>(k.column);
        return h * 2 + static_cast<std::size_t>(k.script);
    }
};

// A path as given, resolved: valid while the given path still names the
// same file (device and inode), which one stat tells without walking the
// path's links again.
struct ResolvedPath {
    std::string canonical;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Resolutions kept per thread; the table starts over when it is full.
inline constexpr std::size_t kResolvedPathLimit = 4096;

struct CompileCaches {
    std::unordered_map<std::string, ResolvedPath> resolved;
    LruCache<CompiledFileKey, CompiledFile, CompiledFileKeyHash> files{kCompiledFileLimit, kCompiledFileBytesLimit};
    LruCache<TemplateFragmentKey, Ref<Chunk>, TemplateFragmentKeyHash> fragments{kTemplateFragmentLimit,
                                                                                 kTemplateFragmentBytesLimit};
    CompileCacheStats counters;  // the counting fields only
};

// The calling thread's caches, made empty on first use.
CompileCaches& thread_compile_caches();

// The fingerprint of a file text: SipHash-1-3 with the all-zero key over
// the text's bytes followed by the single byte 0xFF.
std::uint64_t text_fingerprint(std::string_view text) noexcept;

// a + b, at most UINT64_MAX.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace qv
