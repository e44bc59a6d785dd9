// Native dynamic libraries: open by path or bare name, look up exports,
// close. Failures leave the system's own text in `error` (empty when the
// system gave none).
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The system and machine names that load failures report ("linux", "x86_64").
std::string_view dynamic_library_system();
std::string_view dynamic_library_machine();

// Resolves every symbol at once and keeps them out of the global namespace;
// a bare name goes through the system's library search. Null on failure.
void* dynamic_library_open(const std::string& path, std::string& error);
// The address of export `name`; null on failure (a null export counts as missing).
void* dynamic_library_symbol(void* library, const std::string& name, std::string& error);
bool dynamic_library_close(void* library, std::string& error);

}  // namespace qv
