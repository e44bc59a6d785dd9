// Opening a file inside a folder so that nothing in the path leads out of
// it: neither "..", nor an absolute path, nor a symbolic link (one that
// stays inside is followed).
#pragma once

#include <string>

namespace qv {

// `relative` ("" or "." for the folder itself) opened for reading under
// `folder`, without blocking on a special file; the descriptor, or -1 with
// errno set (EXDEV when the path leads outside).
int web_open_beneath(const std::string& folder, const std::string& relative);

// For tests: whether the kernel's resolution inside a folder is used (else
// the path is checked against the folder's real path before it is opened).
bool web_open_beneath_in_kernel();
void web_open_beneath_use_kernel_for_test(bool use);

}  // namespace qv
