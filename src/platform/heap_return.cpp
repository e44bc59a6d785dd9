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

// The calling thread's count of faults at the end of its last work.
thread_local std::uint64_t faults_counted = 0;
thread_local bool counted = false;

}  // namespace

HeapReturnAfter::HeapReturnAfter() noexcept {
    if (counted) return;
    faults_counted = thread_page_faults();
    counted = true;
}

HeapReturnAfter::~HeapReturnAfter() {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t faults = thread_page_faults();
    const std::uint64_t taken = faults > faults_counted ? (faults - faults_counted) * page : 0;
    faults_counted = faults;
    if (taken >= kTrimAfterBytes) return_free_memory();
}

}  // namespace qv
