// The native end of `window.qv`: a relay in an isolated script world of the
// top frame, whose message handler lives in that world alone (frames of
// other origins find neither), hands each call with the sending frame's
// address to the command callback (on the invocation worker, or at once
// for a command the table marks immediate) and settles the page's promise
// on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/dispatcher.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace qv {

class MainThreadExecutor;
class InvocationWorker;

// Runs on the invocation worker, or on the main thread for an immediate
// command (it then must not wait); it answers through the responder, now
// or later, exactly once.
using CommandCallback =
    std::function<void(std::string_view name, const boost::json::value& args, std::string_view window_label,
                       std::string_view frame_url, const CommandResponder& responder)>;

inline constexpr const char* kBridgeWorld = "qv-bridge";

// The relay script run in the isolated world.
std::string_view bridge_relay_script();

struct PageBridgeSetup {
    std::string window_label;
    std::vector<std::string> startup_scripts;  // run in the page's own world, top frame only
    CommandCallback commands;
};

// Adds the scripts and the handler to `content`; the executor and worker
// must outlive it.
void install_page_bridge(WebKitUserContentManager* content, PageBridgeSetup setup, MainThreadExecutor& executor,
                         InvocationWorker& worker);

}  // namespace qv
