#include "net/web/web_sent_file.h"

#include <fcntl.h>

namespace qv {

WebSentFile web_sent_file_open(const std::string& path) {
    WebSentFile sent;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return sent;
    auto file = std::make_shared<WebOpenFile>(fd);
    if (::fstat(fd, &sent.st) != 0) return sent;
    if (!S_ISREG(sent.st.st_mode)) {
        sent.error = "send_file() cannot send `" + path + "`: it is not a regular file";
        return sent;
    }
    // Reads of the file need no O_NONBLOCK, and the sending must not see EAGAIN.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    sent.file = std::move(file);
    return sent;
}

}  // namespace qv
