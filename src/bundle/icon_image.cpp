/*
 * Decodes image bytes into tightly packed RGBA pixels by one of two routes. decode_image gives
 * anything that does not begin like an icon file to stb_image; for an icon file it reads the
 * directory, takes the best entry and passes it to decode_ico_entry. That sends PNG entries to
 * stb_image as well and bitmap entries to the icon loader of gdk-pixbuf. Each route passes a width
 * and height through check_size before it decodes: stb_image's reading of the image header, or the
 * size in the icon's directory entry.
 */
#include "bundle/icon_image.h"

#include <cstring>
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stb_image.h>

namespace qv {

namespace {

// The 64-bit parameters keep the product of two int sizes from wrapping. The limit itself is
// allowed: 8192x8192 is exactly 67108864 pixels and passes, 8193x8192 does not.
Result<void> check_size(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0) return fail("the image has no pixels");
    if (width * height > kMaxImagePixels)
        return fail("the image of " + std::to_string(width) + "x" + std::to_string(height) +
                    " pixels is larger than " + std::to_string(kMaxImagePixels) + " pixels");
    return {};
}

Result<RgbaImage> decode_with_stb(std::string_view bytes) {
    // stb_image takes the length as an int, so a longer input would be cut by the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("the image file is too large");
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    // Reads only the image's header, so the size is judged before any pixels are allocated.
    if (!stbi_info_from_memory(data, length, &width, &height, &channels))
        return fail(std::string("the image format is not recognised or the image is damaged (") +
                    stbi_failure_reason() + ")");
    if (auto ok = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)); !ok)
        return fail(std::move(ok).error());
    // The final 4 asks for RGBA output whatever the file holds. `channels` still receives the
    // file's own number, which is why the byte count below uses 4 instead.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 4),
                                                    stbi_image_free);
    if (!pixels) return fail(std::string("the image cannot be decoded (") + stbi_failure_reason() + ")");
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    const std::size_t bytes_count = std::size_t{image.width} * image.height * 4;
    image.pixels.assign(pixels.get(), pixels.get() + bytes_count);
    return image;
}

// A bitmap entry through the toolkit's icon loader, which applies its AND
// mask: the entry alone, as a one-image icon file.
Result<RgbaImage> decode_bitmap_entry(std::string_view file, const IcoEntry& entry) {
    if (auto ok = check_size(entry.width, entry.height); !ok) return fail(std::move(ok).error());
    // 22 bytes are the 6-byte header plus one 16-byte entry. Starting from zeros, only bytes that
    // may differ from 0 are set; the entry's reserved byte at 9 stays 0.
    std::string single(22, '\0');
    single[2] = 1;
    single[4] = 1;
    // A width of 256 becomes 0, the form the file format uses for it.
    single[6] = static_cast<char>(entry.width % 256);
    single[7] = static_cast<char>(entry.height % 256);
    single[8] = static_cast<char>(entry.color_count);
    single[10] = static_cast<char>(entry.planes & 0xff);
    single[11] = static_cast<char>(entry.planes >> 8);
    single[12] = static_cast<char>(entry.bit_count & 0xff);
    single[13] = static_cast<char>(entry.bit_count >> 8);
    for (int k = 0; k < 4; ++k) single[14 + k] = static_cast<char>((entry.size >> (8 * k)) & 0xff);
    // The image follows directly after the 22 bytes, so its offset in the original file no longer
    // applies.
    single[18] = 22;
    single.append(file.substr(entry.offset, entry.size));

    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &error);
    if (!loader) {
        std::string text = error ? error->message : "no icon loader";
        if (error) g_error_free(error);
        return fail("the icon loader is not available (" + text + ")");
    }
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(single.data()),
                                                 single.size(), &error);
    // A loader must be closed before it is released, even after a failed write. In that case
    // `error` is already set, and GLib does not allow it to be set twice, so null is passed and
    // the first message is kept.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    if (!written || !closed) {
        std::string text = error ? error->message : "the icon image is damaged";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return fail("the icon image cannot be decoded (" + text + ")");
    }
    // The pixbuf belongs to the loader, so the loader is released only after the pixels are
    // copied.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf) {
        g_object_unref(loader);
        return fail("the icon image cannot be decoded");
    }
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* rows = gdk_pixbuf_read_pixels(pixbuf);
    image.pixels.resize(std::size_t{image.width} * image.height * 4);
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Source rows may be padded, target rows are not. With 3 channels, a width of 5 and a
            // stride of 16, pixel x=2, y=1 is read at 16 + 6 = 22 and written at (5 + 2) * 4 = 28.
            const guchar* p = rows + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
            std::uint8_t* q = &image.pixels[(std::size_t{y} * image.width + x) * 4];
            q[0] = p[0];
            q[1] = p[1];
            q[2] = p[2];
            // Without an alpha channel the pixel is made fully opaque.
            q[3] = channels == 4 ? p[3] : 255;
        }
    g_object_unref(loader);
    return image;
}

}  // namespace

// `entry` must come from a scan of this same `file`, since its offset and size are used here
// without another check.
Result<RgbaImage> decode_ico_entry(std::string_view file, const IcoEntry& entry) {
    if (entry.png) return decode_with_stb(file.substr(entry.offset, entry.size));
    return decode_bitmap_entry(file, entry);
}

Result<RgbaImage> decode_image(std::string_view bytes) {
    if (!looks_like_ico(bytes)) return decode_with_stb(bytes);
    auto entries = read_ico_directory(bytes);
    if (!entries) return fail(std::move(entries).error());
    return decode_ico_entry(bytes, best_ico_entry(entries.value()));
}

}  // namespace qv
