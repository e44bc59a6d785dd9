// Workspaces: registration, paths kept inside the root (also through links
// and links swapped in), listing and reading limits, and the atomic write
// with its conflict checks and file modes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "app/commands/workspace_paths.h"
#include "app/commands/workspaces.h"
#include "libs/crypto/digests.h"
#include "production_test_support.h"

namespace qv {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::read_text;
using testing::write_text;

std::string sha(std::string_view text) { return sha_hex(ShaKind::Sha256, text).value(); }

// Each test gets its own fixture object, hence a new state and one workspace already open under
// `id`. Beside the root lies `outside`, which holds the file that no read or write through the
// workspace may reach.
class Workspaces : public testing::TempHome {
protected:
    // The base set-up runs first because the paths below are built on its `home`.
    void SetUp() override {
        TempHome::SetUp();
        root = home + "/ws";
        outside = home + "/outside";
        std::filesystem::create_directories(root + "/sub");
        std::filesystem::create_directories(outside);
        write_text(root + "/a.txt", "hello");
        write_text(outside + "/secret.txt", "outside");
        // Two links with opposite fates: `link_out` leads to an existing file beyond the root and
        // must be refused, `sub/link_in` leads back inside and must be followed.
        std::filesystem::create_symlink(outside + "/secret.txt", root + "/link_out");
        std::filesystem::create_symlink(root + "/a.txt", root + "/sub/link_in");
        auto opened = workspace_open(state, root);
        // A fatal failure here keeps the test body from running with an empty `id`.
        ASSERT_TRUE(opened.ok()) << opened.error();
        id = opened->workspace_id;
    }

    // Holds the registrations that an id is looked up in, so each call in a test has to be given
    // this same state.
    ProductionState state;
    std::string root, outside, id;
};

TEST_F(Workspaces, OpenGivesAFreshIdAndTheCanonicalRoot) {
    // The outer spaces are dropped and `/./ws/sub/..` resolves back to `ws`, so a second
    // registration of the same folder is made under another id.
    auto again = workspace_open(state, "  " + home + "/./ws/sub/.. ");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_NE(again->workspace_id, id);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(again->workspace_id.rfind("workspace-", 0), 0u);
    // "workspace-" is 10 characters, and 32 more follow it.
    EXPECT_EQ(again->workspace_id.size(), 10u + 32u);
    EXPECT_TRUE(validate_identifier(again->workspace_id, "workspace_id").ok());
    EXPECT_EQ(again->root, root);
    // The explicit length 3 keeps the NUL byte in the last root. Read as a C string, that path
    // would end at the NUL and name the valid root, so the refusal shows that the whole string is
    // looked at.
    const struct {
        std::string root;
        std::string error;
    } refused[] = {
        {home + "/missing", "Failed to resolve the canonical workspace path: No such file or directory (os error 2)"},
        {root + "/a.txt", "Workspace root must be an existing directory"},
        {root + std::string("\0/x", 3), "Failed to resolve the canonical workspace path: Invalid argument (os error 22)"},
    };
    for (const auto& c : refused) EXPECT_EQ(workspace_open(state, c.root).error(), c.error);
    // Closing is not an error the second time: it answers true when a registration was removed and
    // false when there was none. A malformed id is an error instead.
    EXPECT_TRUE(workspace_close(state, again->workspace_id).value());
    EXPECT_FALSE(workspace_close(state, again->workspace_id).value());
    EXPECT_EQ(workspace_close(state, "bad/id").error(), "Invalid workspace_id format");
    EXPECT_EQ(workspace_read(state, again->workspace_id, "a.txt", 10).error(),
              "Workspace registration does not exist or has been closed");
}

TEST_F(Workspaces, AFullTableDropsTheOldest) {
    // The id from the set-up goes first because it is the oldest, giving 10001 ids in order of
    // age.
    std::vector<std::string> ids{id};
    for (int i = 0; i < 10000; ++i) ids.push_back(workspace_open(state, root).value().workspace_id);
    // The result of the lock call is a temporary that ends with this statement, before the reads
    // below use the same state.
    EXPECT_EQ(lock_production_state(state).value()->workspaces.size(), kWorkspaceLimit);
    // Of n ids the last kWorkspaceLimit must still read and those before them must not, so the
    // first live index is n - kWorkspaceLimit. Adding the limit to `i` avoids an unsigned
    // subtraction that could wrap.
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(workspace_read(state, ids[i], "a.txt", 10).ok(), i + kWorkspaceLimit >= ids.size()) << i;
}

TEST_F(Workspaces, PathsStayInside) {
    const std::string relative_only = "Workspace path must be a relative path without `..`";
    // The first rule looks at the text alone: `sub/..` would end at the root and `root + "/a.txt"`
    // names a file inside it, yet both are refused. The 10 bytes of the NUL case are `a.txt` (5),
    // the NUL (1) and `../x` (4), so it must not pass as plain `a.txt`. The remaining cases have
    // acceptable text and fail on what is found on disk.
    const struct {
        std::string relative;
        std::string error;
    } cases[] = {
        {"../outside/secret.txt", relative_only},
        {"sub/../../outside/secret.txt", relative_only},
        {"sub/..", relative_only},
        {root + "/a.txt", relative_only},
        {"/etc/passwd", relative_only},
        {std::string("a.txt\0../x", 10), relative_only},
        {"link_out", "Workspace path escapes its boundary"},
        {"missing.txt", "Workspace target does not exist"},
        {"sub", "Workspace read target is not a file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(workspace_read(state, id, c.relative, 100).error(), c.error) << c.relative;
    }
    // Writes obey the same boundary as reads. An error alone would not prove that nothing was
    // written, so the outside file is read back afterwards.
    EXPECT_EQ(workspace_atomic_write(state, id, "link_out", "x", std::nullopt).error(), "Workspace path escapes its boundary");
    EXPECT_EQ(workspace_atomic_write(state, id, "../x", "x", std::nullopt).error(), relative_only);
    EXPECT_EQ(read_text(outside + "/secret.txt"), "outside");
    // A link that stays inside is followed; "." and "" are the root.
    EXPECT_EQ(workspace_read(state, id, " sub/link_in ", 100).value().content, "hello");
    EXPECT_EQ(workspace_list(state, id, ".", false).value().size(), workspace_list(state, id, "", false).value().size());
    EXPECT_EQ(workspace_list(state, id, "a.txt", false).error(), "Workspace listing target is not a directory");
}

TEST_F(Workspaces, ListingShowsLinksAsTheyAre) {
    // `sub/deep` does not exist yet, so this relies on `write_text` to create the missing folder.
    write_text(root + "/sub/deep/b.txt", "bb");
    // On POSIX systems a backslash is an ordinary character in a file name. It must come back
    // unchanged in the listing and open the same file when given to a read.
    write_text(root + "/back\\slash.txt", "c");
    auto list = workspace_list(state, id, "", true);
    ASSERT_TRUE(list.ok()) << list.error();
    // Keyed by path, so the comparison does not depend on the order in which the folder is walked.
    std::map<std::string, std::pair<std::string, std::uint64_t>> seen;
    for (const WorkspaceEntry& e : list.value()) seen[e.path] = {e.kind, e.bytes};
    // `sub/link_in` leads to a 5-byte file but is listed as a symlink of 0 bytes, so the listing
    // describes the link and not its target. Folders count 0 bytes too.
    const std::map<std::string, std::pair<std::string, std::uint64_t>> expected = {
        {"a.txt", {"file", 5}},           {"link_out", {"symlink", 0}},       {"sub", {"directory", 0}},
        {"sub/link_in", {"symlink", 0}},  {"sub/deep", {"directory", 0}},     {"sub/deep/b.txt", {"file", 2}},
        {"back\\slash.txt", {"file", 1}},
    };
    EXPECT_EQ(seen, expected);
    // Without recursion only the direct children count: `link_in` and `deep`, but not
    // `deep/b.txt`.
    EXPECT_EQ(workspace_list(state, id, "sub", false).value().size(), 2u);
    EXPECT_EQ(workspace_read(state, id, "back\\slash.txt", 10).value().content, "c");
}

TEST_F(Workspaces, ListingLimitCountsTheWholeTree) {
    const std::string big = root + "/big";
    std::filesystem::create_directories(big + "/d");
    // 1 folder "d" + 4095 files = 4096 entries below "big".
    for (int i = 0; i < 4095; ++i) write_text(big + (i < 100 ? "/d/f" : "/f") + std::to_string(i), "");
    // Exactly 4096 entries still pass; the file added next makes 4097 and turns the whole listing
    // into an error, not a shortened list.
    EXPECT_EQ(workspace_list(state, id, "big", true).value().size(), 4096u);
    write_text(big + "/d/one-more", "");
    EXPECT_EQ(workspace_list(state, id, "big", true).error(), "Workspace listing exceeds the 4096-entry limit");
    // The first 100 files went into `d`, so `big` itself holds 3995 files and the folder, 3996
    // entries. The extra file in `d` changes nothing here, as a flat listing does not count what
    // lies deeper.
    EXPECT_EQ(workspace_list(state, id, "big", false).value().size(), 3996u);
}

TEST_F(Workspaces, ReadLimits) {
    // Nothing opens the other end of this pipe, so an ordinary blocking open for reading would
    // hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    write_text(root + "/two", "ab");
    write_text(root + "/empty", "");
    // The byte 0xe9 starts a three-byte UTF-8 sequence, but the file ends there, so the text is
    // invalid.
    write_text(root + "/latin1", "caf\xe9");
    write_text(root + "/five-mb", std::string(5 * 1024 * 1024, 'x'));
    // The requested maximum is brought into the range 1 to 4194304 before use. A request of 0
    // therefore reports a 1-byte limit, and 100000000 is cut to 4 MiB, which the 5242880-byte file
    // exceeds. A file exactly as long as the limit is read, as "two" with 2 shows.
    const struct {
        std::string relative;
        std::uint64_t max;
        std::string error;  // empty: read
    } cases[] = {
        {"two", 0, "File exceeds the 1-byte read limit"},
        {"two", 1, "File exceeds the 1-byte read limit"},
        {"two", 2, ""},
        {"empty", 0, ""},
        {"latin1", 100, "Workspace file is not UTF-8 text"},
        {"five-mb", 100000000, "File exceeds the 4194304-byte read limit"},
        {"fifo", 100, "Workspace read target is not a file"},
    };
    for (const auto& c : cases) {
        auto r = workspace_read(state, id, c.relative, c.max);
        EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.relative << " " << c.max;
    }
    auto two = workspace_read(state, id, "two", 2).value();
    EXPECT_EQ(two.path, "two");
    EXPECT_EQ(two.bytes, 2u);
    EXPECT_EQ(two.sha256, sha("ab"));
    // A pipe is never opened for waiting, nor replaced.
    EXPECT_EQ(workspace_atomic_write(state, id, "fifo", "x", std::nullopt).error(),
              "Failed to read the previous file: Invalid argument (os error 22)");
}

TEST_F(Workspaces, WriteChecksTheExpectedHash) {
    const std::string upper = [] {
        std::string s = sha("hello");
        // `toupper` is undefined for negative values, hence the detour through unsigned char.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    // The cases share the same files and run in order, so the last one succeeds only if the
    // refused writes before it left "hello" in `a.txt`. Its upper-case hash shows that letter case
    // is ignored. For `new.txt` the hash of empty text is a conflict: a missing file is not
    // treated as an empty one.
    const struct {
        std::string relative;
        std::optional<std::string> expected;
        std::string error;  // empty: written
    } cases[] = {
        {"a.txt", sha("other"), "Atomic write conflict: current SHA-256 does not match expected_sha256"},
        {"new.txt", sha(""), "Atomic write conflict: current SHA-256 does not match expected_sha256"},
        {"a.txt", "abc", "expected_sha256 must be 64 hexadecimal characters"},
        {"a.txt", std::string(64, 'g'), "expected_sha256 must be 64 hexadecimal characters"},
        {"sub", std::nullopt, "Atomic write target cannot be a directory"},
        {"nowhere/new.txt", std::nullopt, "Parent directory of the atomic write target does not exist"},
        {"a.txt", upper, ""},
    };
    for (const auto& c : cases) {
        auto r = workspace_atomic_write(state, id, c.relative, "changed", c.expected);
        EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error) << c.relative;
    }
    EXPECT_EQ(read_text(root + "/a.txt"), "changed");
    // A missing parent is refused and not created along the way.
    EXPECT_FALSE(std::filesystem::exists(root + "/nowhere"));
    // The reported path is the tidied form, without "./" and the doubled slash. The size counts
    // bytes, not characters: "né" is 1 + 2 = 3 in UTF-8.
    auto fresh = workspace_atomic_write(state, id, "./sub//fresh.txt", "né", std::nullopt);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(fresh->path, "sub/fresh.txt");
    EXPECT_EQ(fresh->bytes, 3u);
    EXPECT_EQ(fresh->sha256, sha("né"));
    EXPECT_FALSE(fresh->previous_sha256.has_value());
    // The hash returned by one write serves as the expected hash of the next, which lets a caller
    // chain edits without reading the file again.
    auto replaced = workspace_atomic_write(state, id, "sub/fresh.txt", "again", fresh->sha256);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(replaced->previous_sha256, sha("né"));
    // The exact list of names also proves that no temporary file stays behind in the target
    // folder.
    EXPECT_EQ(names_in(root + "/sub"), (std::vector<std::string>{"fresh.txt", "link_in"}));
}

TEST_F(Workspaces, WriteKeepsTheModeOfTheReplacedFile) {
    write_text(root + "/run.sh", "#!/bin/sh\n");
    ::chmod((root + "/run.sh").c_str(), 0755);
    ASSERT_TRUE(workspace_atomic_write(state, id, "run.sh", "#!/bin/sh\nexit 0\n", std::nullopt).ok());
    // The replacement must take over the execute bits of the old file, or a script would stop
    // being runnable after an edit.
    EXPECT_EQ(mode_of(root + "/run.sh"), 0755u);
    // A mask unlike the common 022 makes the result below tell a mode that follows the mask from a
    // fixed one.
    const mode_t old_mask = ::umask(027);
    ASSERT_TRUE(workspace_atomic_write(state, id, "brand-new.txt", "x", std::nullopt).ok());
    ::umask(old_mask);
    // With no old file to copy from, the usual 0666 is reduced by the mask: 0666 & ~027 = 0640.
    EXPECT_EQ(mode_of(root + "/brand-new.txt"), 0640u);
}

TEST_F(Workspaces, AWriterBetweenTheReadAndTheRecheckWins) {
    WorkspaceWriteHooks hooks;
    // The hook fires after the first check has accepted the hash of "hello", so the conflict below
    // can come only from the second look at the file.
    hooks.before_recheck = [&] { write_text(root + "/a.txt", "theirs"); };
    auto r = workspace_atomic_write(state, id, "a.txt", "mine", sha("hello"), &hooks);
    EXPECT_EQ(r.error(), "Atomic write conflict: file was modified externally during the write");
    EXPECT_EQ(read_text(root + "/a.txt"), "theirs");
    // The file now holds "theirs", which is why the next call expects that hash. This time the
    // file vanishes in between, and the write fails instead of creating it anew.
    hooks.before_recheck = [&] { std::filesystem::remove(root + "/a.txt"); };
    r = workspace_atomic_write(state, id, "a.txt", "mine", sha("theirs"), &hooks);
    EXPECT_EQ(r.error(), "Pre-replacement verification failed: No such file or directory (os error 2)");
    // Neither `a.txt` nor a temporary file is left after the two failed writes.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"link_out", "sub"}));
}

TEST_F(Workspaces, ALinkSwappedInDuringTheWriteLeadsNowhere) {
    write_text(root + "/sub/f.txt", "inside");
    write_text(outside + "/f.txt", "outside");
    WorkspaceWriteHooks hooks;
    // The folder is replaced by a link out after its check: the write still
    // lands in the folder that was checked, never outside.
    hooks.before_recheck = [&] {
        // Renaming keeps the folder itself and changes only its name, so a handle opened on it
        // earlier still leads to it, now as `sub-moved`.
        std::filesystem::rename(root + "/sub", root + "/sub-moved");
        std::filesystem::create_directory_symlink(outside, root + "/sub");
    };
    // Success also tells where the recheck looked: the file now reachable by the path `sub/f.txt`
    // holds "outside", whose hash would not match the expected one.
    auto r = workspace_atomic_write(state, id, "sub/f.txt", "new", sha("inside"), &hooks);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_text(outside + "/f.txt"), "outside");
    EXPECT_EQ(read_text(root + "/sub-moved/f.txt"), "new");
    // Once in place, the link is refused.
    EXPECT_EQ(workspace_read(state, id, "sub/f.txt", 100).error(), "Workspace path escapes its boundary");
    // The opener gives the same refusal when called directly, without the state or a registered
    // id.
    auto fd = open_in_workspace(root, "sub/f.txt", O_RDONLY, "");
    EXPECT_EQ(fd.error(), "Workspace path escapes its boundary");
    // A dangling link out is replaced itself, never written through.
    std::filesystem::create_symlink(outside + "/created.txt", root + "/dangling");
    // Unlike `link_out`, whose target exists and which is refused, this link has nothing behind
    // it, so the name is free to be replaced by a regular file.
    ASSERT_TRUE(workspace_atomic_write(state, id, "dangling", "mine", std::nullopt).ok());
    EXPECT_FALSE(std::filesystem::exists(outside + "/created.txt"));
    EXPECT_EQ(read_text(root + "/dangling"), "mine");
    EXPECT_FALSE(std::filesystem::is_symlink(root + "/dangling"));
}

}  // namespace
}  // namespace qv
