// The development console of a desktop application. Where another platform
// attaches, allocates and hides console windows, a process here shares the
// terminal its parent gave it: the calls keep whatever is attached, and only
// a standard stream that is closed is given the controlling terminal.
#pragma once

namespace qv {

enum class StdHandle { Input, Output, Error };

// Opens `device` (read or write) and installs it as that standard stream;
// false, and the stream unchanged, when the device cannot be opened.
bool console_redirect_std_handle(StdHandle handle, const char* device, bool write);

// show: each standard stream that is closed gets the controlling terminal
// ("/dev/tty") when the process has one; open streams (a terminal, a pipe, a
// file) stay as they are. hide: nothing, since the terminal is the parent's.
void set_dev_console(bool show);

}  // namespace qv
