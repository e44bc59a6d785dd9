/*
 * Calls malloc_trim, keeping no spare space at the heap's top, where `__GLIBC__` is defined, and
 * otherwise does nothing.
 */
#include "platform/heap_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv {

void release_free_heap_pages() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace qv
