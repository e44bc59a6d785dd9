/*
 * Turns the text given for a tray icon into pixels and the pixels into a PNG that can be named to
 * the indicator. load_tray_icon picks the source and decodes it; TrayIconFolder::write encodes the
 * image and stores it under a new number. The caller then owns the file and gives it back to
 * TrayIconFolder::remove. Both app state and the folder's mutex are held only for copying or
 * naming, not while image files are read or written.
 */
#include "app/commands/tray_icon.h"

#include <fcntl.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <cerrno>

#include "app/commands/file_reading.h"
#include "app/state/app_icon.h"
#include "bundle/app_json_rules.h"
#include "lang/white_space.h"
#include "platform/os_error.h"

namespace qv {

namespace {

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    // read_whole_file leaves the descriptor open, so it is closed here whether or not the read
    // succeeded.
    auto bytes = read_whole_file(fd);
    ::close(fd);
    return bytes;
}

// Takes the read's result as it is, so that a failed read is reported with its own context and a
// failed decoding with the general one.
Result<RgbaImage> decoded(Result<std::string> bytes, std::string_view read_context) {
    if (!bytes) return fail(std::string(read_context) + " failed: " + bytes.error());
    auto image = decode_image(bytes.value());
    if (!image) return fail("Read tray icon failed: " + image.error());
    return image;
}

std::string resource_path(std::string_view text) {
    std::string path(trim_white_space(text));
    // Leading slashes go, so the rest is relative; text of slashes alone becomes empty. For
    // example, " /img\tray.png " ends as "img/tray.png".
    path.erase(0, path.find_first_not_of('/'));
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

}  // namespace

Result<RgbaImage> load_tray_icon(AppState& app, std::string_view text) {
    if (trim_white_space(text).empty()) {
        AppJson config;
        AppSource source;
        {
            // Copies what is needed and releases the lock at the end of the block, before any icon
            // is read.
            auto runtime = lock_app_state(app);
            if (!runtime) return fail(runtime.error().display_text());
            config = (*runtime)->config;
            source = (*runtime)->source;
        }
        auto icon = resolve_app_icon(
            config, [&](std::string_view path) { return app_source_exists(source, path); },
            [&](std::string_view path) { return app_source_read(source, path); });
        if (!icon) return fail("Read application icon failed: " + icon.error().text());
        return std::move(icon.value());
    }
    // The text is not empty here, so front() is defined. It is the untrimmed text: with a space
    // before its slash, a path is treated as a resource path.
    if (text.front() == '/') return decoded(read_file(std::filesystem::path(std::string(text))), "Read tray icon file");
    const std::string path = resource_path(text);
    // The path has to be relative, since `root / path` would drop the root if it were absolute.
    if (auto ok = validate_relative_path_field(path, "tray.icon"); !ok) return fail(ok.error().text());
    AppSource source;
    std::filesystem::path root;
    {
        auto runtime = lock_app_state(app);
        if (!runtime) return fail(runtime.error().display_text());
        source = (*runtime)->source;
        root = (*runtime)->project_root;
    }
    // A resource that the source has but cannot read is an error; the file under the root is tried
    // only when the source lacks it.
    if (app_source_exists(source, path)) {
        auto bytes = app_source_read(source, path);
        if (!bytes) return fail("Read tray icon resource failed: " + bytes.error().text());
        return decoded(std::move(bytes.value()), "Read tray icon resource");
    }
    return decoded(read_file(root / path), "Read tray icon file");
}

Result<std::string> encode_png(const RgbaImage& image) {
    // The row length, width times 4, has to fit an int: the largest width allowed is 536870911,
    // which gives 2147483644. The pixel count is worked out in size_t; a 16 by 16 image needs
    // exactly 1024 bytes.
    if (image.width == 0 || image.height == 0 || image.width > 0x7fffffff / 4 ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return fail(std::string("the image has no pixels"));
    std::string png;
    const int ok = stbi_write_png_to_func(
        [](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
        &png, static_cast<int>(image.width), static_cast<int>(image.height), 4, image.pixels.data(),
        static_cast<int>(image.width * 4));
    if (!ok) return fail(std::string("the PNG encoder refused the image"));
    return png;
}

Result<TrayIconFile> TrayIconFolder::write(const RgbaImage& image) {
    auto png = encode_png(image);
    if (!png) return fail(std::move(png).error());
    TrayIconFile file;
    {
        // Covers making the folder and taking a number. The file is written outside the lock, as
        // no other write gets the same name.
        std::lock_guard lock(mutex_);
        if (folder_.empty()) {
            auto made = TempDirGuard::create("qv-tray-", "no free name for the tray icon folder");
            if (!made) return fail(made.error().display_text());
            folder_ = std::move(made.value());
        }
        file.folder = folder_.path();
        file.name = "qv-tray-icon-" + std::to_string(next_++);
    }
    const std::filesystem::path path = file.folder / (file.name + ".png");
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error_text(errno));
    std::string_view rest = png.value();
    // A write may take only part of the data: if 4096 of 5000 bytes go out, the next turn writes
    // the other 904. An interrupted call is repeated.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before close and unlink can change errno. A write of zero bytes sets none, so
            // it is reported as EIO.
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(os_error_text(error));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return file;
}

void TrayIconFolder::remove(const TrayIconFile& file) {
    // An empty name means that no file was written. The result of unlink is ignored, so a file
    // already gone is no error.
    if (!file.name.empty()) ::unlink((file.folder / (file.name + ".png")).c_str());
}

}  // namespace qv
