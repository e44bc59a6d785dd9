/*
 * Runs one script machine on its own thread. The main script is compiled and run first and its
 * outcome is answered through the start promise; only after success does the loop begin that
 * alternates between timers, finished tasks and queued calls. When the queue is finished the
 * machine is destroyed, the queue closed and emptied, and the leftover cycles collected, in that
 * order.
 */
#include "app/worker/app_vm_worker.h"

#include <chrono>
#include <exception>
#include <utility>

#include "app/worker/bridge_json.h"
#include "bundle/desktop_error.h"
#include "lang/compiler.h"
#include "lang/cycle_collector.h"
#include "lang/errors.h"
#include "lang/parser.h"
#include "lang/source_text.h"
#include "lang/white_space.h"
#include "runtime/event_loop.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Compares against the time left on the clock before adding, since now + wait would overflow for a
// huge wait; such a wait becomes the clock's last point.
Clock::time_point deadline_after(std::chrono::nanoseconds wait) {
    const Clock::time_point now = Clock::now();
    if (wait > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(wait);
}

// The compiled main script, or the failure's display text.
Result<Ref<Chunk>, std::string> compile_main(const AppVmStart& start) {
    auto source = source_from_text(start.display_path, start.source_text);
    if (!source) return fail(DesktopError::compile(std::move(source).error()).display_text());
    if (source->kind == SourceKind::Template)
        return fail(DesktopError::compile("`" + start.display_path +
                                          "` is not a regular QV script and cannot be run as app.main")
                        .display_text());
    Parser parser = Parser::new_str(start.display_path, source->body);
    auto program = parser.parse_program();
    if (!program) return fail(DesktopError::compile(format_syntax_error(program.error())).display_text());
    auto chunk = compile_program(Compiler::for_path_str(start.display_path, start.root), std::move(program.value()));
    if (!chunk) return fail(DesktopError::compile(format_compile_error(chunk.error())).display_text());
    return std::move(chunk).value();
}

// The machine after the top level ran, or the failure's display text.
Result<void, std::string> run_main_script(Vm& vm, const AppVmStart& start) {
    auto chunk = compile_main(start);
    if (!chunk) return fail(std::move(chunk).error());
    // Set before the extensions load and the top level runs, so that output from either is
    // covered.
    vm.output_discarded = true;
    if (auto loaded = vm.load_extensions(); !loaded)
        return fail(DesktopError::runtime(std::move(loaded).error()).display_text());
    auto ran = vm.run_main(**chunk);
    vm.flush_output();
    vm.take_exit_value();
    if (!ran) return fail(DesktopError::runtime(format_vm_error(ran.error())).display_text());
    return {};
}

void deliver_events(Vm& vm) {
    drain_timer_events(vm);
    drain_task_completions(vm);
}

void serve(Vm& vm, VmCallChannel& calls) {
    for (;;) {
        deliver_events(vm);
        // Without a wait time the worker blocks until a call arrives or the queue ends; with one
        // it wakes at the deadline to deliver events.
        const auto wait = event_loop_wait_time(vm);
        std::optional<VmCall> call = wait ? calls.recv_until(deadline_after(*wait)) : calls.recv();
        if (!call) {
            // A passed deadline also gives an empty result, so only finished() ends the loop.
            if (calls.finished()) return;
            continue;
        }
        try {
            call->reply.send(serve_vm_call(vm, call->name, call->args));
        } catch (...) {
            // The call is dropped (its caller hears that no result came);
            // the worker goes on with the next.
        }
        // Destroys the call before events run, so a caller whose call threw need not wait for
        // timer code to hear of it.
        call.reset();
        deliver_events(vm);
    }
}

}  // namespace

VmReply serve_vm_call(Vm& vm, const std::string& name, const boost::json::value& args) {
    const std::string_view trimmed = trim_white_space(name);
    if (trimmed.empty()) return fail(std::string("qv.call() function name cannot be empty"));
    std::vector<Value> values;
    // [1, "a"] passes two arguments, [[1, 2]] passes one array, [] passes none, and a bare null
    // passes one Null.
    if (args.is_array()) {
        values.reserve(args.get_array().size());
        for (const boost::json::value& item : args.get_array()) values.push_back(bridge_json_to_value(item));
    } else {
        values.push_back(bridge_json_to_value(args));
    }
    CallResult result = vm.call_function_by_name(trimmed, std::move(values));
    // Done before the result is checked, so a failed call leaves no pending output or exit value
    // to the next one.
    vm.flush_output();
    vm.take_exit_value();
    if (!result) return fail(format_vm_error(result.error()));
    return value_to_json_reply(result.value());
}

void app_vm_worker(AppVmStart start) {
    std::shared_ptr<VmCallChannel> calls = std::move(start.calls);
    {
        Vm vm = Vm::with_root_str(start.root);
        Result<void, std::string> ran = fail(std::string());
        try {
            ran = run_main_script(vm, start);
        } catch (const std::exception& escaped) {
            ran = fail(DesktopError::runtime(escaped.what()).display_text());
        }
        // Read here because ran is moved into the promise below.
        const bool serving = ran.ok();
        try {
            start.started.set_value(std::move(ran));
        } catch (const std::future_error&) {
            // Nobody waits for the answer any more.
        }
        if (serving) serve(vm, *calls);
    }
    // The queue refuses later calls; calls still in it are dropped, which
    // tells their callers that no result came.
    calls->close();
    while (calls->try_recv()) {
    }
    // The cycles the script left behind go with its machine, on its thread.
    collect_cycles();
}

}  // namespace qv
