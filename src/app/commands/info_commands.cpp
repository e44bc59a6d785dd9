/*
 * Builds the handlers behind the application commands and turns their results into JSON text for
 * the page. The context is completed once, moved into one constant shared object and captured by
 * the handlers that need it, so it lives as long as they do. Plain queries go through a wrapper
 * that asks for the desktop capability before running the body; commands with arguments decode
 * them in order and stop at the first error. Quitting talks to its responder directly, because its
 * fallback ends the program without an answer.
 */
#include "app/commands/info_commands.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "app/commands/command_support.h"
#include "app/commands/dispatcher.h"
#include "app/commands/opener_commands.h"
#include "app/commands/watch_commands.h"
#include "app/system/user_folders.h"
#include "bundle/qvr_names.h"
#include "platform/executable_path.h"

namespace qv {

namespace {

// Handlers answer with JSON text, so a bare string has to be quoted and escaped first: a"b goes
// out as "a\"b".
std::string json_text(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

// A body that needs nothing but the desktop capability.
CommandHandler permitted(std::function<Result<std::string>()> body) {
    // The check sits inside the handler, so it runs at each call and not once at registration; the
    // body is not run when it fails.
    return immediate([body = std::move(body)](const CommandCall&) -> Result<std::string> {
        if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
        return body();
    });
}

// Stops at the first item that is not a string, so a caller gets the whole list or an error: ["a",
// 1] fails on the number, while [] gives an empty vector.
Result<std::vector<std::string>> text_list(const CommandArgs& args, std::string_view key) {
    auto member = args.member(key);
    if (!member) return fail(std::move(member).error());
    const boost::json::value& value = *member.value();
    if (!value.is_array())
        return fail(args.invalid(key, "invalid type: " + json_kind_text(value) + ", expected a sequence"));
    std::vector<std::string> texts;
    for (const boost::json::value& item : value.get_array()) {
        if (!item.is_string())
            return fail(args.invalid(key, "invalid type: " + json_kind_text(item) + ", expected a string"));
        texts.emplace_back(item.get_string());
    }
    return texts;
}

}  // namespace

// Gives the bare path; the handler of the same name adds the JSON quoting.
Result<std::string> app_documents_dir() {
    auto folder = user_documents_folder();
    if (!folder)
        return fail("Read user Documents directory failed: neither a Documents folder nor a home folder is set");
    return absolute_path_text(*folder);
}

void register_info_commands(CommandDispatcher& dispatcher, ApiState& state, PageEventSink& sink,
                            InfoContext context) {
    // Must come before the move below, which makes the context constant; calling an empty
    // std::function would throw.
    if (!context.engine_path) context.engine_path = current_executable_path;
    auto shared = std::make_shared<const InfoContext>(std::move(context));
    dispatcher.set_handler("app_version", permitted([shared]() -> Result<std::string> {
                               auto version = shared->app_version();
                               if (!version) return fail(std::move(version).error());
                               return json_text(version.value());
                           }));
    dispatcher.set_handler("app_engine_version",
                           permitted([] { return Result<std::string>(json_text(kQvEngineVersion)); }));
    dispatcher.set_handler("app_platform", permitted([] { return Result<std::string>(json_text(kPlatformName)); }));
    // The arguments are fetched anew at each call; with none the answer is [].
    dispatcher.set_handler("app_args", permitted([shared]() -> Result<std::string> {
                               auto args = shared->app_args();
                               if (!args) return fail(std::move(args).error());
                               boost::json::array list;
                               for (const std::string& arg : args.value()) list.emplace_back(arg);
                               return boost::json::serialize(list);
                           }));
    dispatcher.set_handler("app_documents_dir", permitted([]() -> Result<std::string> {
                               auto folder = app_documents_dir();
                               if (!folder) return fail(std::move(folder).error());
                               return json_text(folder.value());
                           }));
    dispatcher.set_handler("app_quit", [shared](const CommandCall&, const CommandResponder& responder) {
        if (auto ok = require_desktop_permission(); !ok) return responder.fail_with(std::move(ok).error());
        // The answer is given only once the event loop has accepted the request. A command without
        // a result answers with the JSON text null.
        if (shared->request_quit()) return responder.succeed("null");
        shared->quit_at_once();  // does not return; the page gets no answer
    });
    dispatcher.set_handler("app_info", immediate([](const CommandCall& call) -> Result<std::string> {
                               auto path = call.args.text("path");
                               if (!path) return fail(std::move(path).error());
                               return app_info(path.value());
                           }));
    dispatcher.set_handler("app_run", immediate([shared](const CommandCall& call) -> Result<std::string> {
                               auto path = call.args.text("path");
                               if (!path) return fail(std::move(path).error());
                               // Read after the path, so a call with both arguments wrong reports
                               // the path.
                               auto args = text_list(call.args, "args");
                               if (!args) return fail(std::move(args).error());
                               return app_run(*shared, path.value(), args.value());
                           }));
    register_opener_commands(dispatcher);
    register_watch_commands(dispatcher, state, sink);
}

}  // namespace qv
