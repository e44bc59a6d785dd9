/*
 * Wraps the loader's open, lookup and close calls, turning a failure into null or false plus the
 * text dlerror holds. Each call first clears any pending text, so what is read afterwards belongs
 * to that call. `error` is written only on failure; after a success it still holds whatever the
 * caller had in it.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace qv {
namespace {

// dlerror's text of the last failure on this thread, which it then forgets.
std::string last_error() {
    // Null means no text is pending, and a std::string must not be built from null.
    const char* text = ::dlerror();
    return text ? std::string(text) : std::string();
}

}  // namespace

std::string_view dynamic_library_system() { return "linux"; }

std::string_view dynamic_library_machine() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#else
    return "unknown";
#endif
}

void* dynamic_library_open(const std::string& path, std::string& error) {
    ::dlerror();
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) error = last_error();
    return library;
}

void* dynamic_library_symbol(void* library, const std::string& name, std::string& error) {
    ::dlerror();
    void* address = ::dlsym(library, name.c_str());
    // An export whose address really is null also comes here, with no pending text, so `error`
    // becomes empty.
    if (!address) error = last_error();
    return address;
}

bool dynamic_library_close(void* library, std::string& error) {
    ::dlerror();
    if (::dlclose(library) == 0) return true;
    error = last_error();
    return false;
}

}  // namespace qv
