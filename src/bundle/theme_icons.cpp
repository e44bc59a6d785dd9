/*
 * Carries icons from an executable's resources to PNG files in an icon theme folder.
 * `theme_icons_of_group` rebuilds the group as an ICO file in memory, picks one entry per square
 * size, decodes it and encodes it as PNG. `write_theme_icons` takes such a list and puts each file
 * in place through a temporary name. The two share no state, so the list can be checked for
 * emptiness in between.
 */
#include "bundle/theme_icons.h"

#include <cstdio>
#include <map>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "bundle/file_bytes.h"
#include "bundle/ico_directory.h"
#include "bundle/icon_image.h"
#include "bundle/icon_resources.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The pixbuf borrows the pixels without copying or owning them, so `image` must outlive it; it is
// released before returning. Rows are taken as tightly packed, four bytes a pixel: a 48-pixel row
// is 192 bytes.
Result<std::string> encode_png(const RgbaImage& image) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    if (!pixbuf) return fail("the image cannot be encoded");
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = error ? error->message : "the image cannot be encoded";
        if (error) g_error_free(error);
        return fail(std::move(text));
    }
    // PNG data holds zero bytes, so the string is built from the length. The buffer belongs to
    // GLib and needs `g_free`.
    std::string png(buffer, length);
    g_free(buffer);
    return png;
}

}  // namespace

Result<std::vector<ThemeIcon>, DesktopError> theme_icons_of_group(const ExeResourceTable& table, std::uint16_t group) {
    auto file = ico_file_from_resources(table, group);
    if (!file) return fail(std::move(file).error());
    if (!file.value()) return std::vector<ThemeIcon>{};
    const std::string& ico = *file.value();
    const auto damaged = [&](const std::string& why) {
        return fail(DesktopError::bundle("The icon group " + std::to_string(group) + " of the executable cannot be read: " + why));
    };
    auto entries = read_ico_directory(ico);
    if (!entries) return damaged(entries.error());
    // The map's order makes the result run from the smallest side to the largest. Its pointers
    // lead into `entries`, which must stay alive and unchanged until the loop below is done.
    std::map<std::uint32_t, const IcoEntry*> best;  // side -> entry
    for (const IcoEntry& e : entries.value()) {
        if (e.width != e.height) continue;
        auto& chosen = best[e.width];
        // The strict comparison keeps the earlier of two equal entries: with 32-pixel entries of
        // 8, 32 and 32 bits, the second is chosen.
        if (!chosen || e.bit_count > chosen->bit_count) chosen = &e;
    }
    std::vector<ThemeIcon> icons;
    for (const auto& [side, entry] : best) {
        auto image = decode_ico_entry(ico, *entry);
        if (!image) return damaged(image.error());
        auto png = encode_png(image.value());
        if (!png) return damaged(png.error());
        // The decoded image's own side wins over the one the directory states; the directory's is
        // the fallback when the decoded image is not square.
        icons.push_back({image->width == image->height ? image->width : side, std::move(png).value()});
    }
    return icons;
}

// Stops at the first failure; icons already renamed into place stay there.
Result<void, DesktopError> write_theme_icons(const fs::path& data_home, std::string_view context, std::string_view name,
                                             const std::vector<ThemeIcon>& icons) {
    for (const ThemeIcon& icon : icons) {
        const std::string side = std::to_string(icon.size);
        const fs::path folder = data_home / "icons" / "hicolor" / (side + "x" + side) / std::string(context);
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(DesktopError::io(ec.value()));
        const fs::path target = folder / (std::string(name) + ".png");
        // The temporary file sits in the target's folder so that the rename stays on one file
        // system and replaces the old icon in one step. The process id keeps concurrent processes
        // apart.
        const fs::path temporary = folder / ("." + std::string(name) + ".png." + std::to_string(::getpid()));
        fs::remove(temporary, ec);
        if (auto written = write_new_file(temporary, icon.png, 0644); !written) {
            fs::remove(temporary, ec);
            return fail(DesktopError::io(written.error()));
        }
        fs::rename(temporary, target, ec);
        if (ec) {
            // The code is saved first because the removal below overwrites `ec`.
            const int error = ec.value();
            fs::remove(temporary, ec);
            return fail(DesktopError::io(error));
        }
    }
    return {};
}

}  // namespace qv
