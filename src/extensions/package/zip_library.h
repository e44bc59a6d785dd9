// libzip, opened the first time an archive is read or written: the
// interpreter does not load it, nor the libraries it brings, for scripts that
// use no extension. Only the archive reader and writer include this.
#pragma once

#include <zip.h>

#include "platform/library_functions.h"

#define QV_ZIP_FUNCTIONS(X)                                                   \
    X(zip_fdopen, , , )                                                       \
    X(zip_open_from_source, , , )                                             \
    X(zip_source_buffer_create, , , )                                         \
    X(zip_discard, , , )                                                      \
    X(zip_get_num_entries, , , )                                              \
    X(zip_stat_init, , , )                                                    \
    X(zip_stat_index, , , )                                                   \
    X(zip_file_get_external_attributes, , , )                                 \
    X(zip_fopen_index, , , )                                                  \
    X(zip_fread, , , )                                                        \
    X(zip_fclose, , , )                                                       \
    X(zip_strerror, , , )                                                     \
    X(zip_file_strerror, , , )                                                \
    X(zip_error_init, , , )                                                   \
    X(zip_error_init_with_code, , , )                                         \
    X(zip_error_strerror, , , )                                               \
    X(zip_error_fini, , , )                                                   \
    X(zip_open, , , )                                                         \
    X(zip_close, , , )                                                        \
    X(zip_file_add, , , )                                                     \
    X(zip_source_filep_create, , , )                                          \
    X(zip_source_free, , , )                                                  \
    X(zip_set_file_compression, , , )                                         \
    X(zip_file_set_dostime, , , )                                             \
    X(zip_file_set_external_attributes, , , )

namespace qv {

struct ZipFunctions {
    QV_ZIP_FUNCTIONS(QV_LIBRARY_POINTER)
};

// Opened once, on the first call from any thread.
const OpenedLibrary<ZipFunctions>& zip_library();

// The functions of the library once `zip_library()` reported it open.
inline const ZipFunctions& zip_fn() { return zip_library().f; }

// libzip's text for the error `error`, which it then releases.
std::string zip_error_text(zip_error_t& error);
// libzip's text for the error code `code`.
std::string zip_error_code_text(int code);

}  // namespace qv
