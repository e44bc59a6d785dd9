// The body of the "qv-app-vm" thread: it runs the application's main script
// once, answers how that went, and then serves the page's calls of the
// script's global functions one at a time, delivering the script's timers
// and finished tasks between them.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "app/state/vm_call.h"
#include "vm/vm.h"

namespace qv {

struct AppVmStart {
    std::string source_text;   // the main script's whole text
    std::string display_path;  // its path with "/" separators: the source name of reports
    std::string root;          // the script's folder: the machine's root
    std::shared_ptr<VmCallChannel> calls;
    // Exactly one answer; a worker that ends without one breaks the promise.
    std::promise<VmInitResult> started;
};

// Runs until the call queue is closed and empty. The machine takes no
// network events and its output is dropped.
void app_vm_worker(AppVmStart start);

// Serves one call on `vm`: the trimmed name's global function called with
// the arguments (an array gives one per element, any other value one), its
// result as JSON; the error report text when it fails.
VmReply serve_vm_call(Vm& vm, const std::string& name, const boost::json::value& args);

}  // namespace qv
