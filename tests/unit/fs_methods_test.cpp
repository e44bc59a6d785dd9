// Fs methods called directly on paths in a fresh folder under /tmp: every
// failure text, what a failed atomic_write leaves behind, and the line
// splitter. Failures root cannot be kept from come from /proc and from a
// small or read-only tmpfs mounted in a mount namespace of a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "libs/fs/fs_module.h"
#include "value_test_support.h"

namespace qv {
namespace {

using namespace test_values;
namespace stdfs = std::filesystem;

// Fs methods are run by name through call(), which flattens a result or an error into one string
// that a test can compare whole. Files live in a TempDir, made under a unique name and removed
// with its contents at the end of its scope, so cases never meet each other's files. Expected
// texts hold "{T}" until with_dir() fills in the folder's path. Failures that need a special mount
// run in a forked child through with_tmpfs(), which pipes one text back; the parent then compares
// it or skips the test. The last test calls the line splitter on plain text, without files.
class TempDir {
public:
    TempDir() {
        // mkdtemp() overwrites the X's in place, so this has to be a writable array; on success it
        // holds the finished path.
        char name[] = "/tmp/qv-fs-unit-XXXXXX";
        path_ = ::mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        // With an error code remove_all() reports failure instead of throwing, which would end the
        // program from a destructor. It removes links without following them, so the cyc/inner
        // loop does no harm.
        std::error_code ec;
        stdfs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    // Plain concatenation keeps every byte of the name as given and also takes nested names such
    // as "d/f".
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// Replaces any old content and writes the bytes untranslated. The temporary stream closes at the
// end of the statement, so the next statement sees the whole file. The parent folder must exist,
// as a failed open goes unreported.
void put(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Reads to the end of the stream without asking for a size, so it works on /proc files too. A file
// that cannot be opened gives "", the same as an empty one.
std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The display text of a successful call, or "error: " and the message.
std::string call(std::string_view path, std::string_view name, std::vector<Value> args = {}) {
    auto r = fs_method(path, name, args);
    // One string for both outcomes means that a test expecting success prints the error text when
    // the call fails. Writing "old", for example, shows as "3".
    return r ? value_to_string(*r) : "error: " + r.error();
}

// Each search starts again at the front, so `dir` must not contain "{T}" itself or the loop would
// not end. The 3 is the length of "{T}". NUL bytes in the text are kept.
std::string with_dir(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
}

// A folder with a file, a subfolder, text that is not UTF-8 and a link
// back to its own folder.
void standard_tree(const TempDir& t) {
    put(t / "file", "abc");
    stdfs::create_directory(t / "d");
    // The content must differ from "abc", because a case below passes the digest of "abc" for this
    // file and expects a conflict.
    put(t / "d/f", "x");
    // The byte 0xff cannot occur in valid UTF-8.
    put(t / "bad.txt", "ok\xff\n");
    // The literal is split because a hex escape takes every hex digit that follows, so "\xffad"
    // would not be 0xff and then "ad". The first line is valid; only the second one fails.
    put(t / "bad_lines.txt", "good\nb\xff" "ad\n");
    stdfs::create_directory(t / "cyc");
    // The link makes cyc/inner/inner and so on valid paths, so a copy that followed it blindly
    // would keep descending.
    stdfs::create_directory_symlink(t / "cyc", t / "cyc/inner");
    ::mkfifo((t / "fifo").c_str(), 0600);
}

TEST(FsMethods, FailureTexts) {
    // Paths and messages are std::string because one case has a NUL inside. Its literals carry
    // explicit lengths, 7 bytes for "{T}/a\0b", and an edited text needs a new count.
    struct Case {
        std::string path, method;
        std::vector<Value> args;  // "{T}" in a String argument is the folder
        std::string expected;
    };
    // A well-formed digest gets past the format check, so the cases using it reach the comparison.
    // There it matches neither a missing file nor one holding "x".
    const std::string digest_of_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // Some rows also fix the order of checks: a malformed digest is reported even when the
    // target's folder is missing. "abc" fails by its length, 64 times 'g' by its characters. For a
    // folder copy, the path in the message is the entry that failed, not the folder the call
    // named.
    const std::vector<Case> cases = {
        {"{T}/missing", "read", {}, "Failed to read file `{T}/missing`: No such file or directory (os error 2)"},
        {"{T}/d", "read", {}, "Failed to read file `{T}/d`: Is a directory (os error 21)"},
        {"{T}/bad.txt", "read", {}, "Failed to read file `{T}/bad.txt`: stream did not contain valid UTF-8"},
        {std::string("{T}/a\0b", 7), "read", {}, std::string("Failed to read file `{T}/a\0b`: file name contained an unexpected NUL byte", 73)},
        {"{T}/missing", "binary", {}, "Failed to read binary file `{T}/missing`: No such file or directory (os error 2)"},
        {"{T}/d", "lines", {}, "Failed to read `{T}/d` line by line: Is a directory (os error 21)"},
        {"{T}/bad_lines.txt", "lines", {}, "Failed to read `{T}/bad_lines.txt` line by line: stream did not contain valid UTF-8"},
        {"{T}/no/x", "write", {S("a")}, "Failed to write file `{T}/no/x`: No such file or directory (os error 2)"},
        {"/proc/sys/kernel/version", "write", {S("a")}, "Failed to write file `/proc/sys/kernel/version`: Permission denied (os error 13)"},
        {"{T}/no/x", "append", {S("a")}, "Failed to open file `{T}/no/x`: No such file or directory (os error 2)"},
        {"/proc/version", "append", {S("a")}, "Writing file `/proc/version` failed: Input/output error (os error 5)"},
        {"{T}/d", "prepend", {S("a")}, "Failed to read existing file `{T}/d`: Is a directory (os error 21)"},
        {"/proc/sys/kernel/version", "prepend", {S("a")}, "Failed to append to `/proc/sys/kernel/version`: Permission denied (os error 13)"},
        {"{T}/missing", "rename", {S("{T}/x")}, "Failed to rename `{T}/missing`: No such file or directory (os error 2)"},
        {"{T}/d", "rename", {S("{T}/file")}, "Failed to rename `{T}/d`: Not a directory (os error 20)"},
        {"/", "move", {S("{T}/x")}, "move() could not determine the file name"},
        {"{T}/d/..", "move", {S("{T}/x")}, "move() could not determine the file name"},
        {"{T}/file", "move", {S("{T}/file/sub")}, "Creating directory `{T}/file/sub` failed: Not a directory (os error 20)"},
        {"{T}/missing", "move", {S("{T}/d")}, "Failed to move `{T}/missing`: No such file or directory (os error 2)"},
        {"{T}/missing", "copy", {S("{T}/x")}, "Copying `{T}/missing` to `{T}/x` failed: No such file or directory (os error 2)"},
        {"{T}/file", "copy", {S("{T}/file/sub/x")}, "Creating target directory `{T}/file/sub` failed: Not a directory (os error 20)"},
        {"{T}/d", "copy", {S("{T}/file")}, "Creating target directory `{T}/file` failed: File exists (os error 17)"},
        {"/dev/null", "copy", {S("{T}/x")}, "Copying `/dev/null` to `{T}/x` failed: the source path is neither a regular file nor a symlink to a regular file"},
        // A folder copied into itself, or through a link back to itself,
        // would never end.
        {"{T}/d", "copy", {S("{T}/d/sub")}, "Copying `{T}/d/sub` to `{T}/d/sub/sub` failed: Invalid argument (os error 22)"},
        {"{T}/cyc", "copy", {S("{T}/out")}, "Copying `{T}/cyc/inner` to `{T}/out/inner` failed: Too many levels of symbolic links (os error 40)"},
        {"{T}/missing", "delete", {}, "Failed to remove `{T}/missing`: No such file or directory (os error 2)"},
        {"/proc/version", "delete", {}, "Failed to remove `/proc/version`: Operation not permitted (os error 1)"},
        {"{T}/missing", "size", {}, "Failed to read the size of `{T}/missing`: No such file or directory (os error 2)"},
        {"{T}/file", "create_dir", {}, "Creating directory `{T}/file` failed: File exists (os error 17)"},
        {"{T}/file/x", "create_dir", {}, "Creating directory `{T}/file/x` failed: Not a directory (os error 20)"},
        {"{T}/no/x", "create_file", {}, "Failed to create file `{T}/no/x`: No such file or directory (os error 2)"},
        {"/proc/version", "create_file", {S("a")}, "Failed to initialize file `/proc/version`: Input/output error (os error 5)"},
        {"{T}/file", "list", {}, "Failed to read directory `{T}/file`: Not a directory (os error 20)"},
        {"{T}/missing", "list", {}, "Failed to read directory `{T}/missing`: No such file or directory (os error 2)"},
        {"{T}/missing", "real_path", {}, "Resolving real path `{T}/missing` failed: No such file or directory (os error 2)"},
        {"{T}/file", "frobnicate", {}, "fs has no method `frobnicate`"},
        {"{T}/file", "atomic_write", {S("x"), S("abc")}, "fs.atomic_write() expected_sha256 must be a 64-character hexadecimal string"},
        {"{T}/file", "atomic_write", {S("x"), S(std::string(64, 'g'))}, "fs.atomic_write() expected_sha256 must be a 64-character hexadecimal string"},
        {"{T}/no/file", "atomic_write", {S("x"), S("abc")}, "fs.atomic_write() expected_sha256 must be a 64-character hexadecimal string"},
        {"{T}/d", "atomic_write", {S("x")}, "Atomic write target `{T}/d` cannot be a directory"},
        {"{T}/no/file", "atomic_write", {S("x")}, "Atomic write target directory `{T}/no` does not exist"},
        {"{T}/new", "atomic_write", {S("x"), S(digest_of_abc)}, "Atomic write conflict: the current SHA-256 of `{T}/new` does not match expected_sha256"},
        {"{T}/d/f", "atomic_write", {S("x"), S(digest_of_abc)}, "Atomic write conflict: the current SHA-256 of `{T}/d/f` does not match expected_sha256"},
        {"/proc/self/mem", "atomic_write", {S("x")}, "Failed to read atomic-write target `/proc/self/mem`: Input/output error (os error 5)"},
        {"/proc/version", "atomic_write", {S("x")}, "Failed to create atomic write temp file: No such file or directory (os error 2)"},
        // Neither waits for a writer of a FIFO nor reads a device without end.
        {"{T}/fifo", "atomic_write", {S("x")}, "Failed to read atomic-write target `{T}/fifo`: the path is neither a regular file nor a symlink to a regular file"},
        {"/dev/zero", "atomic_write", {S("x")}, "Failed to read atomic-write target `/dev/zero`: the path is neither a regular file nor a symlink to a regular file"},
        {"{T}/fifo", "copy", {S("{T}/x")}, "Copying `{T}/fifo` to `{T}/x` failed: the source path is neither a regular file nor a symlink to a regular file"},
    };
    for (const Case& c : cases) {
        // A new tree for each case keeps rows independent: whatever a call changes before it fails
        // cannot affect the next row.
        TempDir t;
        standard_tree(t);
        std::vector<Value> args;
        // Paths can be filled in only now that the folder exists. Arguments that are not Strings
        // pass through unchanged.
        for (const Value& a : c.args) args.push_back(a.is_string() ? S(with_dir(std::string(a.text()), t.path())) : a);
        // The "error: " prefix is added to every expectation, so a call that succeeds fails its
        // case.
        EXPECT_EQ(call(with_dir(c.path, t.path()), c.method, std::move(args)), "error: " + with_dir(c.expected, t.path()))
            << c.method << " " << c.path;
    }
}

TEST(FsMethods, AtomicWriteKeepsPermissionsAndLeavesNothingBehind) {
    TempDir t;
    const std::string target = t / "secret";
    put(target, "abc");
    ::chmod(target.c_str(), 0600);
    // The expected digest is given in upper case and still matches, while the answer shows digests
    // in lower case.
    EXPECT_EQ(call(target, "atomic_write", {S("new"), S("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")}),
              R"({"bytes":3,"sha256":"11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437",)"
              R"("previous_sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
    // replacement file left at a common default such as 0644 would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(content_of(target), "new");
    // The iterator leaves out "." and "..", so 1 means the target alone; a leftover temporary file
    // would make it 2.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(t.path()), stdfs::directory_iterator()), 1);
}

TEST(FsMethods, AtomicWriteTakesEveryNameWriteTakes) {
    TempDir t;
    // The longest name a folder holds, with the cut of the temporary name
    // inside a two-byte character.
    std::string name;
    // Two bytes 127 times make 254, and the final "a" brings the name to 255.
    for (int i = 0; i < 127; ++i) name += "\xC3\xA9";
    name += "a";
    ASSERT_EQ(name.size(), 255u);
    // In the second name every byte is a character of its own, so no cut can split one. Writing
    // "old" first makes atomic_write replace an existing file.
    for (const std::string& n : {name, std::string(255, 'x')}) {
        EXPECT_EQ(call(t / n, "write", {S("old")}), "3");
        // The first 11 characters end just after the byte count; the digests that follow are not
        // the concern here.
        EXPECT_EQ(call(t / n, "atomic_write", {S("new")}).substr(0, 11), "{\"bytes\":3,");
        EXPECT_EQ(content_of(t / n), "new");
    }
    // Two entries, one for each name, show that no temporary file stayed behind.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(t.path()), stdfs::directory_iterator()), 2);
}

TEST(FsMethods, CopyKeepsPermissionsAndReplacesContent) {
    TempDir t;
    put(t / "run.sh", std::string(300000, 'x'));
    ::chmod((t / "run.sh").c_str(), 0750);
    put(t / "out.sh", "longer old content that must go");
    EXPECT_EQ(call(t / "run.sh", "copy", {S(t / "out.sh")}), "true");
    EXPECT_EQ(content_of(t / "out.sh"), std::string(300000, 'x'));
    struct stat st;
    ASSERT_EQ(::stat((t / "out.sh").c_str(), &st), 0);
    // put() creates out.sh without execute bits, so 0750 can only have come from run.sh.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Runs `body` in a child process, with a tmpfs of `options` on `dir` in a
// mount namespace of the child's own; the child's answer, or none when no
// namespace can be had here.
std::optional<std::string> with_tmpfs(const std::string& dir, const char* options,
                                      const std::function<std::string()>& body) {
    int fds[2];
    // The pipe has to exist before the fork so that both processes hold its ends.
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    // The child works on a copy of the parent's memory, so `body` can read captured variables but
    // only its returned string gets back. Leaving through _exit() skips destructors, so the child
    // does not delete the parent's TempDir.
    if (pid == 0) {
        ::close(fds[0]);
        // This answer stands unless all three steps below succeed.
        std::string answer = "SKIP";
        // The order matters: the process first gets its own mount table, then marks every mount
        // private so that nothing spreads back to the parent's, and only then mounts the tmpfs.
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0)
            answer = body();
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    // End of file comes once every write end is closed, which is why the parent has closed its
    // own. Reading comes before waitpid() because a child with more output than the pipe holds
    // would block until someone reads.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // `body` may return "SKIP" as well. A child that dies without answering gives "" instead,
    // which the tests' comparison rejects rather than skips.
    if (answer == "SKIP") return std::nullopt;
    return answer;
}

// Sorted, because a directory is listed in no particular order. Each name ends in ";", so a folder
// with just the target gives "target;".
std::string names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + ";";
    return out;
}

TEST(FsMethods, FullDiskFailuresCleanUp) {
    TempDir t;
    const std::string small = t / "small";
    stdfs::create_directory(small);
    // The source lies outside the small mount, so only the copy's target side can run out of
    // space: 1 MiB against 64 KiB.
    put(t / "big", std::string(1 << 20, 'b'));
    auto answer = with_tmpfs(small, "size=64k", [&] {
        // Runs after the mount, so the file is on the tmpfs and not in the folder beneath it.
        put(small + "/target", "old");
        std::string out = call(small + "/target", "atomic_write", {S(std::string(1 << 20, 'n'))}) + "\n";
        // Taken before the write and copy below, which use names of their own, so the listing
        // shows only what atomic_write left: the target with its old content.
        out += names_in(small) + " " + content_of(small + "/target") + "\n";
        out += call(small + "/w", "write", {S(std::string(1 << 20, 'n'))}) + "\n";
        out += call(t / "big", "copy", {S(small + "/c")}) + "\n";
        return out;
    });
    if (!answer) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(*answer, "error: Failed to write atomic temp file: No space left on device (os error 28)\n"
                       "target; old\n"
                       "error: Failed to write file `" + small + "/w`: No space left on device (os error 28)\n"
                       "error: Copying `" + t.path() + "/big` to `" + small + "/c` failed: No space left on device (os error 28)\n");
}

TEST(FsMethods, ReadOnlyMountFailures) {
    TempDir t;
    const std::string ro = t / "ro";
    stdfs::create_directory(ro);
    auto answer = with_tmpfs(ro, "size=64k", [&] {
        put(ro + "/target", "old");
        // The target has to be written before the mount turns read-only. The explicit std::string
        // gives both returns of the lambda the same type.
        if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::string("SKIP");
        std::string out = call(ro + "/target", "atomic_write", {S("new")}) + "\n";
        out += call(ro + "/sub", "create_dir") + "\n";
        out += call(ro + "/target", "delete") + "\n";
        // Listing and reading still work on a read-only mount, and show that the failed calls left
        // the target in place.
        out += names_in(ro) + " " + content_of(ro + "/target") + "\n";
        return out;
    });
    if (!answer) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(*answer, "error: Failed to create atomic write temp file: Read-only file system (os error 30)\n"
                       "error: Creating directory `" + ro + "/sub` failed: Read-only file system (os error 30)\n"
                       "error: Failed to remove `" + ro + "/target`: Read-only file system (os error 30)\n"
                       "target; old\n");
}

TEST(FsMethods, LinesAcrossReadChunks) {
    // The file is read a mebibyte at a time: a "\r\n" and a two-byte
    // character each straddle a chunk boundary here.
    TempDir t;
    const std::size_t chunk = std::size_t{1} << 20;
    // One byte short of a chunk, so "\r" is the last byte of the first chunk and "\n" the first
    // byte of the second. A reader that looked at chunks separately would leave the "\r" on the
    // line.
    const std::string first(chunk - 1, 'a');
    const std::string second = std::string(chunk - 3, 'b') + "\xC3\xA9";
    put(t / "l.txt", first + "\r\n" + second + "\nlast\r");
    std::vector<Value> none;
    auto r = fs_method(t / "l.txt", "lines", none);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& items = r->as_array().items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].text(), first);
    EXPECT_EQ(items[1].text(), second);
    // A "\r" with no "\n" after it belongs to the line, even at the end of the file.
    EXPECT_EQ(items[2].text(), "last\r");
}

TEST(FsMethods, ReadsFilesThatReportNoSize) {
    std::vector<Value> none;
    auto r = fs_method("/proc/version", "read", none);
    ASSERT_TRUE(r.ok()) << r.error();
    // content_of() also gives "" when it fails, so without this check two empty texts would pass
    // as equal.
    EXPECT_FALSE(r->text().empty());
    EXPECT_EQ(r->text(), content_of("/proc/version"));
}

TEST(TextLines, Splitting) {
    struct Case {
        std::string_view text;
        std::string expected;  // lines joined with "|"
    };
    const Case cases[] = {
        {"", ""},
        {"\n", "[]"},
        {"a", "[a]"},
        {"a\n", "[a]"},
        {"a\r\nb\r\n", "[a][b]"},
        {"a\r\r\nb", "[a\r][b]"},
        {"a\rb", "[a\rb]"},
        {"\n\nx\n", "[][][x]"},
        {"x\r", "[x\r]"},
    };
    for (const Case& c : cases) {
        // Brackets around each line make empty ones visible: "\n" gives "[]", one empty line,
        // while "" gives no line at all.
        std::string shown;
        // The splitter moves this offset forward on each call and returns nothing at the end of
        // the text. A final "\n" starts no further line, so "a\n" gives only "[a]", and just one
        // "\r" is dropped before a "\n": "a\r\r\nb" gives "[a\r][b]".
        std::size_t offset = 0;
        while (auto line = text_lines_values_next(c.text, offset)) shown += "[" + std::string(line->text()) + "]";
        EXPECT_EQ(shown, c.expected) << c.text;
    }
}

}  // namespace
}  // namespace qv
