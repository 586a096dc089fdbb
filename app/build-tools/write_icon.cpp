// write-icon: writes the application's icon as a PNG file for the desktop
// (the install rule puts it beside the desktop entry). The pixels are the
// same the program draws as its default window icon.
//
//   write-icon OUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <vector>

#include "shell/config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write-icon OUT.png\n", stderr);
    return 2;
  }
  const std::vector<std::uint8_t> pixels = shell::window_icon_rgba();
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, shell::window_icon_size,
                               shell::window_icon_size, shell::window_icon_size * 4, nullptr, nullptr);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(icon, argv[1], "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::fprintf(stderr, "write-icon: %s\n", error ? error->message : "cannot write the file");
    if (error) g_error_free(error);
    return 1;
  }
  return 0;
}
