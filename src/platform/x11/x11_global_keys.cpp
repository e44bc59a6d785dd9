/*
 * Asks the X server for key combinations and reports their presses and releases to a handler.
 * Calling threads send the grab requests and fill a table from key code and modifiers to identity;
 * the event thread reads the X events, looks them up there and calls the handler. Both sides share
 * one connection under one mutex, and a pipe ends the event thread's poll for what the X socket
 * does not show. Shutdown sets a flag, wakes and joins that thread, and only then closes the
 * connection.
 */
#include "platform/x11/x11_global_keys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "platform/x11/x11_errors.h"

namespace qv {

namespace {

// The lock modifiers a grab must not depend on: Caps Lock and Num Lock.
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kUsedModifiers = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// The result stays within kUsedModifiers, which is what lets run() compare masked event states
// with the table's keys; a modifier added here must be added there too.
unsigned x_modifiers(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & kModifierControl) mask |= ControlMask;
    if (modifiers & kModifierShift) mask |= ShiftMask;
    if (modifiers & kModifierAlt) mask |= Mod1Mask;
    if (modifiers & kModifierSuper) mask |= Mod4Mask;
    return mask;
}

}  // namespace

std::unique_ptr<X11GlobalKeys> X11GlobalKeys::open(Handler handler, std::string& error) {
    int pipe_ends[2];
    // Non-blocking at both ends: the drain loop in run() ends when the pipe is empty, and wake(),
    // called under mutex_, never waits on a full one.
    if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "cannot create the wake-up pipe of the key grabs";
        return nullptr;
    }
    Display* display = x11_open_display();
    if (!display) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        error = "cannot open the X display";
        return nullptr;
    }
    return std::unique_ptr<X11GlobalKeys>(new X11GlobalKeys(display, std::move(handler), pipe_ends[0], pipe_ends[1]));
}

X11GlobalKeys::X11GlobalKeys(Display* display, Handler handler, int wake_read, int wake_write)
    : display_(display), handler_(std::move(handler)), wake_read_(wake_read), wake_write_(wake_write) {
    // Started in the body, when the members run() reads, stopping_ among them, are initialised.
    thread_ = std::thread([this] { run(); });
}

X11GlobalKeys::~X11GlobalKeys() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    x11_close_display(display_);  // the server drops the connection's grabs
    ::close(wake_read_);
    ::close(wake_write_);
}

void X11GlobalKeys::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_write_, &byte, 1);  // a full pipe wakes as well
}

bool X11GlobalKeys::resolve(const KeyCombination& combination, unsigned& keycode, unsigned& modifiers,
                            std::string& error) {
    const std::string name(combination.keysym_name());
    const KeySym keysym = XStringToKeysym(name.c_str());
    if (keysym == NoSymbol) {
        error = "the X server knows no key named `" + name + "`";
        return false;
    }
    keycode = XKeysymToKeycode(display_, keysym);
    // XGrabKey takes key code 0 as AnyKey, so passing it on would ask for the whole keyboard.
    if (keycode == 0) {
        error = "no key of this keyboard produces `" + name + "`";
        return false;
    }
    modifiers = x_modifiers(combination.modifiers);
    return true;
}

// Sends one request per lock state: Control+Shift (mask 5) goes out as 5, 7, 21 and 23.
std::optional<X11Error> X11GlobalKeys::change_grab(unsigned keycode, unsigned modifiers, bool grab) {
    const Window root = DefaultRootWindow(display_);
    // Drops an error left from earlier requests, which would otherwise be taken for this change's.
    x11_take_error(display_);
    for (const unsigned variant : kLockVariants)
        if (grab)
            XGrabKey(display_, static_cast<int>(keycode), modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
        else
            XUngrabKey(display_, static_cast<int>(keycode), modifiers | variant, root);
    // Requests are only buffered until this round trip, which brings their errors in before they
    // are asked for below; False keeps queued events.
    XSync(display_, False);
    wake();
    return x11_take_error(display_);
}

// Holds mutex_ from the request to the table entry, so the event thread cannot read a press of the
// new grab before its identity is there.
bool X11GlobalKeys::grab(const KeyCombination& combination, std::string& error) {
    std::lock_guard lock(mutex_);
    unsigned keycode = 0, modifiers = 0;
    if (!resolve(combination, keycode, modifiers, error)) return false;
    if (auto failed = change_grab(keycode, modifiers, true)) {
        change_grab(keycode, modifiers, false);  // the variants that were granted
        error = failed->access ? "the key combination is already taken by another program" : failed->text;
        return false;
    }
    grabs_[{keycode, modifiers}] = combination.identity();
    return true;
}

bool X11GlobalKeys::ungrab(const KeyCombination& combination, std::string& error) {
    std::lock_guard lock(mutex_);
    unsigned keycode = 0, modifiers = 0;
    if (!resolve(combination, keycode, modifiers, error)) return false;
    if (auto failed = change_grab(keycode, modifiers, false)) {
        error = failed->text;
        return false;
    }
    grabs_.erase({keycode, modifiers});
    return true;
}

void X11GlobalKeys::run() {
    const int connection = ConnectionNumber(display_);
    std::vector<std::pair<std::uint32_t, bool>> events;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Events another thread's round trip read in wait in Xlib's queue,
            // where poll cannot see them: that thread wakes this one.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == KeyPress) {
                    // The mask drops lock and mouse button bits: Control+Shift with Caps Lock on
                    // arrives as 7 and is looked up as 5.
                    const auto found = grabs_.find({event.xkey.keycode, event.xkey.state & kUsedModifiers});
                    if (found == grabs_.end()) continue;
                    // Kept apart from grabs_, so a key still down when its combination is
                    // ungrabbed reports its release.
                    held_[event.xkey.keycode] = found->second;
                    events.emplace_back(found->second, true);
                } else if (event.type == KeyRelease) {
                    // The modifiers may have been let go first: the key's own press tells.
                    const auto found = held_.find(event.xkey.keycode);
                    if (found == held_.end()) continue;
                    events.emplace_back(found->second, false);
                    held_.erase(found);
                }
            }
        }
        // Called without mutex_, so the handler may itself call grab or ungrab.
        for (const auto& [identity, pressed] : events) handler_(identity, pressed);
        events.clear();
        pollfd waits[2] = {{connection, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        ::poll(waits, 2, -1);
        char drain[64];
        // Draining comes before the next look at stopping_ and the queue, so a wake-up arriving in
        // between is not lost.
        while (::read(wake_read_, drain, sizeof drain) > 0) {
        }
    }
}

}  // namespace qv
