/*
 * Registers the information, production and script-call commands with the dispatcher. Their
 * handlers refer to the shared services and read them when a command runs, not at registration. A
 * script call passes its name and arguments to qv_call and is answered from a callback.
 */
#include "app/shell/desktop_commands.h"

#include <boost/json/serialize.hpp>

#include "app/commands/info_commands.h"
#include "app/commands/production_commands.h"
#include "app/state/start_url.h"
#include "app/worker/qv_call.h"

namespace qv {

namespace {

void register_script_calls(CommandDispatcher& dispatcher, DesktopServices& services) {
    dispatcher.set_handler("qv_call", [&services](const CommandCall& call, const CommandResponder& responder) {
        // A missing or unusable argument is answered with its error before any script work starts.
        auto name = call.args.text("name");
        if (!name) return responder.fail_with(std::move(name.error()));
        auto args = call.args.value("args");
        if (!args) return responder.fail_with(std::move(args.error()));
        qv_call(services.app, services.events, std::string(call.window_label), std::move(*name), std::move(*args),
                [responder](VmReply reply) {
                    if (reply) return responder.succeed(boost::json::serialize(*reply));
                    responder.fail_with(std::move(reply.error()));
                });
    });
}

}  // namespace

void register_desktop_commands(CommandDispatcher& dispatcher, DesktopServices& services) {
    register_info_commands(dispatcher, services.api, *services.events, services.info);
    register_production_commands(dispatcher, services.production,
                                 [&services] { return app_data_name(services.app); });
    register_script_calls(dispatcher, services);
}

}  // namespace qv
