/*
 * Opens libzip on first use, keeps the outcome for later callers, and turns libzip error objects
 * and codes into strings.
 */
#include "extensions/package/zip_library.h"

#include <array>

namespace qv {

const OpenedLibrary<ZipFunctions>& zip_library() {
    static const OpenedLibrary<ZipFunctions> lib =
        open_library<ZipFunctions>("libzip.so.4", "libzip", [](ZipFunctions& functions) {
            return std::array{QV_ZIP_FUNCTIONS(QV_LIBRARY_ENTRY)};
        });
    return lib;
}

// Finishes `error` after copying its text, so the caller must not finish it again.
std::string zip_error_text(zip_error_t& error) {
    std::string text = zip_fn().zip_error_strerror(&error);
    zip_fn().zip_error_fini(&error);
    return text;
}

std::string zip_error_code_text(int code) {
    zip_error_t error;
    zip_fn().zip_error_init_with_code(&error, code);
    return zip_error_text(error);
}

}  // namespace qv
