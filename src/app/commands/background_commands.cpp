/*
 * Connects the streaming and process commands to the functions that do the work. Each handler
 * decodes its arguments, calls into the shared production state, and answers with JSON text or the
 * first failure. One Background object holds the event gate and the stream task group that the
 * handlers use, and the same object is handed back so that the shell can end the work at exit.
 */
#include "app/commands/background_commands.h"

#include <chrono>

#include <boost/json.hpp>

#include "app/commands/http_streams.h"
#include "app/commands/managed_processes.h"

namespace qv {

namespace {

// Long enough for a cancelled transfer to notice (the library looks at
// the cancellation about once a second while it waits).
constexpr std::chrono::milliseconds kStreamLetGo{3000};

// Borrows the production state and shares ownership of the gate and the task group, so stream
// contexts that hold copies of those pointers can outlive this object.
class Background final : public BackgroundCommands {
public:
    Background(ProductionState& state, PageEventSink& sink)
        : state_(state), events_(std::make_shared<PageEventGate>(sink)), tasks_(std::make_shared<HttpStreamTasks>()) {}

    void exit_cleanup() override {
        // Processes whose running flag is already off are skipped. The stop result is dropped
        // because no caller is left to answer.
        production_state_release(state_, [](std::shared_ptr<ManagedProcess> process) {
            if (process->running.load()) (void)managed_process_stop(*process, false);
        });
        (void)tasks_->wait_idle(kStreamLetGo);
        // Closed last, and also when the wait above ran out of time: a task that is still going
        // may hold the gate, while the sink behind it need only last until this function returns.
        events_->close();
    }

    HttpStreamContext streams() const { return {&state_, events_, tasks_}; }
    ProductionState& state() const { return state_; }
    const std::shared_ptr<PageEventGate>& events() const { return events_; }

private:
    ProductionState& state_;
    std::shared_ptr<PageEventGate> events_;
    std::shared_ptr<HttpStreamTasks> tasks_;
};

std::string json_text(const boost::json::value& value) { return boost::json::serialize(value); }

// Unwraps a Result or returns its error from the enclosing function or lambda. It expands to two
// statements and declares `var` in the current scope, so it needs a braced block and a name not
// yet used there. Afterwards `var` is still the Result, hence the .value() calls.
#define QV_TRY(var, expr)                                   \
    auto var = (expr);                                      \
    if (!var) return fail(std::move(var).error())

}  // namespace

std::shared_ptr<BackgroundCommands> register_background_commands(CommandDispatcher& dispatcher,
                                                                 ProductionState& state, PageEventSink& sink,
                                                                 AppDataName app_data_name) {
    auto background = std::make_shared<Background>(state, sink);
    // Held by shared pointer so that copies of the handler share one instance instead of copying
    // the callable.
    auto name = std::make_shared<AppDataName>(std::move(app_data_name));
    const Background* b = background.get();
    const auto add = [&](std::string_view command, std::function<Result<std::string>(const CommandCall&)> body) {
        dispatcher.set_handler(command, immediate(std::move(body)));
    };
    // The handlers keep the background alive: a call that comes late still
    // finds its state.
    add("http_stream_start", [background, b, name](const CommandCall& call) -> Result<std::string> {
        QV_TRY(options, decode_http_stream_options(call.args));
        QV_TRY(started, http_stream_start(b->streams(), *name, std::string(call.window_label),
                                          std::move(options.value())));
        return json_text(to_json(started.value()));
    });
    add("http_stream_cancel", [background, b](const CommandCall& call) -> Result<std::string> {
        QV_TRY(id, call.args.text("requestId"));
        QV_TRY(cancelled, http_stream_cancel(b->streams(), std::string(call.window_label), id.value()));
        return std::string(cancelled.value() ? "true" : "false");
    });
    add("process_start", [background, b](const CommandCall& call) -> Result<std::string> {
        QV_TRY(options, decode_process_start_options(call.args));
        QV_TRY(snapshot, process_start(b->state(), b->events(), std::string(call.window_label), options.value()));
        return json_text(snapshot.value());
    });
    // The order of the array is fixed as process id, task id, identity, and the status and stop
    // handlers index it as 0, 1, 2. The first missing or non-text argument decides the error.
    const auto identity_args = [](const CommandCall& call)
        -> Result<std::array<std::string, 3>> {
        QV_TRY(process_id, call.args.text("processId"));
        QV_TRY(task_id, call.args.text("taskId"));
        QV_TRY(identity, call.args.text("identity"));
        return std::array<std::string, 3>{process_id.value(), task_id.value(), identity.value()};
    };
    add("process_status", [background, b, identity_args](const CommandCall& call) -> Result<std::string> {
        QV_TRY(ids, identity_args(call));
        QV_TRY(snapshot, process_status(b->state(), ids.value()[0], ids.value()[1], ids.value()[2]));
        return json_text(snapshot.value());
    });
    add("process_stop", [background, b, identity_args](const CommandCall& call) -> Result<std::string> {
        QV_TRY(ids, identity_args(call));
        QV_TRY(snapshot, process_stop(b->state(), *b->events(), std::string(call.window_label), ids.value()[0],
                                      ids.value()[1], ids.value()[2]));
        return json_text(snapshot.value());
    });
    add("process_stop_task", [background, b](const CommandCall& call) -> Result<std::string> {
        QV_TRY(task_id, call.args.text("taskId"));
        QV_TRY(snapshots, process_stop_task(b->state(), *b->events(), std::string(call.window_label), task_id.value()));
        return json_text(snapshots.value());
    });
    // The caller and the handlers share ownership, so dropping the returned handle alone neither
    // destroys the object nor runs the cleanup.
    return background;
}

}  // namespace qv

#undef QV_TRY
