// The command lines of a window test program: standard input read by the
// GTK main loop as it comes, never waiting for more; each whole line goes
// to the handler, and the end of the input quits the loop.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "app/shell/gtk_loop.h"

namespace qv::test {

class StdinLines {
public:
    explicit StdinLines(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {
        channel_ = g_io_channel_unix_new(0);
        g_io_add_watch(channel_, GIOCondition(G_IO_IN | G_IO_HUP), &StdinLines::readable, this);
    }
    ~StdinLines() { g_io_channel_unref(channel_); }
    StdinLines(const StdinLines&) = delete;
    StdinLines& operator=(const StdinLines&) = delete;

private:
    static gboolean readable(GIOChannel*, GIOCondition, gpointer data) {
        auto& self = *static_cast<StdinLines*>(data);
        char buffer[4096];
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) {
            quit_main_loop();
            return G_SOURCE_REMOVE;
        }
        self.pending_.append(buffer, static_cast<std::size_t>(got));
        for (auto end = self.pending_.find('\n'); end != std::string::npos; end = self.pending_.find('\n')) {
            const std::string line = self.pending_.substr(0, end);
            self.pending_.erase(0, end + 1);
            self.on_line_(line);
        }
        return G_SOURCE_CONTINUE;
    }

    std::function<void(const std::string&)> on_line_;
    GIOChannel* channel_ = nullptr;
    std::string pending_;  // bytes of an unfinished line
};

}  // namespace qv::test
