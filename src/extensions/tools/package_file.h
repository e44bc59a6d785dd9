// A package file named on the command line of `ext install`, `ext check`
// and `ext info`, read whole. A name with no file behind it is told as such,
// with where `ext build` puts what it makes, since that is rarely the
// folder it built from.
#pragma once

#include <string>

#include "extensions/package/package_reader.h"

namespace qv {

// "Failed to read extension package `{}`: {}" with the reader's text, or for
// a missing file "Extension package `{}` does not exist; `qv ext build
// <folder>` writes `<name>.qvs` into the folder it runs in (or to the path
// after -o)".
Result<ExtensionPackage> read_package_file(const std::string& path);

}  // namespace qv
