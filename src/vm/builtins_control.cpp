// Output and control built-ins: echo, pause, exit, sleep, assert.
#include <cstdio>
#include <thread>

#include "lang/file_read.h"
#include "lang/text_utf8.h"
#include "lang/value_report.h"
#include "platform/standard_output.h"
#include "platform/termination_signals.h"
#include "vm/builtins.h"
#include "vm/host_hooks.h"

namespace qv {

CallResult builtin_echo(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    if (vm.output_discarded) return Value::empty();
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) line += ' ';
        if (args[i].is_empty()) line += "empty";
        else value_append_string(line, args[i]);
    }
    line += '\n';
    // A script extension's output is dropped, as its print's is.
    if (vm.capability_limit) return Value::empty();
    // At once, also into a pipe or a file: a child that shares standard
    // output, or a signal that ends the run, comes after the line.
    stdout_write(line);
    stdout_flush();
    // Output that cannot be written (a closed pipe, a full disk) ends the
    // script, which would otherwise go on printing into nothing.
    if (stdout_has_failed()) {
        const auto failure = stdout_failure();
        return fail(vm.runtime_error("Failed to write to standard output: " + failure.value_or("unknown error"), pc));
    }
    return Value::empty();
}

CallResult builtin_exit(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    Value value = args.empty() ? Value::empty() : std::move(args[0]);
    std::string shown = value_display_text(value);
    {
        const TerminationOutputUse change(vm.output, TerminationOutputUse::kChange);
        vm.output += shown;
    }
    vm.set_exit_value(value);
    return value;
}

CallResult builtin_pause(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    // A web request runs on a pool thread that must not wait on the terminal.
    if (vm.web_request)
        return fail(vm.runtime_error("pause() cannot wait for terminal input in the context of a web request", pc));
    vm.flush_output();
    if (!args.empty()) {
        stdout_write(value_display_text(args[0]));
    }
    stdout_flush();
    // Through C stdio, so the line comes out of the same buffer the command
    // prompt reads from; byte by byte, so NUL bytes are part of the line. A
    // failed read simply ends the wait.
    for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin)) {
    }
    return Value::empty();
}

CallResult builtin_sleep(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    std::int64_t millis = args.empty() ? 0 : value_to_int_lossy(args[0]);
    if (millis < 1) return Value::empty();
    if (vm.web_request) {
        // A request's thread may wait no longer than an I/O operation would.
        auto timeout = host_hooks().io_default_timeout;
        std::int64_t limit = timeout ? timeout().count() : std::int64_t{30000};
        if (millis > limit)
            return fail(vm.runtime_error("sleep() allows up to " + std::to_string(limit) +
                                             " milliseconds in a web request context, currently " +
                                             std::to_string(millis) + " milliseconds",
                                         pc));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    return Value::empty();
}

namespace {

// Code points of a UTF-8 line; none when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return std::nullopt;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 2) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool is_name_char(char32_t c) {
    return c == '$' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string encode(const std::u32string& s, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) append_utf8(out, s[i]);
    return out;
}

}  // namespace

std::optional<std::string> assert_statement_text(std::string_view source, std::uint64_t line,
                                                 std::uint64_t column) {
    if (line == 0) line = 1;
    std::size_t begin = 0;
    for (std::uint64_t n = 1; n < line; ++n) {
        std::size_t nl = source.find('\n', begin);
        if (nl == std::string_view::npos) return std::nullopt;
        begin = nl + 1;
    }
    if (begin > source.size()) return std::nullopt;
    std::size_t end = source.find('\n', begin);
    if (end == std::string_view::npos) {
        // A final line that is empty does not exist.
        if (begin == source.size() && line > 1) return std::nullopt;
        end = source.size();
    }
    std::string_view raw = source.substr(begin, end - begin);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    auto decoded = decode_utf8(raw);
    if (!decoded || decoded->empty()) return std::nullopt;
    const std::u32string& chars = *decoded;

    std::size_t col = column == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(column, SIZE_MAX));
    std::size_t paren = std::min(col - 1, chars.size() - 1);
    if (chars[paren] != '(') {
        std::size_t next = chars.find(U'(', paren + 1);
        if (next == std::u32string::npos) return std::nullopt;
        paren = next;
    }

    std::size_t name_end = paren;
    while (name_end > 0 && is_space(chars[name_end - 1])) --name_end;
    std::size_t name_start = name_end;
    while (name_start > 0 && is_name_char(chars[name_start - 1])) --name_start;
    if (chars.compare(name_start, name_end - name_start, U"assert") != 0) return std::nullopt;

    std::size_t depth = 0;
    char32_t quote = 0;
    for (std::size_t i = paren; i < chars.size(); ++i) {
        char32_t c = chars[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'' || c == '`') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth <= 1) return encode(chars, name_start, i + 1);
            --depth;
        }
    }
    std::size_t from = name_start, to = chars.size();
    while (from < to && is_space(chars[from])) ++from;
    while (to > from && is_space(chars[to - 1])) --to;
    return encode(chars, from, to);
}

CallResult builtin_assert(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    if (args.empty()) return fail(vm.runtime_error("assert requires at least 1 argument", pc));
    if (value_truthy(args[0])) return Value::boolean(true);

    // Only a failure pays for reading the source again.
    std::optional<std::string> statement;
    if (const Span* span = vm.current_span()) {
        if (auto text = read_source_file(span->file.str()))
            statement = assert_statement_text(*text, span->line, span->column);
    }
    std::string message = "Assertion failed";
    if (args.size() == 1) {
        if (statement) message += ": " + *statement;
    } else {
        message += ": " + value_report_text(args[1]);
        if (statement) message += "\n Statement: " + *statement;
    }
    return fail(vm.runtime_error(std::move(message), pc));
}

}  // namespace qv
