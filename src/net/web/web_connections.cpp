/*
 * Tracks live connections by id in a table of weak pointers, so registering one does not keep it
 * alive. Ending the service sets closed_ and takes strong references under the mutex, but
 * connections and the `ended` callback are called only after it is released, because they may call
 * back into this table.
 */
#include "net/web/web_connection.h"

namespace qv {

std::optional<std::uint64_t> WebConnections::add(std::weak_ptr<WebConnection> connection) {
    std::lock_guard lock(mutex_);
    if (closed_ || live_.size() >= limit_) return std::nullopt;
    const std::uint64_t id = next_++;
    live_.emplace(id, std::move(connection));
    return id;
}

bool WebConnections::replace(std::uint64_t id, std::weak_ptr<WebConnection> connection) {
    std::lock_guard lock(mutex_);
    if (auto found = live_.find(id); found != live_.end()) found->second = std::move(connection);
    return !closed_;
}

void WebConnections::remove(std::uint64_t id) {
    std::function<void()> ended;
    {
        std::lock_guard lock(mutex_);
        if (live_.erase(id) == 0 || !live_.empty()) return;
        ended = std::move(ended_);
        ended_ = nullptr;
    }
    if (ended) ended();
}

// The caller must hold mutex_. Connections already being destroyed fail to lock and are left out,
// though their entries stay in live_ until remove().
std::vector<std::shared_ptr<WebConnection>> WebConnections::refuse_and_take() {
    closed_ = true;
    std::vector<std::shared_ptr<WebConnection>> open;
    for (auto& [id, weak] : live_)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    return open;
}

void WebConnections::finish_all(std::function<void()> ended) {
    std::vector<std::shared_ptr<WebConnection>> open;
    bool none_left = false;
    {
        std::lock_guard lock(mutex_);
        open = refuse_and_take();
        none_left = live_.empty();
        if (!none_left) ended_ = std::move(ended);
    }
    if (none_left) return ended();
    for (const auto& c : open) c->finish();
}

void WebConnections::close_all() {
    // Declared outside the locked block: dropping a last reference can run a connection's
    // destructor, which calls remove() and takes the same mutex.
    std::vector<std::shared_ptr<WebConnection>> open;
    std::function<void()> dropped;
    {
        std::lock_guard lock(mutex_);
        open = refuse_and_take();
        dropped = std::move(ended_);
        ended_ = nullptr;
    }
    for (const auto& c : open) c->close();
}

std::size_t WebConnections::count() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

}  // namespace qv
