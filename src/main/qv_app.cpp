/*
 * Starts the host, then runs the desktop entry or the console, as the executable's path decides.
 */
#include "app/shell/desktop_start.h"
#include "app/system/freedesktop_export.h"
#include "bundle/associate_command.h"
#include "bundle/desktop_entry.h"
#include "host/modules.h"
#include "host/program_entry.h"
#include "platform/executable_path.h"

int main(int argc, char** argv) {
    qv::start_host();
    // Set before the branch, so it is in place for both modes.
    qv::set_qvr_association_exporter(qv::export_qvr_association);
    if (qv::desktop_mode_chosen(qv::current_executable_path())) return qv::run_desktop_entry(argc, argv, qv::run_desktop_app);
    return qv::console_main(argc, argv);
}
