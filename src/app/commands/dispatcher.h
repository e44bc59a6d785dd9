// The one handler every permitted page call reaches: it finds the command by
// its exact name, decodes its arguments and answers the page exactly once,
// with JSON on success or the failure's text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/command_args.h"

namespace qv {

// Answers the page's call: `ok` with the result as JSON text, or not ok
// with the message that rejects the page's promise.
class CommandResponder {
public:
    using Answer = std::function<void(bool ok, std::string text)>;
    explicit CommandResponder(Answer answer);
    void succeed(std::string json) const;
    void fail_with(std::string message) const;
    bool answered() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;  // copies answer once between them
};

struct CommandCall {
    std::string_view name;
    const CommandArgs& args;
    std::string_view window_label;
};

// A command's body: it answers through the responder, now or later (a
// command that waits for another thread keeps the responder and returns).
using CommandHandler = std::function<void(const CommandCall&, const CommandResponder&)>;

// A handler from a body that answers at once: the JSON text or a message.
CommandHandler immediate(std::function<Result<std::string>(const CommandCall&)> body);

class CommandDispatcher {
public:
    CommandDispatcher();
    // Puts the command's body in place of its "not built yet" answer;
    // false for a name that is not a desktop command.
    bool set_handler(std::string_view name, CommandHandler handler);
    // False, without answering, for a name that is not a desktop command.
    bool invoke(std::string_view name, const boost::json::value& args, std::string_view window_label,
                const CommandResponder& responder) const;

private:
    struct Entry {
        std::string_view name;
        std::string_view group;
        CommandHandler handler;
    };
    // Filled while the shell is put together, only read once calls come.
    std::vector<Entry> entries_;
};

// The answer of a command whose group is not in this build yet.
std::string command_not_built_text(std::string_view command, std::string_view group);

}  // namespace qv
