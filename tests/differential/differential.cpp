// Runs each program twice, compiled once: on the reference interpreter
// (the compiled instructions one by one) and as the interpreter runs code,
// under the same step budget, and fails when the two differ in what they
// show: standard output, standard error (the error report among it) or the
// exit status. A program the budget stops must stop at the same step in both,
// with the same report; one it does not stop runs once more on both with no
// budget at all, as users run it.
//
// Each run is a child process forked after the compile, with no input, from
// the program's own folder, as the interpreter would run it. A script test's
// `// env: NAME=value` lines set its environment, and one whose
// `// requires-env: NAME` is unset is skipped, as the script driver does.
//
//   qv_differential [--steps N] [--mask-digits-before TEXT] FILE...
//   qv_differential --listing FILE...
// --steps N: the budget (0: none; default 200000). --mask-digits-before: the
// digits right before each TEXT are not compared (timings); nor are the
// ports of local peers (127.0.0.1:N, [::1]:N, localhost:N). --listing: prints
// the runnable code of every chunk of each program instead (its top level,
// then each function's body as a call runs it), and runs nothing.
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../helpers/child_output.h"
#include "host/modules.h"
#include "host/program_entry_internal.h"
#include "host/script_runner.h"
#include "platform/standard_output.h"
#include "vm/exec/code.h"
#include "vm/exec/reference.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(120);

using Run = qv_test::ChildOutcome;

// The `// env:` entries of a script, and whether its `// requires-env:`
// variables are all set.
struct Settings {
    std::vector<std::string> env;
    bool runnable = true;
};

Settings settings_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Settings s;
    auto value_after = [](std::string_view line, std::string_view marker) -> std::optional<std::string> {
        const std::size_t at = line.find(marker);
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view rest = line.substr(at + marker.size());
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
        return std::string(rest);
    };
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (auto entry = value_after(line, "// env: ")) s.env.push_back(*entry);
        if (auto name = value_after(line, "// requires-env: ")) {
            const char* v = std::getenv(name->c_str());
            if (v == nullptr || *v == '\0') s.runnable = false;
        }
        start = end + 1;
    }
    return s;
}

// What one child shows: the interpreter's own answer to the run.
[[noreturn]] void run_child(const qv::CompiledScript& script, const Settings& settings, bool reference,
                            std::uint64_t steps) {
    for (const std::string& entry : settings.env) ::putenv(const_cast<char*>(entry.c_str()));
    qv::set_plain_code(reference);
    int status = 0;
    if (auto ran = qv::run_compiled_script(script, steps); !ran) {
        qv::write_error_line(ran.error());
        status = 1;
    }
    qv::stdout_flush();
    std::fflush(stderr);
    ::_exit(status);
}

Run run_forked(const qv::CompiledScript& script, const Settings& settings, bool reference, std::uint64_t steps) {
    Run run;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        run.err = std::strerror(errno);
        return run;
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        run_child(script, settings, reference, steps);
    }
    ::close(out[1]);
    ::close(err[1]);
    qv_test::collect_child(run, pid, pid, out[0], err[0], std::chrono::steady_clock::now() + kTimeLimit);
    return run;
}

// The digits right before each `marker` in `text` replaced by one "#".
std::string mask_digits_before(std::string text, std::string_view marker) {
    if (marker.empty()) return text;
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        std::size_t from = at;
        while (from > 0 && text[from - 1] >= '0' && text[from - 1] <= '9') --from;
        if (from == at) continue;
        text.replace(from, at - from, "#");
        at = from + 1;
    }
    return text;
}

// The digits right after each `marker` in `text` replaced by "PORT": the
// port numbers of local peers, which the operating system chooses afresh
// for each run.
std::string mask_ports_after(std::string text, std::string_view marker) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const std::size_t from = at + marker.size();
        std::size_t to = from;
        while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
        if (to > from) text.replace(from, to - from, "PORT");
    }
    return text;
}

// The first line at which two texts differ, with both lines.
std::string first_difference(std::string_view a, std::string_view b) {
    std::size_t line = 1, at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        if (a[at] == '\n') ++line;
        ++at;
    }
    auto line_of = [](std::string_view s, std::size_t pos) {
        const std::size_t start = s.rfind('\n', pos == 0 ? 0 : pos - 1);
        const std::size_t from = start == std::string_view::npos || pos == 0 ? 0 : start + 1;
        return std::string(s.substr(from, s.find('\n', from) - from));
    };
    return "line " + std::to_string(line) + ":\n    reference: " + line_of(a, at) + "\n    runnable:  " + line_of(b, at);
}

std::string describe(const Run& r) {
    if (r.timed_out) return "killed after " + std::to_string(kTimeLimit.count()) + " s";
    if (r.signal != 0) return "ended by signal " + std::to_string(r.signal);
    return "exit status " + std::to_string(r.status);
}

// The difference between the two runs of one program; empty when none.
std::string compare(const Run& reference, const Run& runnable) {
    std::string report;
    if (reference.out != runnable.out) report += "  standard output differs at " + first_difference(reference.out, runnable.out) + "\n";
    if (reference.err != runnable.err) report += "  standard error differs at " + first_difference(reference.err, runnable.err) + "\n";
    if (describe(reference) != describe(runnable))
        report += "  reference: " + describe(reference) + ", runnable: " + describe(runnable) + "\n";
    if (report.empty() && (reference.timed_out || reference.signal != 0))
        report = "  both runs: " + describe(reference) + "\n";
    return report;
}

// Both runs of a program under `steps` (0: none), masked as the options
// say.
std::pair<Run, Run> run_both(const qv::CompiledScript& script, const Settings& settings, std::uint64_t steps,
                             const std::string& mask) {
    std::pair<Run, Run> runs{run_forked(script, settings, true, steps), run_forked(script, settings, false, steps)};
    for (Run* r : {&runs.first, &runs.second}) {
        r->out = mask_digits_before(std::move(r->out), mask);
        for (std::string_view local : {"127.0.0.1:", "[::1]:", "localhost:"}) {
            r->out = mask_ports_after(std::move(r->out), local);
            r->err = mask_ports_after(std::move(r->err), local);
        }
    }
    return runs;
}

// The differences of a program's runs: under the budget, and once more
// without one (where the interpreter takes its quick call entry and its
// fused loop steps, which a budget turns off) when the budget did not stop
// the reference run, so that the program is known to end.
std::string compare_runs(const qv::CompiledScript& script, const Settings& settings, std::uint64_t steps,
                         const std::string& mask) {
    const auto [reference, runnable] = run_both(script, settings, steps, mask);
    std::string report = compare(reference, runnable);
    constexpr std::string_view kBudgetSpent = "step budget exhausted";
    const bool stopped = reference.timed_out || reference.out.find(kBudgetSpent) != std::string::npos ||
                         reference.err.find(kBudgetSpent) != std::string::npos;
    if (steps == 0 || stopped) return report;
    const auto [free_reference, free_runnable] = run_both(script, settings, 0, mask);
    if (std::string free = compare(free_reference, free_runnable); !free.empty())
        report += "  with no step budget:\n" + free;
    return report;
}

// The listing of a chunk and of its functions' bodies, nested ones after.
void print_listings(const qv::Chunk& chunk, qv::exec::NameMode mode, const std::string& name) {
    const auto code = qv::exec::translate(chunk, mode);
    std::printf("== %s: ", name.c_str());
    if (code) std::fputs(qv::exec::run_code_listing(*code).c_str(), stdout);
    else std::printf("runs on the reference interpreter\n");
    for (const qv::FunctionProto& f : chunk.functions) {
        if (!f.chunk || f.chunk.get() == &chunk) continue;
        const auto body = qv::exec::code_needs_cells(*f.chunk)      ? qv::exec::NameMode::Cells
                          : qv::exec::code_makes_closures(*f.chunk) ? qv::exec::NameMode::CapturedCells
                                                                    : qv::exec::NameMode::Registers;
        print_listings(*f.chunk, body, f.name.empty() ? std::string("(anonymous)") : f.name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t steps = 200000;
    std::string mask;
    std::vector<fs::path> files;
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--listing") {
            listing = true;
            continue;
        }
        if (arg == "--steps" && i + 1 < argc) {
            steps = std::strtoull(argv[++i], nullptr, 10);
            continue;
        }
        if (arg == "--mask-digits-before" && i + 1 < argc) {
            mask = argv[++i];
            continue;
        }
        files.push_back(fs::absolute(arg));
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--steps N] FILE...\n", argv[0]);
        return 2;
    }
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("QV_PLAIN_CODE");
    qv::start_host();
    int failed = 0, compared = 0, skipped = 0;
    for (const fs::path& file : files) {
        const Settings settings = settings_of(file);
        if (!settings.runnable) {
            ++skipped;
            continue;
        }
        std::error_code ec;
        fs::current_path(file.parent_path(), ec);
        auto script = qv::compile_script_file(file.filename().string());
        if (!script) {
            // Nothing runs: both would report the same error.
            ++skipped;
            continue;
        }
        if (listing) {
            print_listings(*script->chunk, qv::exec::NameMode::TopLevel, file.filename().string());
            continue;
        }
        ++compared;
        const std::string report = compare_runs(script.value(), settings, steps, mask);
        if (!report.empty()) {
            ++failed;
            std::printf("DIFFERS %s\n%s", file.string().c_str(), report.c_str());
        }
    }
    if (listing) return 0;
    std::printf("%d compared, %d differ, %d not run\n", compared, failed, skipped);
    return failed == 0 ? 0 : 1;
}
