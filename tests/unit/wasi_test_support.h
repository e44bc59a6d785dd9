// What the WASI host and engine tests share: a fresh folder, a guest memory
// made of a plain byte buffer with a bump allocator for the guest's
// arguments, and a context whose one preopened folder is a test folder.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/wasi/wasi_context.h"

namespace qv::wasi_test {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/qv-wasi-unit-XXXXXX";
        path_ = ::mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

inline void put_file(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string file_content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A guest's memory: `size` bytes, handed out from the front.
class GuestBuffer {
public:
    explicit GuestBuffer(std::size_t size = 65536) : bytes_(size) {}
    wasi::GuestMemory memory() { return wasi::GuestMemory(bytes_.data(), bytes_.size()); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

    // Hands out the memory from the front again.
    void reset() { next_ = 64; }
    std::uint32_t alloc(std::uint32_t n) {
        const std::uint32_t at = next_;
        next_ += (n + 7) & ~7u;
        return at;
    }
    std::uint32_t text(std::string_view s) {
        const std::uint32_t at = alloc(static_cast<std::uint32_t>(s.size()));
        memory().write(at, s);
        return at;
    }
    // One iovec pointing at `data`, which is copied in.
    std::uint32_t iovec_of(std::string_view data) {
        const std::uint32_t buf = text(data);
        const std::uint32_t io = alloc(8);
        memory().store<std::uint32_t>(io, buf);
        memory().store<std::uint32_t>(io + 4, static_cast<std::uint32_t>(data.size()));
        return io;
    }
    template <class T>
    T load(std::uint32_t at) {
        return *memory().load<T>(at);
    }
    std::string read(std::uint32_t at, std::uint32_t len) {
        auto t = memory().text(at, len);
        return t ? std::string(*t) : std::string();
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t next_ = 64;
};

// A context with `root` preopened under "." with every right (or the
// rights of `preopen`), output kept.
inline std::unique_ptr<wasi::Context> context_for(const std::string& root) {
    wasi::Config config;
    config.stdout_mode = wasi::OutputMode::Capture;
    config.stderr_mode = wasi::OutputMode::Capture;
    if (!root.empty()) config.preopens.push_back({root, "."});
    auto ctx = wasi::Context::create(std::move(config));
    EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error());
    return std::move(ctx.value());
}

constexpr wasi::Fd kRootFd = 3;

// path_open of `path` beneath the preopen; the error number, and the new
// descriptor in `fd`.
inline wasi::Errno open_path(wasi::Context& ctx, GuestBuffer& mem, std::string_view path, wasi::Fd& fd,
                             std::uint32_t oflags = 0, wasi::Rights base = wasi::rights::fd_read,
                             std::uint32_t lookup = wasi::lookupflags::symlink_follow) {
    const std::uint32_t p = mem.text(path);
    const std::uint32_t out = mem.alloc(4);
    const wasi::Errno e = ctx.path_open(mem.memory(), kRootFd, lookup, p, static_cast<std::uint32_t>(path.size()),
                                        oflags, base, 0, 0, out);
    fd = e ? 0 : mem.load<std::uint32_t>(out);
    return e;
}

// Reads up to 256 bytes from `fd`.
inline std::string read_fd(wasi::Context& ctx, GuestBuffer& mem, wasi::Fd fd) {
    const std::uint32_t buf = mem.alloc(256);
    const std::uint32_t io = mem.alloc(8);
    mem.memory().store<std::uint32_t>(io, buf);
    mem.memory().store<std::uint32_t>(io + 4, 256);
    const std::uint32_t n = mem.alloc(4);
    if (ctx.fd_read(mem.memory(), fd, io, 1, n) != 0) return "<read failed>";
    return mem.read(buf, mem.load<std::uint32_t>(n));
}

}  // namespace qv::wasi_test
