// libcurl, loaded the first time a request needs it instead of with the
// program. Linked directly, libcurl brings two dozen libraries (TLS, LDAP,
// Kerberos, SSH, HTTP/2 ...) whose loading and relocation took most of the
// interpreter's start-up, for every script, whether it sends a request or
// not. The functions the HTTP client calls are defined here under their own
// names and forward to the library opened on demand; without the library the
// initialisation fails with the loader's reason, and nothing else is reached.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <array>
#include <string>

#include "platform/library_functions.h"

// The functions whose forwarders are plain calls. Those reached only with
// handles the library made never run without it; the others answer null
// without it.
#define QV_CURL_FUNCTIONS(X)                                                                              \
    X(curl_share_init, CURLSH*, (void), ())                                                               \
    X(curl_share_cleanup, CURLSHcode, (CURLSH * share), (share))                                          \
    X(curl_easy_init, CURL*, (void), ())                                                                  \
    X(curl_easy_cleanup, void, (CURL * handle), (handle))                                                 \
    X(curl_easy_reset, void, (CURL * handle), (handle))                                                   \
    X(curl_easy_perform, CURLcode, (CURL * handle), (handle))                                             \
    X(curl_easy_nextheader, curl_header*,                                                                 \
      (CURL * handle, unsigned int origin, int request, curl_header* previous),                           \
      (handle, origin, request, previous))                                                                \
    X(curl_slist_append, curl_slist*, (curl_slist * list, const char* text), (list, text))               \
    X(curl_slist_free_all, void, (curl_slist * list), (list))                                             \
    X(curl_mime_init, curl_mime*, (CURL * handle), (handle))                                              \
    X(curl_mime_free, void, (curl_mime * mime), (mime))                                                   \
    X(curl_mime_addpart, curl_mimepart*, (curl_mime * mime), (mime))                                      \
    X(curl_mime_name, CURLcode, (curl_mimepart * part, const char* name), (part, name))                  \
    X(curl_mime_data, CURLcode, (curl_mimepart * part, const char* data, size_t size), (part, data, size)) \
    X(curl_mime_filename, CURLcode, (curl_mimepart * part, const char* name), (part, name))              \
    X(curl_mime_type, CURLcode, (curl_mimepart * part, const char* type), (part, type))

// The ones written out below: failures to tell, and arguments of varying types.
#define QV_CURL_OWN_FUNCTIONS(X)                                                        \
    X(curl_global_init, , , )                                                           \
    X(curl_easy_strerror, , , )                                                         \
    X(curl_share_setopt, , , )                                                          \
    X(curl_easy_setopt, , , )                                                           \
    X(curl_easy_getinfo, , , )

QV_ON_DEMAND_LIBRARY(QV_CURL_FUNCTIONS, QV_CURL_OWN_FUNCTIONS, "libcurl.so.4", "libcurl")

namespace {

// The functions of the loaded library. Only reached after curl_global_init
// succeeded, which needs the library.
const LibraryTable& fn() { return library().f; }

}  // namespace

extern "C" {

QV_CURL_FUNCTIONS(QV_LIBRARY_FORWARDER)

CURLcode curl_global_init(long flags) {
    const auto& lib = library();
    return lib.ok ? lib.f.curl_global_init(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    const auto& lib = library();
    return lib.ok ? lib.f.curl_easy_strerror(code) : lib.failure.c_str();
}

// Each option takes one argument of a type the option decides.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    va_list ap;
    va_start(ap, option);
    CURLSHcode code;
    const auto setopt = fn().curl_share_setopt;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE: code = setopt(share, option, va_arg(ap, int)); break;
        case CURLSHOPT_LOCKFUNC: code = setopt(share, option, va_arg(ap, curl_lock_function)); break;
        case CURLSHOPT_UNLOCKFUNC: code = setopt(share, option, va_arg(ap, curl_unlock_function)); break;
        default: code = setopt(share, option, va_arg(ap, void*)); break;
    }
    va_end(ap);
    return code;
}

// An option's number tells the kind of its argument: a long, a pointer, a
// function, a file offset or a blob, by its range.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    CURLcode code;
    const auto setopt = fn().curl_easy_setopt;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = setopt(handle, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = setopt(handle, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        code = setopt(handle, option, va_arg(ap, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = setopt(handle, option, va_arg(ap, curl_off_t));
    } else {
        code = setopt(handle, option, va_arg(ap, void*));
    }
    va_end(ap);
    return code;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    const CURLcode code = fn().curl_easy_getinfo(handle, info, va_arg(ap, void*));
    va_end(ap);
    return code;
}

}  // extern "C"
