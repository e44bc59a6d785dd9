// A new project's starting files: an empty main script and the template
// configuration, each created only when absent.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/app_json.h"
#include "platform/unique_fd.h"

namespace qv {

namespace {

// Both parsed and written out byte for byte, so an edit here must stay acceptable to
// parse_app_json. The "main" value also names the script that is created beside the configuration.
constexpr std::string_view kTemplate = R"({
  "app": {
    "id": "dev.qv.qv_app",
    "name": "QV-APP",
    "title": "QV-APP",
    "version": "1.0.0",
    "description": "QV desktop application",
    "copyright": "Copyright (c) QV developers",
    "mode": "static",
    "entry": "index.html",
    "storage": "app",
    "main": "main.qv"
  },
  "window": {
    "width": 800,
    "height": 500,
    "resizable": true,
    "fullscreen": false,
    "hide_titlebar": false,
    "transparent": false,
    "always_on_top": false
  },
  "dev": {
    "watch": true,
    "delay": 500,
    "devtools": true,
    "console": true
  },
  "resources": [
    "app.json",
    "index.html",
    "assets/**"
  ],
  "exclude": []
})";

// Creates `path` as a new file; EEXIST when something of that name is there.
UniqueFd create_new(const std::filesystem::path& path, int& error) {
    // O_EXCL makes the test for an existing name and the creation one step, so a file that is
    // already there is never truncated. A symbolic link counts as existing even when its target is
    // missing.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    error = fd ? 0 : errno;
    return fd;
}

// Loops because one write may take only part of the bytes: if 300 of 700 are accepted, the next
// call offers the remaining 400.
bool write_all(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in for it; retrying instead could loop
            // forever.
            error = n < 0 ? errno : EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string_view app_json_template_text() { return kTemplate; }

Result<AppJson, DesktopError> write_default_app_json(const std::filesystem::path& folder) {
    // Parsing comes before any file is created, since the script's name is taken from the parsed
    // record.
    auto parsed = parse_app_json(kTemplate);
    if (!parsed) return parsed;
    const std::filesystem::path main_script = folder / parsed->app.main.path;
    int error = 0;
    if (!create_new(main_script, error)) {
        if (error != EEXIST) return fail(DesktopError::io(error));
        // stat follows links, so a link to a regular file is accepted as the main script, while a
        // folder or a dangling link is refused.
        struct stat info {};
        if (::stat(main_script.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return fail(DesktopError::config("app.main is not a file: " + main_script.string()));
    }
    const std::filesystem::path config_path = folder / "app.json";
    UniqueFd config = create_new(config_path, error);
    if (!config) {
        // An existing app.json wins: its own contents are read and returned, not the template's.
        if (error == EEXIST) return read_app_json_file(config_path);
        return fail(DesktopError::io(error));
    }
    if (!write_all(config.get(), kTemplate, error)) return fail(DesktopError::io(error));
    return parsed;
}

}  // namespace qv
