#include "libs/process/process_settings.h"

#include <csignal>
#include <thread>

#include "platform/thread_name.h"

namespace qv {
namespace {

// Waits for an abandoned child on a thread of its own, so that it is reaped
// whenever it ends.
void reap_later(int pidfd) noexcept {
    try {
        std::thread([pidfd]() noexcept {
            set_current_thread_name("qv-process-reap");
            ChildExit ignored;
            child_wait(pidfd, ignored);
            close_descriptor(pidfd);
        }).detach();
    } catch (...) {
        // No thread: the child stays a zombie until we end.
        close_descriptor(pidfd);
    }
}

}  // namespace

ChildState::~ChildState() {
    close_descriptor(stdin_fd);
    if (exit) {
        close_descriptor(pidfd);
        return;
    }
    bool ended = false;
    ChildExit status;
    if (child_try_wait(pidfd, ended, status) == 0 && ended) {
        close_descriptor(pidfd);
        return;
    }
    reap_later(pidfd);
}

Ref<ServicePayload> ProcessPayload::clone() const { return make_ref<ProcessPayload>(settings); }

// Two process values are equal when they are copies of one value: every
// builder call copies the settings and shares the child and the pipes.
bool ProcessPayload::equals(const ServicePayload& other) const {
    const auto* o = dynamic_cast<const ProcessPayload*>(&other);
    return o && settings.child == o->settings.child && settings.pipes == o->settings.pipes;
}

Value process_value(ProcessSettings settings) {
    return Value::service(ValueKind::Process, make_ref<ProcessPayload>(std::move(settings)));
}

const ProcessSettings& process_settings_of(const Value& process) {
    return static_cast<const ProcessPayload*>(process.as_service())->settings;
}

std::int64_t process_exit_code(const ChildExit& exit, bool killed_by_us) noexcept {
    if (!exit.signalled) return static_cast<std::int32_t>(exit.code);
    if (killed_by_us && exit.code == SIGKILL) return 1;
    return 128 + exit.code;
}

}  // namespace qv
