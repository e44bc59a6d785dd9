// The tray's icon: read from the application's icon, an absolute file or a
// resource, decoded, and written as a PNG under a fresh name in a folder of
// the process's own (the tray host reads icons by name from a folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "app/state/app_state.h"
#include "app/state/temp_dir_guard.h"
#include "bundle/icon_image.h"
#include "lang/result.h"

namespace qv {

// `load_tray_icon`: blank text, the application's icon; an absolute path,
// that file; else a resource path of the application (its source first,
// then the file under its root folder).
Result<RgbaImage> load_tray_icon(AppState& app, std::string_view text);

// The PNG bytes of an image.
Result<std::string> encode_png(const RgbaImage& image);

struct TrayIconFile {
    std::filesystem::path folder;
    std::string name;  // the file's name without ".png", as icon themes name icons
};

// The folder (mode 0700, made on first use, removed with the last copy of
// its guard) and the names in it; any thread.
class TrayIconFolder {
public:
    Result<TrayIconFile> write(const RgbaImage& image);
    static void remove(const TrayIconFile& file);

private:
    std::mutex mutex_;
    TempDirGuard folder_;     // under mutex_
    std::uint64_t next_ = 1;  // under mutex_
};

}  // namespace qv
