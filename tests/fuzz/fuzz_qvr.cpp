// libFuzzer target: any bytes are a package whose every resource reads
// within its cap, or one Bundle refusal; read as a bundle's file table they
// are a table of valid names or one refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bundle/exe_bundle_table.h"
#include "bundle/qvr_package.h"

namespace {

constexpr std::uint64_t kReadCap = 1 << 20;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto package = qv::qvr_open_bytes(bytes, "fuzz.qvr");
    if (!package) {
        const auto kind = package.error().kind();
        require(!package.error().text().empty() &&
                (kind == qv::DesktopErrorKind::Bundle || kind == qv::DesktopErrorKind::Config ||
                 kind == qv::DesktopErrorKind::Json));
    } else {
        for (const std::string& path : qv::qvr_list_resources(*package.value())) {
            require(qv::qvr_contains_resource(*package.value(), path));
            auto read = qv::qvr_read_resource(*package.value(), path, kReadCap);
            require(read ? read.value().size() <= kReadCap : !read.error().text().empty());
        }
    }
    auto table = qv::exe_bundle_parse(bytes);
    if (table) {
        for (const std::string& name : qv::exe_bundle_list_files(table.value()))
            require(qv::validate_bundle_file_name(name).ok() && qv::exe_bundle_contains(table.value(), name));
    } else {
        require(table.error().kind() == qv::DesktopErrorKind::Bundle);
    }
    return 0;
}
