/*
 * Puts a captured image on the GTK clipboard: checks its size on the calling thread, then builds a
 * pixbuf from the pixels on the main thread.
 */
#include "app/shell/clipboard_image.h"

#include <gtk/gtk.h>

#include "app/shell/main_thread.h"

namespace qv {

Result<void> write_clipboard_image(MainThreadExecutor& executor, const MonitorImage& image) {
    // Four bytes a pixel without row padding: a 2 by 3 image needs exactly 24. The row length
    // given to the pixbuf relies on this.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return fail("the image is empty or incomplete");
    return executor.run_and_wait([&]() -> Result<void> {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return fail("no clipboard on this display");
        GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                      static_cast<int>(image.height), static_cast<int>(image.width * 4));
        // The pixbuf holds its own reference to the bytes.
        g_bytes_unref(bytes);
        gtk_clipboard_set_image(clipboard, pixbuf);
        g_object_unref(pixbuf);
        return {};
    });
}

}  // namespace qv
