// The two kinds of registry transfer: a small text read whole under a size
// cap (metadata, README), and a package streamed into a file under the
// package cap with its SHA-256 digest computed on the way and a progress
// line on standard output. Each is one GET on a fresh HTTP client with its
// defaults, run on the I/O runtime while the calling thread waits, and ends
// at a fixed time limit. Redirects are followed only within the request's origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lang/result.h"

namespace qv {

inline constexpr std::chrono::milliseconds kRegistryTransferLimit{120000};
inline constexpr std::uint64_t kPackageDownloadCap = 67108864;

struct DownloadedPackage {
    std::string path;
    std::string sha256;  // 64 lowercase hexadecimal digits
    std::uint64_t size = 0;
};

// The body as UTF-8 text of at most `limit` bytes; `label` names it in
// messages. `time_limit` is the transfers' fixed limit but in tests.
Result<std::string> fetch_registry_text(const std::string& url, std::uint64_t limit, std::string_view label,
                                        std::chrono::milliseconds time_limit = kRegistryTransferLimit);

// The body written to `path`; `total` is the size expected (for the
// progress line only).
Result<DownloadedPackage> download_extension_package(const std::string& url, const std::string& path,
                                                     std::uint64_t total,
                                                     std::chrono::milliseconds time_limit = kRegistryTransferLimit);

}  // namespace qv
