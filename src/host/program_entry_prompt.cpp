// The "qv> " command prompt: a menu of the usage table's commands, never a
// language shell.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "extensions/registry/registry_install.h"
#include "extensions/tools/ext_command.h"
#include "host/program_entry.h"
#include "host/program_entry_internal.h"
#include "lang/white_space.h"
#include "host/script_runner.h"
#include "lang/ascii_case.h"

namespace qv {

namespace {

// Whether the prompt loop goes on after a command; a failed command still gives Next.
enum class Step { Next, End };

// Runs one trimmed, non-empty command line.
Step run_command(std::string_view line) {
    auto& out = StyledStream::standard_output();
    if (line == "-e" || ascii_equals_ignoring_case(line, "exit") || ascii_equals_ignoring_case(line, "quit")) {
        out.write_line("bye", TextStyle().dim());
        return Step::End;
    }
    Result<void> result;
    if (line == "-v") {
        out.write_line(kVersionText);
    } else if (line.starts_with("-c")) {
        // Matched by prefix, so "-c main.qv" and "-cmain.qv" both run main.qv.
        const auto path = trim_white_space(line.substr(2));
        result = path.empty() ? Result<void>(fail(std::string(kMissingScriptPath))) : run_script_file(path);
    } else if (line == "-h") {
        print_usage();
    } else {
        auto words = split_white_space(line);
        // A copy, because the erase below shifts the later words down and a reference would then
        // name the first argument. The line is never blank here, so there is a first word.
        const std::string command = words.front();
        words.erase(words.begin());
        if (command == "install") {
            result = install_from_registry(words);
        } else if (command == "ext") {
            result = ext_command(words);
        } else {
            result = fail("Unknown command: " + std::string(line));
        }
    }
    // An empty error prints no message of its own, but the usage table still follows.
    if (!result) {
        if (!result.error().empty()) write_error_line(result.error());
        print_usage();
    }
    return Step::Next;
}

// Owns the buffer that getline allocates and grows across all reads. It starts as null and 0 so
// that the first call allocates, and is released with free because getline uses malloc.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
};

}  // namespace

void run_prompt() {
    auto& out = StyledStream::standard_output();
    LineBuffer buffer;
    bool failed_last_read = false;
    for (;;) {
        out.write("qv> ", kAccent.bold());
        // The prompt has to be visible before the read blocks; if it can't be written, the loop
        // ends.
        if (auto error = out.flush()) {
            out.write_line("Failed to refresh output: " + *error);
            return;
        }
        // Cleared so that a value left by an earlier call isn't reported as the reason for a
        // failed read; if none is set, EIO stands in.
        errno = 0;
        const ssize_t length = ::getline(&buffer.data, &buffer.capacity, stdin);
        if (length < 0) {
            // No error flag means end of input; the line break ends the line the prompt stands on.
            if (!std::ferror(stdin)) {
                out.write("\n");
                return;
            }
            const int err = errno != 0 ? errno : EIO;
            // The error flag stays set until cleared, and a later end of input would be taken for
            // another failure.
            std::clearerr(stdin);
            out.write_line("Failed to read input: " + std::string(std::strerror(err)));
            // A read error that repeats at once (a closed or unreadable input)
            // would otherwise spin forever.
            if (failed_last_read) return;
            failed_last_read = true;
            continue;
        }
        failed_last_read = false;
        std::string_view line(buffer.data, static_cast<size_t>(length));
        // The line feed goes first, since a carriage return is last only once it is gone: "-v\r\n"
        // becomes "-v".
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);
        if (line.empty()) continue;
        if (run_command(line) == Step::End) return;
    }
}

}  // namespace qv
