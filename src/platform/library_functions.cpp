/*
 * Opens one shared library and walks the caller's list in order, writing each address through its
 * slot; the first null address ends the walk and leaves the later slots untouched.
 */
#include "platform/library_functions.h"

#include "platform/dynamic_library.h"

namespace qv {

std::string open_library_functions(const char* soname, std::string_view label,
                                   std::span<const LibraryFunction> functions) {
    std::string error;
    void* handle = dynamic_library_open(soname, error);
    // The soname stands in as the reason when the loader gave no text.
    if (!handle) return std::string(label) + " could not be loaded: " + (error.empty() ? std::string(soname) : error);
    for (const LibraryFunction& f : functions) {
        *f.slot = dynamic_library_symbol(handle, f.name, error);
        if (!*f.slot) return std::string(label) + " could not be loaded: " + (error.empty() ? f.name : error);
    }
    return {};
}

}  // namespace qv
