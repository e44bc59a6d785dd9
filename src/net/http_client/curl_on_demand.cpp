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
#include <string>

#include "platform/dynamic_library.h"

namespace {

struct CurlFunctions {
    CURLcode (*global_init)(long);
    const char* (*easy_strerror)(CURLcode);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH*);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    curl_header* (*easy_nextheader)(CURL*, unsigned int, int, curl_header*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    curl_mime* (*mime_init)(CURL*);
    void (*mime_free)(curl_mime*);
    curl_mimepart* (*mime_addpart)(curl_mime*);
    CURLcode (*mime_name)(curl_mimepart*, const char*);
    CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
    CURLcode (*mime_filename)(curl_mimepart*, const char*);
    CURLcode (*mime_type)(curl_mimepart*, const char*);
};

struct CurlLibrary {
    CurlFunctions f{};
    bool loaded = false;
    std::string failure;  // why it could not be loaded
};

template <class F>
bool resolve(void* library, const char* name, F& slot, std::string& error) {
    slot = reinterpret_cast<F>(qv::dynamic_library_symbol(library, name, error));
    return slot != nullptr;
}

CurlLibrary open_curl() {
    CurlLibrary lib;
    std::string error;
    void* handle = qv::dynamic_library_open("libcurl.so.4", error);
    if (!handle) {
        lib.failure = "libcurl could not be loaded: " + (error.empty() ? std::string("libcurl.so.4") : error);
        return lib;
    }
    CurlFunctions& f = lib.f;
    const bool ok = resolve(handle, "curl_global_init", f.global_init, error) &&
                    resolve(handle, "curl_easy_strerror", f.easy_strerror, error) &&
                    resolve(handle, "curl_share_init", f.share_init, error) &&
                    resolve(handle, "curl_share_setopt", f.share_setopt, error) &&
                    resolve(handle, "curl_share_cleanup", f.share_cleanup, error) &&
                    resolve(handle, "curl_easy_init", f.easy_init, error) &&
                    resolve(handle, "curl_easy_cleanup", f.easy_cleanup, error) &&
                    resolve(handle, "curl_easy_reset", f.easy_reset, error) &&
                    resolve(handle, "curl_easy_setopt", f.easy_setopt, error) &&
                    resolve(handle, "curl_easy_perform", f.easy_perform, error) &&
                    resolve(handle, "curl_easy_getinfo", f.easy_getinfo, error) &&
                    resolve(handle, "curl_easy_nextheader", f.easy_nextheader, error) &&
                    resolve(handle, "curl_slist_append", f.slist_append, error) &&
                    resolve(handle, "curl_slist_free_all", f.slist_free_all, error) &&
                    resolve(handle, "curl_mime_init", f.mime_init, error) &&
                    resolve(handle, "curl_mime_free", f.mime_free, error) &&
                    resolve(handle, "curl_mime_addpart", f.mime_addpart, error) &&
                    resolve(handle, "curl_mime_name", f.mime_name, error) &&
                    resolve(handle, "curl_mime_data", f.mime_data, error) &&
                    resolve(handle, "curl_mime_filename", f.mime_filename, error) &&
                    resolve(handle, "curl_mime_type", f.mime_type, error);
    if (!ok) {
        lib.failure = "libcurl could not be loaded: " + error;
        return lib;  // the library stays open: unloading it gains nothing
    }
    lib.loaded = true;
    return lib;
}

// Opened once, on the first call from any thread.
const CurlLibrary& curl_library() {
    static const CurlLibrary lib = open_curl();
    return lib;
}

// The functions of the loaded library. Only reached after curl_global_init
// succeeded, which needs the library.
const CurlFunctions& fn() { return curl_library().f; }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    const CurlLibrary& lib = curl_library();
    return lib.loaded ? lib.f.global_init(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    const CurlLibrary& lib = curl_library();
    return lib.loaded ? lib.f.easy_strerror(code) : lib.failure.c_str();
}

CURLSH* curl_share_init(void) { return curl_library().loaded ? fn().share_init() : nullptr; }

// Each option takes one argument of a type the option decides.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    va_list ap;
    va_start(ap, option);
    CURLSHcode code;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE: code = fn().share_setopt(share, option, va_arg(ap, int)); break;
        case CURLSHOPT_LOCKFUNC: code = fn().share_setopt(share, option, va_arg(ap, curl_lock_function)); break;
        case CURLSHOPT_UNLOCKFUNC: code = fn().share_setopt(share, option, va_arg(ap, curl_unlock_function)); break;
        default: code = fn().share_setopt(share, option, va_arg(ap, void*)); break;
    }
    va_end(ap);
    return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return fn().share_cleanup(share); }

CURL* curl_easy_init(void) { return curl_library().loaded ? fn().easy_init() : nullptr; }
void curl_easy_cleanup(CURL* handle) { fn().easy_cleanup(handle); }
void curl_easy_reset(CURL* handle) { fn().easy_reset(handle); }

// An option's number tells the kind of its argument: a long, a pointer, a
// function, a file offset or a blob, by its range.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = fn().easy_setopt(handle, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = fn().easy_setopt(handle, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        code = fn().easy_setopt(handle, option, va_arg(ap, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = fn().easy_setopt(handle, option, va_arg(ap, curl_off_t));
    } else {
        code = fn().easy_setopt(handle, option, va_arg(ap, void*));
    }
    va_end(ap);
    return code;
}

CURLcode curl_easy_perform(CURL* handle) { return fn().easy_perform(handle); }

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    const CURLcode code = fn().easy_getinfo(handle, info, va_arg(ap, void*));
    va_end(ap);
    return code;
}

curl_header* curl_easy_nextheader(CURL* handle, unsigned int origin, int request, curl_header* previous) {
    return fn().easy_nextheader(handle, origin, request, previous);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl_library().loaded ? fn().slist_append(list, text) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
    if (list) fn().slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* handle) { return fn().mime_init(handle); }
void curl_mime_free(curl_mime* mime) {
    if (mime) fn().mime_free(mime);
}
curl_mimepart* curl_mime_addpart(curl_mime* mime) { return fn().mime_addpart(mime); }
CURLcode curl_mime_name(curl_mimepart* part, const char* name) { return fn().mime_name(part, name); }
CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
    return fn().mime_data(part, data, size);
}
CURLcode curl_mime_filename(curl_mimepart* part, const char* name) { return fn().mime_filename(part, name); }
CURLcode curl_mime_type(curl_mimepart* part, const char* type) { return fn().mime_type(part, type); }

}  // extern "C"
