// The per-thread compile caches, seen through their counters: hits, misses,
// invalidations by time stamp, size and fingerprint, evictions, and the
// template fragment cache's bypass of long code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vm/builtins.h"
#include "vm/compile_cache.h"
#include "vm/lru_cache.h"
#include "vm/vm.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The change of each counter since the fixture began.
struct Delta {
    std::uint64_t hits, misses, invalidations, evictions, fingerprint_checks;
    friend bool operator==(const Delta&, const Delta&) = default;
};

std::ostream& operator<<(std::ostream& os, const Delta& d) {
    return os << "{hits " << d.hits << ", misses " << d.misses << ", invalidations " << d.invalidations
              << ", evictions " << d.evictions << ", fingerprint checks " << d.fingerprint_checks << "}";
}

class CompiledFileCache : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv_compile_cache_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        start_ = compile_cache_stats();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    // `touch -d`: the file's modification time set to `when`.
    static void set_modified(const std::string& path, Clock::time_point when) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    Delta delta() const {
        const CompileCacheStats now = compile_cache_stats();
        return {now.compiled_file_hits - start_.compiled_file_hits,
                now.compiled_file_misses - start_.compiled_file_misses,
                now.compiled_file_invalidations - start_.compiled_file_invalidations,
                now.compiled_file_evictions - start_.compiled_file_evictions,
                now.compiled_file_fingerprint_checks - start_.compiled_file_fingerprint_checks};
    }

    // The chunk, failing the test on an error.
    static Ref<Chunk> compiled(const std::string& path, bool templates = true) {
        auto r = compile_file_cached(path, templates);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : Ref<Chunk>();
    }

    // What the chunk's top level gives.
    static std::string run(const Ref<Chunk>& chunk) {
        Vm vm;
        auto flow = vm.run_chunk(*chunk, nullptr, nullptr, chunk);
        if (!flow) return "error: " + flow.error().message;
        return value_to_string(flow->value);
    }

    fs::path dir_;
    CompileCacheStats start_;
};

const auto kLongAgo = Clock::now() - std::chrono::hours(1);

TEST_F(CompiledFileCache, OldUnchangedFileIsHitWithoutReadingIt) {
    const std::string path = write("a.qv", "1 + 1");
    set_modified(path, kLongAgo);
    Ref<Chunk> first = compiled(path);
    Ref<Chunk> second = compiled(path);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(run(second), "2");
    EXPECT_EQ(delta(), (Delta{1, 1, 0, 0, 0}));
    // Another spelling of the same file is the same entry.
    EXPECT_EQ(compiled((dir_ / "." / "a.qv").string()).get(), first.get());
    EXPECT_EQ(delta(), (Delta{2, 1, 0, 0, 0}));
}

// A link the entry goes through, pointed elsewhere, gives the other file's
// chunk (its resolution is kept only while it names the same file).
TEST_F(CompiledFileCache, ALinkPointedElsewhereGivesTheOtherFile) {
    const std::string a = write("a.qv", "1 + 1");
    const std::string b = write("b.qv", "2 + 2");
    set_modified(a, kLongAgo);
    set_modified(b, kLongAgo);
    fs::create_directory(dir_ / "one");
    fs::create_directory(dir_ / "two");
    std::ofstream(dir_ / "one" / "entry.qv") << "10";
    std::ofstream(dir_ / "two" / "entry.qv") << "20";
    set_modified((dir_ / "one" / "entry.qv").string(), kLongAgo);
    set_modified((dir_ / "two" / "entry.qv").string(), kLongAgo);
    const fs::path link = dir_ / "entry.qv";
    const fs::path folder = dir_ / "site";
    fs::create_symlink(a, link);
    fs::create_directory_symlink(dir_ / "one", folder);
    EXPECT_EQ(run(compiled(link.string())), "2");
    EXPECT_EQ(run(compiled((folder / "entry.qv").string())), "10");
    fs::remove(link);
    fs::create_symlink(b, link);
    fs::remove(folder);
    fs::create_directory_symlink(dir_ / "two", folder);
    EXPECT_EQ(run(compiled(link.string())), "4");
    EXPECT_EQ(run(compiled((folder / "entry.qv").string())), "20");
    EXPECT_EQ(run(compiled(link.string())), "4");
    EXPECT_EQ(delta(), (Delta{1, 4, 0, 0, 0}));
}

TEST_F(CompiledFileCache, OtherTimeStampOrSizeIsMiss) {
    const std::string path = write("a.qv", "1 + 1");
    set_modified(path, kLongAgo);
    Ref<Chunk> first = compiled(path);
    // The same size, an older time stamp that differs.
    write("a.qv", "2 + 2");
    set_modified(path, kLongAgo - std::chrono::seconds(5));
    Ref<Chunk> second = compiled(path);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(run(second), "4");
    EXPECT_EQ(delta(), (Delta{0, 2, 1, 0, 0}));
    // The same time stamp, another size.
    write("a.qv", "20 + 20");
    set_modified(path, kLongAgo - std::chrono::seconds(5));
    EXPECT_EQ(run(compiled(path)), "40");
    EXPECT_EQ(delta(), (Delta{0, 3, 2, 0, 0}));
}

TEST_F(CompiledFileCache, RecentFileIsFingerprinted) {
    // Saved twice within one time stamp: same size, same modification time.
    // A stamp not yet 2 s old is checked like one in the future; the future
    // one keeps the test independent of how long it takes.
    const auto recent = Clock::now() + std::chrono::hours(1);
    const std::string path = write("a.qv", "1 + 1");
    set_modified(path, recent);
    Ref<Chunk> first = compiled(path);
    EXPECT_EQ(compiled(path).get(), first.get());  // unchanged text: a hit after the check
    EXPECT_EQ(delta(), (Delta{1, 1, 0, 0, 1}));
    write("a.qv", "3 + 3");
    set_modified(path, recent);
    Ref<Chunk> second = compiled(path);
    EXPECT_EQ(run(second), "6");
    EXPECT_EQ(delta(), (Delta{1, 2, 1, 0, 2}));
    // Once the stamp is old, the text is not read again.
    set_modified(path, kLongAgo);
    compiled(path);
    compiled(path);
    EXPECT_EQ(delta(), (Delta{2, 3, 2, 0, 2}));
}

TEST_F(CompiledFileCache, TemplatesOnlyWhereAllowed) {
    const std::string path = write("page.tpl", "# TPL\n<b>${1 + 2}</b>");
    auto refused = compile_file_cached(path, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), path + ":1:1: The web entry file must be a regular QV script");
    // The rendering is printed and is the chunk's value.
    Ref<Chunk> chunk = compiled(path, true);
    Vm vm;
    auto flow = vm.run_chunk(*chunk, nullptr, nullptr, chunk);
    ASSERT_TRUE(flow.ok()) << flow.error().message;
    EXPECT_EQ(vm.output, "<b>3</b>");
    EXPECT_EQ(value_to_string(flow->value), "<b>3</b>");
    EXPECT_EQ(compile_cache_stats().compiled_file_entries - start_.compiled_file_entries, 1u);
}

TEST_F(CompiledFileCache, ReportsFailures) {
    fs::create_directory(dir_ / "folder");
    write("bad.qv", std::string("let s = \"\xC3\x28\""));
    write("syntax.qv", "let = 1");
    const std::string missing = (dir_ / "missing.qv").string();
    const std::string folder = (dir_ / "folder").string();
    const std::string bad = (dir_ / "bad.qv").string();
    struct Case {
        std::string path, error;
    } cases[] = {
        {missing, "failed to read `" + missing + "` meta information: No such file or directory (os error 2)"},
        {folder, "failed to read `" + folder + "`: Is a directory (os error 21)"},
        {bad, "failed to read `" + bad + "`: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        auto r = compile_file_cached(c.path, true);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
    auto syntax = compile_file_cached((dir_ / "syntax.qv").string(), true);
    ASSERT_FALSE(syntax.ok());
    EXPECT_TRUE(syntax.error().starts_with((dir_ / "syntax.qv").string() + ":1:5: Syntax error: ")) << syntax.error();
    EXPECT_EQ(compile_cache_stats().compiled_file_entries, start_.compiled_file_entries);
}

TEST_F(CompiledFileCache, EvictsLeastRecentlyUsedBeyond32Files) {
    std::vector<std::string> paths;
    for (int i = 0; i <= 32; ++i) {
        paths.push_back(write("f" + std::to_string(i) + ".qv", std::to_string(i)));
        set_modified(paths.back(), kLongAgo);
    }
    // The first 32 fill the cache (evicting whatever earlier tests left).
    for (int i = 0; i < 32; ++i) compiled(paths[i]);
    EXPECT_EQ(compile_cache_stats().compiled_file_entries, 32u);
    start_ = compile_cache_stats();
    compiled(paths[0]);   // now the most recently used
    compiled(paths[32]);  // the 33rd file evicts f1
    const CompileCacheStats s = compile_cache_stats();
    EXPECT_EQ(s.compiled_file_entries, 32u);
    EXPECT_LE(s.compiled_file_bytes, kCompiledFileBytesLimit);
    EXPECT_EQ(delta(), (Delta{1, 1, 0, 1, 0}));
    compiled(paths[0]);
    EXPECT_EQ(delta(), (Delta{2, 1, 0, 1, 0}));
    EXPECT_EQ(run(compiled(paths[1])), "1");
    EXPECT_EQ(delta(), (Delta{2, 2, 0, 2, 0}));
}

TEST_F(CompiledFileCache, EachThreadHasItsOwn) {
    const std::string path = write("a.qv", "7");
    set_modified(path, kLongAgo);
    compiled(path);
    CompileCacheStats other;
    std::thread([&] {
        other = compile_cache_stats();
        compiled(path);
        compiled(path);
        other = compile_cache_stats();
    }).join();
    EXPECT_EQ(other.compiled_file_entries, 1u);
    EXPECT_EQ(other.compiled_file_misses, 1u);
    EXPECT_EQ(other.compiled_file_hits, 1u);
    EXPECT_EQ(delta().hits, 0u);
    EXPECT_EQ(delta().misses, 1u);
}

TEST(TemplateFragmentCache, CachesTagsByPositionAndBypassesLongCode) {
    Vm vm;
    const CompileCacheStats start = compile_cache_stats();
    const Span at{SourceName("/app/page.qv"), 3, 7};
    auto first = compile_template_tag(vm, at, "n + 1", false, 0);
    auto again = compile_template_tag(vm, at, "n + 1", false, 0);
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(first.value().get(), again.value().get());
    // Another position, or a script tag of the same code, is another fragment.
    const Span elsewhere{SourceName("/app/page.qv"), 4, 7};
    EXPECT_NE(compile_template_tag(vm, elsewhere, "n + 1", false, 0).value().get(), first.value().get());
    EXPECT_NE(compile_template_tag(vm, at, "n + 1", true, 0).value().get(), first.value().get());
    // Code beyond 16384 bytes is neither looked up nor kept.
    const std::string long_code = "1 + " + std::string(kTemplateFragmentMaxCodeBytes, ' ') + "1";
    EXPECT_TRUE(compile_template_tag(vm, at, long_code, false, 0).ok());
    EXPECT_TRUE(compile_template_tag(vm, at, long_code, false, 0).ok());
    const CompileCacheStats s = compile_cache_stats();
    EXPECT_EQ(s.template_fragment_hits - start.template_fragment_hits, 1u);
    EXPECT_EQ(s.template_fragment_misses - start.template_fragment_misses, 3u);
    EXPECT_EQ(s.template_fragment_bypassed - start.template_fragment_bypassed, 2u);
    EXPECT_EQ(s.template_fragment_entries - start.template_fragment_entries, 3u);

    // A tag that does not compile is reported and not kept.
    auto bad = compile_template_tag(vm, at, "1 +", false, 0);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().message.starts_with("/app/page.qv:3:10: Syntax error: ")) << bad.error().message;
    EXPECT_EQ(compile_cache_stats().template_fragment_entries, s.template_fragment_entries);
}

TEST(TemplateFragmentCache, EvictsBeyond512Fragments) {
    Vm vm;
    auto tag_at = [&](std::uint64_t line) {
        return compile_template_tag(vm, Span{SourceName("/t.qv"), line, 1}, "x", false, 0).ok();
    };
    // The first 512 fill the cache (evicting whatever earlier tests left).
    for (std::uint64_t line = 1; line <= kTemplateFragmentLimit; ++line) ASSERT_TRUE(tag_at(line));
    const CompileCacheStats start = compile_cache_stats();
    EXPECT_EQ(start.template_fragment_entries, kTemplateFragmentLimit);
    ASSERT_TRUE(tag_at(kTemplateFragmentLimit + 1));  // evicts line 1
    ASSERT_TRUE(tag_at(2));
    ASSERT_TRUE(tag_at(1));  // compiled again, evicting line 3
    const CompileCacheStats s = compile_cache_stats();
    EXPECT_EQ(s.template_fragment_entries, kTemplateFragmentLimit);
    EXPECT_EQ(s.template_fragment_evictions - start.template_fragment_evictions, 2u);
    EXPECT_EQ(s.template_fragment_hits - start.template_fragment_hits, 1u);
    EXPECT_EQ(s.template_fragment_misses - start.template_fragment_misses, 2u);
}

// The cache's bounds, with small limits.
TEST(LruCacheBounds, EvictsByCountAndByBytes) {
    struct IntHash {
        std::size_t operator()(int k) const { return static_cast<std::size_t>(k); }
    };
    LruCache<int, std::string, IntHash> cache(3, 100);
    EXPECT_EQ(cache.insert(1, "a", 10), 0u);
    EXPECT_EQ(cache.insert(2, "b", 10), 0u);
    EXPECT_EQ(cache.insert(3, "c", 10), 0u);
    cache.touch(cache.find(1));
    EXPECT_EQ(cache.insert(4, "d", 10), 1u);  // by count: 2 goes
    EXPECT_EQ(cache.find(2), nullptr);
    EXPECT_EQ(cache.insert(5, "e", 85), 2u);  // by bytes: 3, then 1 go
    EXPECT_EQ(cache.find(3), nullptr);
    EXPECT_EQ(cache.find(1), nullptr);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.bytes(), 95u);
    EXPECT_EQ(cache.insert(4, "d2", 15), 0u);  // replacing a key evicts nothing else
    EXPECT_EQ(cache.find(4)->entry, "d2");
    EXPECT_EQ(cache.bytes(), 100u);
    EXPECT_TRUE(cache.fits(100));
    EXPECT_FALSE(cache.fits(101));
}

}  // namespace
}  // namespace qv
