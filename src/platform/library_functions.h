// Libraries opened the first time the program needs them instead of with the
// program: their functions are defined under their own names by a table of
// forwarders, so the program links against none of them and the loader's
// start-up relocates none of them (and none of the libraries they bring).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

// A function of a library and where its address goes.
struct LibraryFunction {
    const char* name;
    void** slot;
};

// Opens `soname` and resolves every function into its slot. Empty when all
// were found; otherwise why not, as "<label> could not be loaded: <reason>".
// The library stays open for the rest of the process.
std::string open_library_functions(const char* soname, std::string_view label,
                                   std::span<const LibraryFunction> functions);

// A library's table of functions once opened: `ok` when every one was
// found, else `failure` says why not.
template <class Functions>
struct OpenedLibrary {
    Functions f{};
    bool ok = false;
    std::string failure;
};

// Opens `soname` into a Functions table whose slots `entries(table)` lists
// (an array of LibraryFunction, made with QV_LIBRARY_ENTRY).
template <class Functions, class Entries>
OpenedLibrary<Functions> open_library(const char* soname, std::string_view label, Entries entries) {
    OpenedLibrary<Functions> lib;
    const auto list = entries(lib.f);
    lib.failure = open_library_functions(soname, label, list);
    lib.ok = lib.failure.empty();
    return lib;
}

// What a forwarder answers when its library could not be loaded: nothing,
// zero or null (each caller reports its library's failure itself).
template <class R>
R library_missing_result() {
    if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace qv

// A table of forwarders from rows X(name, result type, (parameters),
// (arguments)): QV_LIBRARY_POINTER declares the address slots of a struct,
// QV_LIBRARY_ENTRY lists them for open_library (as slots of `functions`), and
// QV_LIBRARY_FORWARDER defines each function to call its slot through
// `library()` (which opens the library on first use and answers an object
// with `ok` and the struct `f`), or to answer library_missing_result.
#define QV_LIBRARY_POINTER(name, result, params, args) decltype(&::name) name = nullptr;
#define QV_LIBRARY_ENTRY(name, result, params, args) \
    qv::LibraryFunction{#name, reinterpret_cast<void**>(&functions.name)},
#define QV_LIBRARY_FORWARDER(name, result, params, args)                           \
    result name params {                                                           \
        const auto& lib = library();                                               \
        return lib.ok ? lib.f.name args : qv::library_missing_result<result>();    \
    }

// Declares, in an unnamed namespace, the table `LibraryTable` with a slot for
// every row of the lists ROWS and OWN_ROWS (the rows whose forwarders are
// written out by hand), and `library()`, which opens `soname` into it on the
// first call from any thread and keeps it for the rest of the process.
#define QV_ON_DEMAND_LIBRARY(ROWS, OWN_ROWS, soname, label)                                               \
    namespace {                                                                                           \
    struct LibraryTable {                                                                                 \
        ROWS(QV_LIBRARY_POINTER)                                                                          \
        OWN_ROWS(QV_LIBRARY_POINTER)                                                                      \
    };                                                                                                    \
    const qv::OpenedLibrary<LibraryTable>& library() {                                                    \
        static const auto lib = qv::open_library<LibraryTable>(soname, label, [](LibraryTable& functions) { \
            return std::array{ROWS(QV_LIBRARY_ENTRY) OWN_ROWS(QV_LIBRARY_ENTRY)};                         \
        });                                                                                               \
        return lib;                                                                                       \
    }                                                                                                     \
    }
