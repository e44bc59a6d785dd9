/*
 * Maps command names to handlers and makes sure a call is answered at most once. The constructor
 * gives every command in the table a handler that fails with a "not built yet" text, and
 * set_handler later replaces it. invoke runs the matching handler and turns its exceptions into
 * failures. Copies of a responder share one flag, so a handler may keep a copy and answer after
 * invoke has returned.
 */
#include "app/commands/dispatcher.h"

#include <atomic>
#include <exception>

#include "app/commands/command_table.h"

namespace qv {

struct CommandResponder::Shared {
    Answer answer;
    std::atomic<bool> done{false};
};

CommandResponder::CommandResponder(Answer answer) : shared_(std::make_shared<Shared>()) {
    shared_->answer = std::move(answer);
}

// The atomic exchange lets exactly one caller through, even when two threads answer together;
// later answers of either sort are dropped.
void CommandResponder::succeed(std::string json) const {
    if (!shared_->done.exchange(true)) shared_->answer(true, std::move(json));
}

void CommandResponder::fail_with(std::string message) const {
    if (!shared_->done.exchange(true)) shared_->answer(false, std::move(message));
}

bool CommandResponder::answered() const { return shared_->done.load(); }

CommandHandler immediate(std::function<Result<std::string>(const CommandCall&)> body) {
    return [body = std::move(body)](const CommandCall& call, const CommandResponder& responder) {
        auto result = body(call);
        if (result)
            responder.succeed(std::move(result.value()));
        else
            responder.fail_with(std::move(result.error()));
    };
}

std::string command_not_built_text(std::string_view command, std::string_view group) {
    return "Command " + std::string(command) + " is not available: the " + std::string(group) +
           " commands are not built yet";
}

CommandDispatcher::CommandDispatcher() {
    // Entries keep views of the names, so the text behind the table must outlive the dispatcher.
    for (const CommandName& command : desktop_commands())
        entries_.push_back({command.name, command.group, immediate([command](const CommandCall&) -> Result<std::string> {
                                return fail(command_not_built_text(command.name, command.group));
                            })});
}

bool CommandDispatcher::set_handler(std::string_view name, CommandHandler handler) {
    for (Entry& entry : entries_)
        if (entry.name == name) {
            entry.handler = std::move(handler);
            return true;
        }
    return false;
}

bool CommandDispatcher::invoke(std::string_view name, const boost::json::value& args, std::string_view window_label,
                               const CommandResponder& responder) const {
    for (const Entry& entry : entries_) {
        if (entry.name != name) continue;
        const CommandArgs decoded(entry.name, args);
        const CommandCall call{entry.name, decoded, window_label};
        // If the handler had already answered before it threw, fail_with does nothing. Work the
        // handler handed to another thread is outside this try.
        try {
            entry.handler(call, responder);
        } catch (const std::bad_alloc&) {
            responder.fail_with("Command " + std::string(name) + " failed: out of memory");
        } catch (const std::exception& e) {
            responder.fail_with("Command " + std::string(name) + " failed: " + e.what());
        }
        // True means the command exists, even if it failed.
        return true;
    }
    return false;
}

}  // namespace qv
