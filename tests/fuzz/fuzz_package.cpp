// libFuzzer target: any file is a readable `.qvs` package or one error text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extensions/package/package_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process and reused for each input; the process id keeps fuzzers running side
    // by side from overwriting each other's file.
    static const std::string path = "/tmp/qv-fuzz-package-" + std::to_string(::getpid()) + ".qvs";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // A file that cannot be created says nothing about the reader, so the input is skipped.
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    // Closing flushes the bytes, so it must come before the read.
    std::fclose(f);
    auto package = qv::read_extension_package(path);
    if (!package && package.error().empty()) std::abort();
    if (package && package->manifest.kind == qv::ExtensionKind::Qv && !package->entry_source) std::abort();
    std::remove(path.c_str());
    return 0;
}
