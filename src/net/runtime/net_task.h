// Starts one task of a connection on the I/O runtime: a `Task` made from the
// arguments and a completion that counts its end, whose start() sets it going.
#pragma once

#include <memory>
#include <tuple>
#include <utility>
#include <variant>

#include "lang/result.h"
#include "runtime/io_runtime.h"

namespace qv {

// The runtime's error text when it cannot take the task.
template <class Task, class... Args>
Result<void> net_spawn_task(Args&&... args) {
    auto parts = std::make_shared<std::tuple<std::decay_t<Args>...>>(std::forward<Args>(args)...);
    return io_spawn<std::monostate>(
        [parts](IoContext&, const std::shared_ptr<IoCancellation>&, IoDone<std::monostate> done) {
            std::apply([&](auto&... a) { std::make_shared<Task>(std::move(a)..., std::move(done))->start(); }, *parts);
        });
}

}  // namespace qv
