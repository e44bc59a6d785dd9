// Writing files: replace, append, prepend, create.
#include <fcntl.h>

#include <cerrno>
#include <new>

#include "libs/fs/fs_internal.h"
#include "libs/fs/fs_support.h"

namespace qv::fs_methods {
namespace {

using namespace fs_support;

std::string failure(std::string_view prefix, std::string_view path, std::string_view detail) {
    return std::string(prefix) + " `" + shown(path) + "`: " + std::string(detail);
}

// Counts bytes, not characters: "é" in UTF-8 counts as 2.
Value written(std::size_t n) { return Value::integer(static_cast<std::int64_t>(n)); }

// Opens, writes everything and closes; the one failure text of either step.
Result<void> write_file(std::string_view path, std::string_view data, int flags) {
    // `flags` says what happens to old content; both callers here pass O_TRUNC, which empties the
    // file before the first byte is written. A later failure thus leaves it partly written.
    auto fd = open_path(path, O_WRONLY | O_CREAT | flags);
    if (!fd) return fail(std::move(fd).error());
    return write_all(fd->get(), data);
}

}  // namespace

// Text is viewed inside the argument, so `args` must outlive this object. Other kinds are turned
// into `owned_`: arrays, objects and instances as JSON, the rest as display text.
DataText::DataText(const Args& args) {
    if (args.empty()) return;
    const Value& data = args[0];
    switch (data.kind()) {
        // A text is written from where it lies.
        case ValueKind::String: view_ = data.text(); return;
        case ValueKind::Array:
        case ValueKind::Object:
        case ValueKind::Instance: owned_ = value_to_json(data); break;
        default: owned_ = value_to_string(data); break;
    }
    // Set only once `owned_` is filled, as assigning to the string could move its storage.
    view_ = owned_;
}

Result<Value> write(std::string_view path, const Args& args) {
    const DataText data(args);
    if (auto ok = write_file(path, data.view(), O_TRUNC); !ok)
        return fail(failure("Failed to write file", path, ok.error()));
    return written(data.view().size());
}

Result<Value> append(std::string_view path, const Args& args) {
    const DataText data(args);
    // O_APPEND puts each write at the current end of the file, even if another process has
    // extended it.
    auto fd = open_path(path, O_WRONLY | O_CREAT | O_APPEND);
    if (!fd) return fail(failure("Failed to open file", path, fd.error()));
    if (auto ok = write_all(fd->get(), data.view()); !ok)
        return fail("Writing file `" + shown(path) + "` failed: " + ok.error());
    return written(data.view().size());
}

Result<Value> prepend(std::string_view path, const Args& args) {
    const DataText data(args);
    std::string content;
    try {
        // The new data goes in first and read_rest appends the old content behind it.
        content.assign(data.view());
    } catch (const std::bad_alloc&) {
        return fail(failure("Failed to read existing file", path, os_error_text(ENOMEM)));
    }
    // A file that does not exist is no error; it is created with the new data alone.
    if (exists(path)) {
        auto fd = open_path(path, O_RDONLY);
        Result<void> read = fd ? read_rest(fd->get(), content) : Result<void>(fail(std::move(fd).error()));
        if (!read) return fail(failure("Failed to read existing file", path, read.error()));
    }
    // The file is truncated only after its content has been read in full, so a failed read leaves
    // it as it was. The result counts the whole file: 3 bytes put before 10 give 13.
    if (auto ok = write_file(path, content, O_TRUNC); !ok)
        return fail(failure("Failed to append to", path, ok.error()));
    return written(content.size());
}

Result<Value> create_file(std::string_view path, const Args& args) {
    // Creates or empties the file before the data is looked at, so without an argument the result
    // is an empty file and 0.
    auto fd = open_path(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return fail(failure("Failed to create file", path, fd.error()));
    const DataText data(args);
    if (auto ok = write_all(fd->get(), data.view()); !ok)
        return fail(failure("Failed to initialize file", path, ok.error()));
    return written(data.view().size());
}

}  // namespace qv::fs_methods
