// libFuzzer target: the WASI host's functions called with arbitrary arguments
// over a small guest memory. The input is a list of steps: either bytes
// written into the memory (paths, iovecs, records) or a call of one function
// with its arguments, each a small number (a descriptor, a length, a flag) or
// raw bits. No call may touch memory outside the guest's, crash, or reach a
// file outside the preopened folder, which sits inside a fence folder whose
// other entry, a file, must stay as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "extensions/wasi/wasi_context.h"
#include "extensions/wasi/wasi_functions.h"

namespace {

constexpr std::size_t kMemorySize = 4096;
constexpr char kFenceText[] = "outside the preopen";

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t bits(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t{byte()} << (8 * i);
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Fence {
    std::string dir;   // holds the preopen and the fence file
    std::string root;  // the preopened folder
    std::string file;  // must stay as it was

    Fence() {
        char name[] = "/tmp/qv-fuzz-wasi-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        dir = name;
        root = dir + "/root";
        file = dir + "/fence.txt";
        std::ofstream(file) << kFenceText;
    }

    // Empties the preopened folder, so that files made by earlier inputs
    // neither pile up nor change how later inputs run much.
    void reset_root() const {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::create_directory(root, ec);
        std::filesystem::create_directory(root + "/sub", ec);
        std::ofstream(root + "/a.txt") << "alpha";
        ::symlink("a.txt", (root + "/link").c_str());
        ::symlink("../fence.txt", (root + "/out").c_str());
    }

    void check() const {
        std::ifstream in(file);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content != kFenceText) std::abort();
        std::error_code ec;
        std::size_t entries = 0;
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            ++entries;
        if (entries != 2) std::abort();  // only root and fence.txt
    }
};

const Fence& fence() {
    static const Fence f;
    return f;
}

// A value for one parameter: mostly small numbers, which make descriptors,
// lengths and flags that mean something, else raw bits.
std::uint64_t argument(Input& in, bool wide) {
    const std::uint8_t sel = in.byte();
    if (sel < 160) return sel % 32;
    if (sel < 224) return in.bits(2) % kMemorySize;
    return in.bits(wide ? 8 : 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static unsigned runs = 0;
    if (runs++ % 256 == 0) fence().reset_root();

    qv::wasi::Config config;
    config.args = {"fuzz", "--flag"};
    config.env = {"A=1", "B=two"};
    config.preopens.push_back({fence().root, "."});
    config.max_open_fds = 32;
    auto created = qv::wasi::Context::create(std::move(config));
    if (!created.ok()) std::abort();
    qv::wasi::Context& ctx = *created.value();
    // A wait ends at once, so that poll_oneoff never sleeps.
    qv::wasi::set_interrupt_check(ctx, [] { return true; });

    // One spare byte on each side of the guest's memory: a host function that
    // writes past the guest's bounds changes them.
    std::vector<std::uint8_t> bytes(kMemorySize + 2, 0);
    bytes.front() = 0xA5;
    bytes.back() = 0x5A;
    qv::wasi::GuestMemory memory(bytes.data() + 1, kMemorySize);

    const auto& functions = qv::wasi::preview1_functions();
    Input in(data, size);
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        const std::uint8_t op = in.byte();
        if (op >= 192) {
            // Bytes into the memory.
            const std::uint32_t at = static_cast<std::uint32_t>(in.bits(2) % kMemorySize);
            const std::uint32_t len = in.byte() % 64;
            for (std::uint32_t i = 0; i < len && at + i < kMemorySize; ++i) bytes[1 + at + i] = in.byte();
            continue;
        }
        const qv::wasi::HostFunction& fn = functions[op % functions.size()];
        // It would reserve real disk space for any length asked.
        if (fn.name == "fd_allocate") continue;
        std::uint64_t args[16] = {};
        for (std::size_t i = 0; i < fn.params.size() && i < 16; ++i) {
            const bool wide = fn.params[i] == 'I';
            args[i] = argument(in, wide);
            if (!wide) args[i] &= 0xFFFFFFFFu;
        }
        const std::uint32_t e = fn.call(ctx, memory, args);
        qv::wasi::StopRequest stop;
        if (qv::wasi::stop_requested(ctx, stop)) {
            qv::wasi::clear_stop_request(ctx);
        } else if (fn.returns_errno && e > 76) {
            std::abort();  // not an error number of the interface
        }
        if (bytes.front() != 0xA5 || bytes.back() != 0x5A) std::abort();
    }
    fence().check();
    return 0;
}
