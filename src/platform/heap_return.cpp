#include "platform/heap_return.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator stands in for the C library's, and
// hands its free memory back through its own call.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace qv {
namespace {

// The pages the system has handed the calling thread so far, as faults.
std::uint64_t thread_page_faults() noexcept {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_minflt) + static_cast<std::uint64_t>(usage.ru_majflt);
}

void return_free_memory() noexcept {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#else
    ::malloc_trim(0);
#endif
}

}  // namespace

HeapReturnAfter::HeapReturnAfter() noexcept : faults_before_(thread_page_faults()) {}

HeapReturnAfter::~HeapReturnAfter() {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if ((thread_page_faults() - faults_before_) * page >= kTrimAfterBytes) return_free_memory();
}

}  // namespace qv
