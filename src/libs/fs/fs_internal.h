// The Fs methods, one family per file; each answers its value or the
// message text of its failure.
#pragma once

#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv::fs_methods {

using Args = std::vector<Value>;

// fs_read.cpp
Result<Value> read(std::string_view path);
Result<Value> binary(std::string_view path);
Result<Value> lines(std::string_view path);

// fs_write.cpp
Result<Value> write(std::string_view path, const Args& args);
Result<Value> append(std::string_view path, const Args& args);
Result<Value> prepend(std::string_view path, const Args& args);
Result<Value> create_file(std::string_view path, const Args& args);

// fs_atomic_write.cpp
Result<Value> atomic_write(std::string_view path, const Args& args);

// fs_tree.cpp
Result<Value> rename(std::string_view path, const Args& args);
Result<Value> move(std::string_view path, const Args& args);
Result<Value> copy(std::string_view path, const Args& args);
Result<Value> remove(std::string_view path);
Result<Value> create_dir(std::string_view path);
Result<Value> list(std::string_view path);

// fs_inspect.cpp
Result<Value> size(std::string_view path);
Result<Value> real_path(std::string_view path);
bool is_dir(std::string_view path);
bool is_file(std::string_view path);
bool is_symlink(std::string_view path);
bool exists(std::string_view path);

// An Fs value bound to `path`.
inline Value fs_value(std::string_view path) { return Value::text_value(ValueKind::Fs, path); }
// The text a data argument writes: JSON for containers and instances, the
// display text of anything else, nothing without an argument.
class DataText {
public:
    explicit DataText(const Args& args);
    std::string_view view() const noexcept { return view_; }

private:
    std::string owned_;
    std::string_view view_;
};

}  // namespace qv::fs_methods
