// System-wide key grabs on the X root window, on a connection and an event
// thread of their own: a grabbed combination reaches the handler when it is
// pressed or released, whichever window has the focus, and whatever the
// state of Caps Lock and Num Lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/key_combination.h"
#include "platform/x11/x11_errors.h"

typedef struct _XDisplay Display;

namespace qv {

class X11GlobalKeys {
public:
    // Called on the event thread with the combination's identity.
    using Handler = std::function<void(std::uint32_t identity, bool pressed)>;

    // None, with `error` set, when the display cannot be opened.
    static std::unique_ptr<X11GlobalKeys> open(Handler handler, std::string& error);
    ~X11GlobalKeys();
    X11GlobalKeys(const X11GlobalKeys&) = delete;
    X11GlobalKeys& operator=(const X11GlobalKeys&) = delete;

    // Any thread. A grab another client holds is refused with a text saying so.
    bool grab(const KeyCombination& combination, std::string& error);
    bool ungrab(const KeyCombination& combination, std::string& error);

private:
    X11GlobalKeys(Display* display, Handler handler, int wake_read, int wake_write);
    void run();
    void wake();
    // The key code and X modifier mask of a combination.
    bool resolve(const KeyCombination& combination, unsigned& keycode, unsigned& modifiers, std::string& error);
    // Grabs or releases the combination with every lock state, under mutex_;
    // the first X error, if any.
    std::optional<X11Error> change_grab(unsigned keycode, unsigned modifiers, bool grab);

    Display* display_;
    Handler handler_;
    int wake_read_, wake_write_;
    std::mutex mutex_;  // over the connection and the table
    std::map<std::pair<unsigned, unsigned>, std::uint32_t> grabs_;  // (key code, modifiers) to identity
    std::map<unsigned, std::uint32_t> held_;  // key codes pressed as a grabbed combination, event thread only
    bool stopping_ = false;                   // under mutex_
    std::thread thread_;
};

}  // namespace qv
