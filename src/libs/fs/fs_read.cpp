// Reading whole files: as text, as an array of bytes, as lines.
#include <fcntl.h>

#include <cerrno>
#include <new>

#include "lang/utf8_valid.h"
#include "libs/fs/fs_internal.h"
#include "libs/fs/fs_module.h"
#include "libs/fs/fs_support.h"

namespace qv {
namespace fs_methods {
namespace {

using namespace fs_support;

constexpr std::size_t kChunk = std::size_t{1} << 16;

std::string failure(std::string_view prefix, std::string_view path, std::string_view detail) {
    return std::string(prefix) + " `" + shown(path) + "`: " + std::string(detail);
}

// Reads the file chunk by chunk, handing each chunk to `take`; the memory
// held is the caller's result and one chunk.
template <class Take>
Result<void> each_chunk(std::string_view path, std::size_t chunk_size, Take&& take) {
    // The buffer is reused for each read, so `take` must copy whatever it wants to keep. An error
    // from `take` stops the reading and is passed on unchanged.
    auto fd = open_path(path, O_RDONLY);
    if (!fd) return fail(std::move(fd).error());
    // `take` runs inside this block as well, so running out of memory while the caller's result
    // grows also becomes an error text.
    try {
        std::string buffer(chunk_size, '\0');
        for (;;) {
            auto n = read_up_to(fd->get(), buffer.data(), buffer.size());
            if (!n) return fail(std::move(n).error());
            if (*n == 0) return {};
            if (auto ok = take(std::string_view(buffer.data(), *n)); !ok) return ok;
        }
    } catch (const std::bad_alloc&) {
        return fail(os_error_text(ENOMEM));
    }
}

// Only a hint for reserving memory: anything but a regular file, or a failed lookup, gives 0.
std::size_t file_size_or_zero(std::string_view path) {
    struct stat st;
    return stat_path(path, st) && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
}

}  // namespace

Result<Value> read(std::string_view path) {
    auto text = read_text_file(path);
    if (!text) return fail(failure("Failed to read file", path, text.error()));
    return Value::string(std::move(text).value());
}

Result<Value> binary(std::string_view path) {
    std::vector<Value> items;
    auto ok = each_chunk(path, kChunk, [&](std::string_view chunk) -> Result<void> {
        // Reserves once, at the first chunk, and inside the callback so that a failed allocation
        // is caught by each_chunk. If the file grows meanwhile, push_back still extends the array.
        if (items.empty()) items.reserve(file_size_or_zero(path));
        // The unsigned type keeps bytes from 0x80 up in the range 128 to 255 instead of turning
        // negative.
        for (unsigned char b : chunk) items.push_back(Value::integer(b));
        return {};
    });
    if (!ok) return fail(failure("Failed to read binary file", path, ok.error()));
    return value_array_from(std::move(items));
}

Result<Value> lines(std::string_view path) {
    std::vector<Value> out;
    // Lines end at "\n", which is never part of a longer UTF-8 sequence, so
    // each run of whole lines is checked on its own.
    std::string pending;
    auto take_lines = [&](std::string_view text) -> Result<void> {
        if (!utf8_is_valid(text)) return fail("stream did not contain valid UTF-8");
        std::size_t offset = 0;
        while (auto line = text_lines_values_next(text, offset)) out.push_back(std::move(*line));
        return {};
    };
    auto ok = each_chunk(path, std::size_t{1} << 20, [&](std::string_view chunk) -> Result<void> {
        // Everything up to the last newline is complete; the rest waits in pending. With chunks
        // "ab\ncd" and "ef\n", the first gives "ab" and keeps "cd", and the second gives "cdef".
        const std::size_t last = chunk.rfind('\n');
        if (last == std::string_view::npos) {
            pending.append(chunk);
            return {};
        }
        Result<void> done;
        // With nothing held over, the lines are taken straight from the chunk without copying it
        // into pending first.
        if (pending.empty()) {
            done = take_lines(chunk.substr(0, last + 1));
        } else {
            pending.append(chunk.substr(0, last + 1));
            done = take_lines(pending);
            pending.clear();
        }
        // pending is empty by now on both branches, so it holds just the unfinished tail.
        pending.append(chunk.substr(last + 1));
        return done;
    });
    // Handles a last line without a newline; an empty pending adds nothing. After an earlier
    // failure this is skipped, so the first error is the one reported.
    if (ok) ok = take_lines(pending);
    if (!ok) return fail("Failed to read `" + shown(path) + "` line by line: " + ok.error());
    return value_array_from(std::move(out));
}

}  // namespace fs_methods

std::optional<Value> text_lines_values_next(std::string_view text, std::size_t& offset) {
    // A final newline leaves offset at the end, so "a\n" is one line, while "a\n\nb" gives "a", ""
    // and "b".
    if (offset >= text.size()) return std::nullopt;
    const std::size_t newline = text.find('\n', offset);
    std::string_view line;
    if (newline == std::string_view::npos) {
        line = text.substr(offset);
        offset = text.size();
    } else {
        line = text.substr(offset, newline - offset);
        offset = newline + 1;
        // Applies only to lines that ended in a newline: a last piece "a\r" keeps its "\r".
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return Value::string(line);
}

}  // namespace qv
