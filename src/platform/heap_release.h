// Handing freed heap memory back to the system.
#pragma once

namespace qv {

// Returns the heap's wholly free pages to the system. Memory freed in many
// small blocks (a syntax tree) otherwise stays with the process, and the large
// blocks allocated next never reuse it.
void release_free_heap_pages() noexcept;

}  // namespace qv
