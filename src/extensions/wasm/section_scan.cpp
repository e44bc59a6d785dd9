/*
 * Walks the section headers of a WebAssembly binary to learn whether it has a start section,
 * without decoding section contents. Scanner reads an eight-byte header, then steps from section
 * to section by their sizes, and calls itself on modules and components nested in a component. All
 * levels share one base pointer and one flag, so error offsets count from the start of the
 * outermost binary.
 */
#include "extensions/wasm/section_scan.h"

#include <cstring>
#include <string>

namespace qv::wasm {
namespace {

constexpr std::uint8_t kMagic[] = {0x00, 'a', 's', 'm'};
constexpr std::uint8_t kCoreStart = 8;
// In a component: a nested core module, a nested component, the start.
constexpr std::uint8_t kComponentCoreModule = 1;
constexpr std::uint8_t kComponentComponent = 4;
constexpr std::uint8_t kComponentStart = 9;
// Nesting deeper than this is refused rather than followed.
constexpr int kMaxDepth = 100;

class Scanner {
public:
    explicit Scanner(const std::uint8_t* base) : base_(base) {}

    // The module or component in [at, end).
    Result<void> scan(std::size_t at, std::size_t end, int depth) {
        // The outermost level is depth 0, so depth 100 is still followed and 101 is refused, which
        // bounds the recursion on the native stack.
        if (depth > kMaxDepth) return malformed(at, "modules and components nested too deeply");
        // The length test comes first and also covers the version and layer bytes read below.
        if (end - at < 8 || std::memcmp(base_ + at, kMagic, 4) != 0)
            return malformed(at, "magic header not detected: bad magic number");
        // Both fields are little-endian. Bytes 01 00 00 00 give version 1 and layer 0, a core
        // module; layer 1 means a component, whose version is not checked.
        const std::uint16_t version = static_cast<std::uint16_t>(base_[at + 4] | base_[at + 5] << 8);
        const std::uint16_t layer = static_cast<std::uint16_t>(base_[at + 6] | base_[at + 7] << 8);
        bool component;
        if (version == 1 && layer == 0) component = false;
        else if (layer == 1) component = true;
        else return malformed(at + 4, "unknown binary version: " + std::to_string(version));
        std::size_t pos = at + 8;
        while (pos < end) {
            const std::uint8_t id = base_[pos++];
            std::uint32_t length;
            if (auto r = leb_u32(pos, end, length); !r) return r;
            // Comparing with the bytes left, rather than adding length to pos, avoids overflow;
            // pos never exceeds end here.
            if (length > end - pos) return malformed(pos, "section size extends past the end of the module");
            const std::size_t body = pos;
            pos += length;
            // The scan goes on after a hit, so a malformed section further along is still
            // reported.
            if (!component && id == kCoreStart) found_start_ = true;
            if (component && id == kComponentStart) found_start_ = true;
            if (component && (id == kComponentCoreModule || id == kComponentComponent))
                if (auto r = scan(body, pos, depth + 1); !r) return r;
        }
        return {};
    }

    bool found_start() const noexcept { return found_start_; }

private:
    // Reads an unsigned LEB128 number and moves pos past it. Bytes 80 01 give 0 + (1 << 7) = 128.
    // At most five bytes are taken; they carry 35 bits, hence the 64-bit accumulator and the range
    // check.
    Result<void> leb_u32(std::size_t& pos, std::size_t end, std::uint32_t& out) {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            if (pos >= end) return malformed(pos, "unexpected end of a section size");
            const std::uint8_t byte = base_[pos++];
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if (!(byte & 0x80)) {
                if (value > UINT32_MAX) return malformed(pos - 1, "section size is out of range");
                out = static_cast<std::uint32_t>(value);
                return {};
            }
        }
        return malformed(pos - 1, "section size is too long");
    }

    static Unexpected<std::string> malformed(std::size_t offset, const std::string& what) {
        return fail(what + " (at offset 0x" + hex(offset) + ")");
    }
    static std::string hex(std::size_t v) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        // The body runs once even for zero, so offset 0 prints as "0".
        do {
            out.insert(out.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        return out;
    }

    // Not owned: the bytes must outlive the scanner.
    const std::uint8_t* base_;
    bool found_start_ = false;
};

}  // namespace

Result<SectionScan> scan_sections(const std::uint8_t* bytes, std::size_t size) {
    Scanner scanner(bytes);
    if (auto r = scanner.scan(0, size, 0); !r) return fail(std::move(r.error()));
    return SectionScan{scanner.found_start()};
}

}  // namespace qv::wasm
