/*
 * Keeps one process-wide hook record, replaced whole and read by reference.
 */
#include "vm/host_hooks.h"

namespace qv {
namespace {

HostHooks g_hooks;

}  // namespace

void set_host_hooks(const HostHooks& hooks) { g_hooks = hooks; }

const HostHooks& host_hooks() noexcept { return g_hooks; }

}  // namespace qv
