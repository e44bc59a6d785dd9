// The file a script names with `send_file`, opened on the thread that ran
// the script (opening may wait on a slow disk, so never on a network
// thread) and without blocking, so that a FIFO never waits for a writer.
// Only a regular file is sent.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "net/web/web_exchange.h"

namespace qv {

struct WebSentFile {
    std::shared_ptr<WebOpenFile> file;  // none: there is no such file (404), or `error`
    struct stat st {};
    std::string error;  // why it cannot be sent (not a regular file): the request fails with it
};

WebSentFile web_sent_file_open(const std::string& path);

}  // namespace qv
