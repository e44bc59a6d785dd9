#include "host/script_runner.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "lang/compiler.h"
#include "lang/file_read.h"
#include "lang/lexer.h"
#include "lang/parser.h"
#include "lang/source_text.h"
#include "vm/vm.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Every script call nests the dispatch loop on the native stack, so scripts
// run on a thread whose stack holds the Vm's deepest allowed nesting even in
// sanitizer builds. The memory is only reserved; pages are touched on use.
constexpr std::size_t kScriptStackBytes = std::size_t{1} << 30;

// Runs `work` on a thread with a large stack and waits for it; runs it on
// the calling thread when no such thread can be made.
void run_on_script_stack(const std::function<void()>& work) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        work();
        return;
    }
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    bool started = pthread_attr_setstacksize(&attr, kScriptStackBytes) == 0 &&
                   pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        work();
        return;
    }
    pthread_join(thread, nullptr);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        int len;
        char32_t min;
        char32_t c;
        if ((b & 0xE0) == 0xC0) { len = 2; min = 0x80; c = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; min = 0x800; c = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; min = 0x10000; c = b & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// On Linux the display form of a path is the path itself: backslashes are
// ordinary file-name characters and there is no extended-length prefix.
std::string display_path_of(const fs::path& p) { return p.generic_string(); }

Result<std::string> read_utf8_file(const std::string& path) {
    std::string text;
    int error = 0;
    if (!read_file_bytes(path, text, error)) return fail(std::string(std::strerror(error)));
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return text;
}

void write_stdout(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Steps after the source text is prepared: compile, run, report.
Result<void> compile_and_run(const std::string& display, const fs::path& canonical, const SourceText& source) {
    Parser parser = Parser::new_str(display, source.body, tokenize(source.body));
    auto program = parser.parse_program();
    if (!program) return fail(format_syntax_error(program.error()));

    fs::path folder_path = canonical.parent_path();
    const std::string folder = folder_path.empty() ? std::string(".") : display_path_of(folder_path);
    auto chunk = compile_program(Compiler::for_path_str(display, folder), program.value());
    if (!chunk) return fail(format_compile_error(chunk.error()));

    Vm vm = Vm::with_root_str(folder);
    if (auto loaded = vm.load_extensions(); !loaded) return loaded;

    auto ran = vm.run_main(*chunk.value());
    if (!ran) {
        std::string text = std::move(vm.output);
        vm.output.clear();
        if (!text.empty() && !text.ends_with('\n')) text += '\n';
        text += format_vm_error(ran.error());
        return fail(std::move(text));
    }
    write_stdout(ran.value());
    vm.output.clear();
    // No timers, task callbacks or network services exist yet, so nothing
    // keeps the script alive after its top level.
    return {};
}

}  // namespace

Result<void> run_script_file(std::string_view path_text) {
    const std::string given(path_text);
    const fs::path path(given);

    std::error_code ec;
    if (!fs::exists(path, ec)) return fail("Script file not found: " + given);

    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("Parsing script path `" + given + "` failed: " + ec.message());

    const std::string display = display_path_of(canonical);

    auto text = read_utf8_file(display);
    if (!text) return fail("Failed to read `" + display + "`: " + text.error());

    auto source = source_from_text(display, text.value());
    if (!source) return fail(std::move(source).error());
    if (source->kind == SourceKind::Template)
        return fail(display + ":1:1: `TPL` mode cannot be compiled directly as a normal script");

    Result<void> result;
    run_on_script_stack([&] { result = compile_and_run(display, canonical, source.value()); });
    return result;
}

}  // namespace qv
