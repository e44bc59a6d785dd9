// The WASI host called directly, over a plain byte buffer as guest memory:
// no path reaches outside the preopened folder, every guest pointer and
// length is checked, rights hold, and the standard streams behave as an
// extension's do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "extensions/wasi/wasi_functions.h"
#include "wasi_test_support.h"

namespace qv {
namespace {

using namespace wasi_test;
namespace fs = std::filesystem;
namespace e = wasi::errno_;

// A project folder "root" beside a folder "outside" holding a secret, with
// links inside the project that lead out of it.
class Escapes : public ::testing::Test {
protected:
    // link_out is relative and leads from root to its sibling, abs_link is absolute, and link_in
    // ends in root/sub; the cases below combine these shapes. The context is made last, once the
    // folder it preopens is there and filled.
    void SetUp() override {
        fs::create_directories(dir / "root/sub");
        fs::create_directories(dir / "outside");
        put_file(dir / "outside/secret", "OUTSIDE");
        put_file(dir / "root/file", "inside");
        fs::create_directory_symlink("../outside", dir / "root/link_out");
        fs::create_symlink(dir / "outside/secret", dir / "root/abs_link");
        fs::create_directory_symlink("sub", dir / "root/link_in");
        ctx = context_for(dir / "root");
    }
    // Closes what it opened, so a long run of calls does not use up the context's descriptors.
    // open_path passes symlink_follow by default, hence a link as the last name is followed here
    // too.
    wasi::Errno open(std::string_view path, std::uint32_t oflags = 0, wasi::Rights base = wasi::rights::fd_read) {
        wasi::Fd fd;
        const wasi::Errno err = open_path(*ctx, mem, path, fd, oflags, base);
        if (!err) ctx->fd_close(mem.memory(), fd);
        return err;
    }
    // A path function taking (fd, path, len) on `path`.
    template <class Fn>
    wasi::Errno on(Fn fn, std::string_view path) {
        // Calling through a member pointer lets one helper serve the create, unlink and remove
        // functions. The path is copied into guest memory without a closing NUL, so the length
        // beside it is what ends it.
        return (ctx.get()->*fn)(mem.memory(), kRootFd, mem.text(path), static_cast<std::uint32_t>(path.size()));
    }

    // Members are destroyed in reverse order: the context goes first, then the guest memory, and
    // the folder is removed last. Declaring dir below ctx would delete the folder under a live
    // context.
    TempDir dir;
    GuestBuffer mem;
    std::unique_ptr<wasi::Context> ctx;
};

TEST_F(Escapes, EveryWayOutOfTheFolderIsRefused) {
    // An absolute path is refused even when the file it names lies inside the preopened folder.
    const std::string absolute_inside = dir / "root/file";
    // The list mixes climbing with "..", absolute paths, and links used as a middle name, as the
    // last name and with a trailing slash. "sub/../.." goes one level down, back to the root, then
    // one above it, so it is the running depth that counts and not the first name.
    const std::vector<std::string> paths = {"..",       "../outside/secret", "sub/../../outside/secret",
                                            "/etc/passwd", absolute_inside,  "link_out/secret",
                                            "abs_link", "link_out/",       "/",
                                            "sub/../.."};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(open(path), e::notcapable);
        // An open that could create the file only has to fail, whichever error it gives; the plain
        // read above pins the exact one.
        EXPECT_NE(open(path, wasi::oflags::creat, wasi::rights::fd_write), e::success);
    }
    // What stays inside works, also through a link that stays inside.
    EXPECT_EQ(open("file"), e::success);
    // The depth goes to one and back to zero here, never above the root, so ".." alone is no
    // reason to refuse.
    EXPECT_EQ(open("sub/../file"), e::success);
    // link_in leads to sub, and ".." from there is the root again, where the file is.
    EXPECT_EQ(open("link_in/../file"), e::success);
    EXPECT_EQ(open("."), e::success);
}

TEST_F(Escapes, OperationsOnNamesStayInside) {
    using C = wasi::Context;
    EXPECT_EQ(on(&C::path_create_directory, "../outside/made"), e::notcapable);
    EXPECT_EQ(on(&C::path_create_directory, "link_out/made"), e::notcapable);
    EXPECT_EQ(on(&C::path_unlink_file, "link_out/secret"), e::notcapable);
    // dir / name returns a temporary string; it lives until the whole statement ends, so the
    // string_view that `on` takes stays valid during the call.
    EXPECT_EQ(on(&C::path_unlink_file, dir / "outside/secret"), e::notcapable);
    EXPECT_EQ(on(&C::path_remove_directory, "../outside"), e::notcapable);
    // ".." as the last name stands for the folder above, which is outside.
    EXPECT_EQ(on(&C::path_remove_directory, ".."), e::notcapable);
    EXPECT_EQ(on(&C::path_create_directory, "sub/../.."), e::notcapable);

    // Status and times through a link out: refused when the link is
    // followed (asked for, or by a trailing slash), the link itself when not.
    const std::uint32_t stat = mem.alloc(64);
    // The flags argument decides whether a link as the last name is followed; the cases below vary
    // it together with the trailing slash.
    auto filestat = [&](std::uint32_t flags, std::string_view p) {
        return ctx->path_filestat_get(mem.memory(), kRootFd, flags, mem.text(p), static_cast<std::uint32_t>(p.size()),
                                      stat);
    };
    EXPECT_EQ(filestat(wasi::lookupflags::symlink_follow, "abs_link"), e::notcapable);
    EXPECT_EQ(filestat(0, "link_out/"), e::notcapable);
    EXPECT_EQ(filestat(0, "abs_link"), e::success);
    // In a WASI filestat the type byte comes after the eight-byte device and the eight-byte inode,
    // hence offset 16.
    EXPECT_EQ(mem.load<std::uint8_t>(stat + 16), wasi::filetype::symbolic_link);
    // Both times are passed as 0 and the mtim flag selects the modification time. A call that got
    // through would set the folder to the epoch, which the comparison with `before` would show.
    auto set_times = [&](std::uint32_t flags, std::string_view p) {
        return ctx->path_filestat_set_times(mem.memory(), kRootFd, flags, mem.text(p),
                                            static_cast<std::uint32_t>(p.size()), 0, 0, wasi::fstflags::mtim);
    };
    const auto before = fs::last_write_time(dir / "outside");
    EXPECT_EQ(set_times(0, "link_out/"), e::notcapable);
    EXPECT_EQ(set_times(wasi::lookupflags::symlink_follow, "link_out"), e::notcapable);
    EXPECT_EQ(fs::last_write_time(dir / "outside"), before);

    // Renames and links in either direction.
    auto two = [&](auto fn, std::string_view a, std::string_view b) {
        // Both names are taken relative to the same preopened folder, so a refusal comes from the
        // paths and not from the descriptor.
        return (ctx.get()->*fn)(mem.memory(), kRootFd, mem.text(a), static_cast<std::uint32_t>(a.size()), kRootFd,
                                mem.text(b), static_cast<std::uint32_t>(b.size()));
    };
    EXPECT_EQ(two(&C::path_rename, "file", "../outside/stolen"), e::notcapable);
    EXPECT_EQ(two(&C::path_rename, "link_out/secret", "taken"), e::notcapable);
    auto link = [&](std::uint32_t flags, std::string_view a, std::string_view b) {
        return ctx->path_link(mem.memory(), kRootFd, flags, mem.text(a), static_cast<std::uint32_t>(a.size()),
                              kRootFd, mem.text(b), static_cast<std::uint32_t>(b.size()));
    };
    EXPECT_EQ(link(0, "link_out/secret", "hard"), e::notcapable);
    // Asking for the source link to be followed is answered with inval, unlike the path refusals
    // around it, which give notcapable.
    EXPECT_EQ(link(wasi::lookupflags::symlink_follow, "abs_link", "hard"), e::inval);
    EXPECT_EQ(link(0, "file", "../outside/hard"), e::notcapable);

    // A new link may not point at an absolute path.
    auto symlink = [&](std::string_view target, std::string_view name) {
        // The target is text to be stored in the link and has no descriptor of its own; kRootFd
        // belongs to the new name alone.
        return ctx->path_symlink(mem.memory(), mem.text(target), static_cast<std::uint32_t>(target.size()), kRootFd,
                                 mem.text(name), static_cast<std::uint32_t>(name.size()));
    };
    EXPECT_EQ(symlink("/etc/passwd", "planted"), e::notcapable);
    EXPECT_EQ(symlink("file", "../outside/planted"), e::notcapable);
    EXPECT_EQ(symlink("file", "ok_link"), e::success);

    // Nothing outside changed.
    EXPECT_EQ(file_content(dir / "outside/secret"), "OUTSIDE");
    std::size_t entries = 0;
    // Counts by walking the folder, so anything left behind by the calls above shows up, whatever
    // its name. The secret itself is the one entry expected.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "outside")) ++entries;
    EXPECT_EQ(entries, 1u);
    // The refused rename must not have moved its source either.
    EXPECT_TRUE(fs::exists(dir / "root/file"));
}

TEST_F(Escapes, ReadingALinkDoesNotFollowIt) {
    const std::uint32_t buf = mem.alloc(64), used = mem.alloc(4);
    const std::string_view p = "link_out";
    // The literal 8 is the length of "link_out". The follow flag does not exist for this call,
    // which returns the stored text, here ten bytes, even though the target lies outside.
    EXPECT_EQ(ctx->path_readlink(mem.memory(), kRootFd, mem.text(p), 8, buf, 64, used), e::success);
    EXPECT_EQ(mem.read(buf, mem.load<std::uint32_t>(used)), "../outside");
    // A buffer too small gets what fits.
    EXPECT_EQ(ctx->path_readlink(mem.memory(), kRootFd, mem.text(p), 8, buf, 4, used), e::success);
    // buf still holds the ten bytes of the first call, so it is the count in `used`, now 4, that
    // shows the text was cut.
    EXPECT_EQ(mem.read(buf, mem.load<std::uint32_t>(used)), "../o");
}

TEST(WasiHost, GuestPointersAreCheckedBeforeUse) {
    TempDir dir;
    put_file(dir / "file", "data");
    auto ctx = context_for(dir.path());
    GuestBuffer mem(4096);
    // The first address past the memory. The cases below place a pointer so that it, or the last
    // bytes it covers, falls at or beyond this address.
    const std::uint32_t end = mem.size();
    const std::uint32_t out = mem.alloc(4);
    // Records and lists that reach past the end, or wrap around.
    EXPECT_EQ(ctx->fd_write(mem.memory(), 1, end - 4, 1, out), e::fault);
    // Two records of eight bytes from 0xfffffff8 end at 2^32 + 8, which is 8 in 32-bit arithmetic.
    // A bounds check done in 32 bits would let this through.
    EXPECT_EQ(ctx->fd_write(mem.memory(), 1, 0xfffffff8u, 2, out), e::fault);
    const std::uint32_t io = mem.alloc(8);
    // Now the record itself lies within memory and the buffer it describes does not: it starts two
    // bytes before the end and claims 16.
    mem.memory().store<std::uint32_t>(io, end - 2);
    mem.memory().store<std::uint32_t>(io + 4, 16);
    EXPECT_EQ(ctx->fd_write(mem.memory(), 1, io, 1, out), e::fault);
    // The same wrap one level deeper: 0xfffffff0 + 0x20 comes to 0x10 in 32 bits.
    mem.memory().store<std::uint32_t>(io, 0xfffffff0u);
    mem.memory().store<std::uint32_t>(io + 4, 0x20);
    EXPECT_EQ(ctx->fd_write(mem.memory(), 1, io, 1, out), e::fault);
    // The data is good here and the place for the written count is not. The check of the captured
    // output at the end needs this call to fail before it writes anything.
    EXPECT_EQ(ctx->fd_write(mem.memory(), 1, mem.iovec_of("hi"), 1, end), e::fault);
    EXPECT_EQ(ctx->args_sizes_get(mem.memory(), end, out), e::fault);
    // Eight bytes are left and nine are asked for, one too many.
    EXPECT_EQ(ctx->random_get(mem.memory(), end - 8, 9), e::fault);
    // The time is a 64-bit value, so at end - 7 its last byte falls outside.
    EXPECT_EQ(ctx->clock_time_get(mem.memory(), wasi::clockid::monotonic, 0, end - 7), e::fault);
    EXPECT_EQ(ctx->path_open(mem.memory(), kRootFd, 0, end - 2, 4, 0, 0, 0, 0, out), e::fault);
    // The path is valid and the file exists; what fails is the address for the new descriptor.
    EXPECT_EQ(ctx->path_open(mem.memory(), kRootFd, 0, mem.text("file"), 4, 0, 0, 0, 0, end), e::fault);
    EXPECT_EQ(ctx->fd_readdir(mem.memory(), kRootFd, end - 10, 11, 0, out), e::fault);
    // A WASI subscription takes 48 bytes, and 40 are left.
    EXPECT_EQ(ctx->poll_oneoff(mem.memory(), end - 40, mem.alloc(32), 1, out), e::fault);
    EXPECT_EQ(ctx->fd_prestat_dir_name(mem.memory(), kRootFd, end, 1), e::fault);
    // A path with a NUL byte or that is no UTF-8 is refused before the
    // system sees it.
    EXPECT_EQ(ctx->path_open(mem.memory(), kRootFd, 0, mem.text(std::string_view("file\0x", 6)), 6, 0, 0, 0, 0, out),
              e::inval);
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this is an encoding error, distinct
    // from the inval given for the NUL.
    EXPECT_EQ(ctx->path_open(mem.memory(), kRootFd, 0, mem.text("\xff\xfe"), 2, 0, 0, 0, 0, out), e::ilseq);
    // Nothing was written.
    EXPECT_EQ(ctx->captured_stdout(), "");
}

TEST(WasiHost, StandardStreams) {
    // An empty root makes context_for add no preopen, while output is still captured.
    auto ctx = context_for("");
    GuestBuffer mem;
    const std::uint32_t n = mem.alloc(4);
    EXPECT_EQ(ctx->fd_write(mem.memory(), 1, mem.iovec_of("out"), 1, n), e::success);
    EXPECT_EQ(mem.load<std::uint32_t>(n), 3u);
    EXPECT_EQ(ctx->fd_write(mem.memory(), 2, mem.iovec_of("err"), 1, n), e::success);
    EXPECT_EQ(ctx->captured_stdout(), "out");
    EXPECT_EQ(ctx->captured_stderr(), "err");
    // Standard input is closed: end of input at once.
    EXPECT_EQ(read_fd(*ctx, mem, 0), "");
    // Descriptor 0 exists but does not allow writing, so the answer is notcapable and not badf.
    EXPECT_EQ(ctx->fd_write(mem.memory(), 0, mem.iovec_of("x"), 1, n), e::notcapable);
    // No preopened folder at all.
    const std::uint32_t prestat = mem.alloc(8);
    // Preopens start at 3, after the standard streams. Guests commonly probe upwards from there
    // and take badf as the end of the list.
    EXPECT_EQ(ctx->fd_prestat_get(mem.memory(), 3, prestat), e::badf);

    // Discarded output is counted as written and kept nowhere.
    auto quiet = wasi::Context::create(wasi::Config{});
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ((*quiet)->fd_write(mem.memory(), 1, mem.iovec_of("gone"), 1, n), e::success);
    // n held 3 from the earlier writes, so 4 shows that this call stored its own count.
    EXPECT_EQ(mem.load<std::uint32_t>(n), 4u);
    EXPECT_EQ((*quiet)->captured_stdout(), "");
}

TEST(WasiHost, ProjectRightsFollowTheReadAndWriteFlags) {
    TempDir dir;
    put_file(dir / "file", "data");
    GuestBuffer mem;
    // Builds a fresh context for each pair of flags over the same folder, so files made in one
    // block are still there for the next.
    auto with = [&](bool read, bool write) {
        wasi::Config config;
        config.preopens.push_back(wasi::project_preopen(dir.path(), read, write));
        return std::move(wasi::Context::create(std::move(config)).value());
    };
    const std::uint32_t n = mem.alloc(4);
    wasi::Fd fd;
    const wasi::Rights rw = wasi::rights::fd_read | wasi::rights::fd_write;
    {
        auto ctx = with(true, false);
        // A request for more rights than the folder passes on fails as a whole; it is not cut down
        // to the readable part.
        EXPECT_EQ(open_path(*ctx, mem, "file", fd, 0, rw), e::notcapable);
        ASSERT_EQ(open_path(*ctx, mem, "file", fd, 0, wasi::rights::fd_read), e::success);
        EXPECT_EQ(read_fd(*ctx, mem, fd), "data");
        // fd is still the descriptor opened for reading above. The failed opens that follow set it
        // to 0, so this check has to come before them.
        EXPECT_EQ(ctx->fd_write(mem.memory(), fd, mem.iovec_of("x"), 1, n), e::notcapable);
        EXPECT_EQ(open_path(*ctx, mem, "new", fd, wasi::oflags::creat, wasi::rights::fd_read), e::notcapable);
        EXPECT_EQ(open_path(*ctx, mem, "file", fd, wasi::oflags::trunc, rw), e::notcapable);
        EXPECT_EQ(ctx->path_create_directory(mem.memory(), kRootFd, mem.text("d"), 1), e::notcapable);
    }
    {
        // Writing only: files can be made and replaced, not read, nor
        // opened for reading.
        auto ctx = with(false, true);
        const wasi::Rights w = wasi::rights::fd_write;
        EXPECT_EQ(open_path(*ctx, mem, "made", fd, wasi::oflags::creat | wasi::oflags::trunc, rw), e::notcapable);
        ASSERT_EQ(open_path(*ctx, mem, "made", fd, wasi::oflags::creat | wasi::oflags::trunc, w), e::success);
        EXPECT_EQ(ctx->fd_write(mem.memory(), fd, mem.iovec_of("new"), 1, n), e::success);
        // read_fd turns an error into this marker, which keeps a refused read apart from an empty
        // file.
        EXPECT_EQ(read_fd(*ctx, mem, fd), "<read failed>");
        EXPECT_EQ(open_path(*ctx, mem, "file", fd, 0, wasi::rights::fd_read), e::notcapable);
        ASSERT_EQ(open_path(*ctx, mem, "file", fd, 0, w), e::success);
        EXPECT_EQ(read_fd(*ctx, mem, fd), "<read failed>");
        // Rights that do not read bytes are narrowed, as is what a folder
        // opened through it passes on.
        const wasi::Rights habits = wasi::rights::fd_advise | wasi::rights::fd_sync | wasi::rights::fd_fdstat_set_flags;
        EXPECT_EQ(open_path(*ctx, mem, "file", fd, 0, w | habits), e::success);
        const std::uint32_t out = mem.alloc(4);
        // Asks for fd_read on the folder itself and for all rights to be passed on. This succeeds
        // although the same fd_read on a file was refused above.
        EXPECT_EQ(ctx->path_open(mem.memory(), kRootFd, 0, mem.text("."), 1, wasi::oflags::directory,
                                 wasi::rights::fd_read | wasi::rights::fd_readdir, wasi::rights::all, 0, out),
                  e::success);
        // The folder can still be listed.
        const std::uint32_t buf = mem.alloc(512);
        // Lists through the preopened descriptor, not through the folder just opened.
        EXPECT_EQ(ctx->fd_readdir(mem.memory(), kRootFd, buf, 512, 0, n), e::success);
        EXPECT_GT(mem.load<std::uint32_t>(n), 0u);
    }
    EXPECT_EQ(file_content(dir / "made"), "new");
    // Rights can be dropped, never regained.
    auto ctx = with(true, true);
    const std::uint32_t stat = mem.alloc(24);
    ASSERT_EQ(ctx->fd_fdstat_get(mem.memory(), kRootFd, stat), e::success);
    // A WASI fdstat has the file type at 0, the flags at 2, the base rights at 8 and the
    // inheriting rights at 16, 24 bytes in all.
    const auto base = mem.load<std::uint64_t>(stat + 8);
    EXPECT_EQ(ctx->fd_fdstat_set_rights(mem.memory(), kRootFd, base & ~wasi::rights::path_open, 0), e::success);
    EXPECT_EQ(open_path(*ctx, mem, "file", fd), e::notcapable);
    // The old value holds path_open, which the descriptor has just given up, so setting it again
    // counts as asking for more.
    EXPECT_EQ(ctx->fd_fdstat_set_rights(mem.memory(), kRootFd, base, 0), e::notcapable);
}

TEST(WasiHost, DescriptorsAreBounded) {
    TempDir dir;
    put_file(dir / "file", "data");
    wasi::Config config;
    config.preopens.push_back({dir.path(), "."});
    // Three standard streams and one preopen leave two of the six places: two opens succeed and
    // the third gives mfile.
    config.max_open_fds = 6;
    auto ctx = std::move(wasi::Context::create(std::move(config)).value());
    GuestBuffer mem;
    wasi::Fd fd;
    EXPECT_EQ(open_path(*ctx, mem, "file", fd), e::success);
    EXPECT_EQ(open_path(*ctx, mem, "file", fd), e::success);
    EXPECT_EQ(open_path(*ctx, mem, "file", fd), e::mfile);
    // open_path sets fd to 0 when it fails, so the place freed here is that of descriptor 0.
    ctx->fd_close(mem.memory(), fd);
    EXPECT_EQ(open_path(*ctx, mem, "file", fd), e::success);
}

TEST(WasiHost, TheHostsOwnLimitsAndRefusals) {
    TempDir dir;
    put_file(dir / "file", "data");
    auto ctx = context_for(dir.path());
    GuestBuffer mem(1 << 17);
    // Kept output stops growing at 16 MiB; the guest is told all was written.
    constexpr std::uint32_t kChunk = 32 << 10, kCount = 600;
    const std::uint32_t chunk = mem.alloc(kChunk);
    const std::uint32_t iovs = mem.alloc(8 * kCount);
    // All 600 records point at the same 32 KiB, so a small guest memory yields 19660800 bytes in
    // one call, more than the 16777216 that are kept.
    for (std::uint32_t i = 0; i < kCount; ++i) {
        mem.memory().store<std::uint32_t>(iovs + 8 * i, chunk);
        mem.memory().store<std::uint32_t>(iovs + 8 * i + 4, kChunk);
    }
    const std::uint32_t n = mem.alloc(4);
    EXPECT_EQ(ctx->fd_write(mem.memory(), 1, iovs, kCount, n), e::success);
    EXPECT_EQ(mem.load<std::uint32_t>(n), kChunk * kCount);
    // The cap equals 512 whole chunks; the other 88 are counted for the guest but not stored.
    EXPECT_EQ(ctx->captured_stdout().size(), std::size_t{16} << 20);
    // Signals are not delivered.
    EXPECT_EQ(ctx->proc_raise(mem.memory(), 2), e::nosys);
    // The standard streams are of no known kind.
    const std::uint32_t stat = mem.alloc(24);
    ASSERT_EQ(ctx->fd_fdstat_get(mem.memory(), 1, stat), e::success);
    EXPECT_EQ(mem.load<std::uint8_t>(stat), wasi::filetype::unknown);
    // Appending can be switched on an open file, synchronised writing not.
    wasi::Fd fd;
    // The descriptor is opened with the right to change flags, so the two answers below concern
    // the flags themselves and not a lacking right.
    ASSERT_EQ(open_path(*ctx, mem, "file", fd, 0, wasi::rights::fd_write | wasi::rights::fd_fdstat_set_flags),
              e::success);
    EXPECT_EQ(ctx->fd_fdstat_set_flags(mem.memory(), fd, wasi::fdflags::append), e::success);
    EXPECT_EQ(ctx->fd_fdstat_set_flags(mem.memory(), fd, wasi::fdflags::sync), e::notsup);
}

TEST(WasiHost, ThePreviewOneFunctionsAreAllThere) {
    const auto& all = wasi::preview1_functions();
    EXPECT_EQ(all.size(), 46u);
    const wasi::HostFunction* open = wasi::find_preview1_function("path_open");
    ASSERT_NE(open, nullptr);
    // One letter for each parameter, "i" for a 32-bit and "I" for a 64-bit integer. The two
    // capitals are the base and inheriting rights.
    EXPECT_EQ(open->params, "iiiiiIIii");
    EXPECT_TRUE(open->returns_errno);
    const wasi::HostFunction* exit = wasi::find_preview1_function("proc_exit");
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->params, "i");
    // proc_exit does not come back to the guest, so it has no error number to return.
    EXPECT_FALSE(exit->returns_errno);
    EXPECT_EQ(wasi::find_preview1_function("fd_pread")->params, "iiiIi");
    EXPECT_EQ(wasi::find_preview1_function("sched_yield")->params, "");
    EXPECT_EQ(wasi::find_preview1_function("path_unknown"), nullptr);
}

}  // namespace
}  // namespace qv
