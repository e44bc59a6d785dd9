// Background tasks and timers as the registry sees them: the five globals
// and the methods of Task and Timer values.
#include "runtime/background_entries.h"
#include "runtime/runtime_stats_figures.h"
#include "vm/registry.h"

namespace qv {

void register_tasks(Registry& r) {
    r.add_global("task", builtin_task);
    r.add_global("task_all", builtin_task_all);
    r.add_global("task_race", builtin_task_race);
    r.add_global("set_timeout", builtin_set_timeout);
    r.add_global("set_interval", builtin_set_interval);
    KindEntry& task = r.add_kind(ValueKind::Task, "task");
    for (std::string_view name : {"await", "done", "result", "on_done"})
        task.methods.push_back(MethodEntry{name, task_method_call});
    r.add_kind(ValueKind::Timer, "timer").methods.push_back(MethodEntry{"cancel", timer_method_call});
    provide_runtime_stats();
}

}  // namespace qv
