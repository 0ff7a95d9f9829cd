// gdk-pixbuf entry points of the headless program, forwarded to libgdk_pixbuf (and the GLib it
// brings) opened at the first image decoded: start-up never needs them. Only the headless
// program links this file; the GTK program links gdk-pixbuf with GTK.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/dynamic_library.h"

namespace {

// clang-format off
#define PIXBUF_ENTRY_POINTS(X)                                                                 \
  X(gdk_pixbuf_loader_new_with_type) X(gdk_pixbuf_loader_write) X(gdk_pixbuf_loader_close)    \
  X(gdk_pixbuf_loader_get_pixbuf) X(gdk_pixbuf_loader_set_size) X(gdk_pixbuf_get_width)       \
  X(gdk_pixbuf_get_height) X(gdk_pixbuf_get_n_channels) X(gdk_pixbuf_get_rowstride)           \
  X(gdk_pixbuf_get_bits_per_sample) X(gdk_pixbuf_read_pixels) X(g_error_free)
// clang-format on

struct Pixbuf {
  PIXBUF_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};

const zephyn::LibraryApi<Pixbuf>& pixbuf() {
  static const auto api = zephyn::load_library<Pixbuf>(
      "libgdk_pixbuf-2.0.so.0",
      [](auto& library, auto& api) { PIXBUF_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT) });
  return api;
}

void set_missing(GError** error) {
  if (error != nullptr) *error = nullptr;  // the caller reads a missing error as "cannot be read"
}

}  // namespace

// Without the library no loader is made, which the decoder answers as an image it cannot read.
ZEPHYN_FORWARDER GdkPixbufLoader* gdk_pixbuf_loader_new_with_type(const char* type,
                                                                  GError** error) {
  if (!pixbuf().loaded()) {
    set_missing(error);
    return nullptr;
  }
  return pixbuf().gdk_pixbuf_loader_new_with_type(type, error);
}
ZEPHYN_FORWARDER gboolean gdk_pixbuf_loader_write(GdkPixbufLoader* loader, const guchar* buf,
                                                  gsize count, GError** error) {
  return pixbuf().gdk_pixbuf_loader_write(loader, buf, count, error);
}
ZEPHYN_FORWARDER gboolean gdk_pixbuf_loader_close(GdkPixbufLoader* loader, GError** error) {
  return pixbuf().gdk_pixbuf_loader_close(loader, error);
}
ZEPHYN_FORWARDER GdkPixbuf* gdk_pixbuf_loader_get_pixbuf(GdkPixbufLoader* loader) {
  return pixbuf().gdk_pixbuf_loader_get_pixbuf(loader);
}
ZEPHYN_FORWARDER void gdk_pixbuf_loader_set_size(GdkPixbufLoader* loader, int width, int height) {
  pixbuf().gdk_pixbuf_loader_set_size(loader, width, height);
}
ZEPHYN_FORWARDER int gdk_pixbuf_get_width(const GdkPixbuf* p) {
  return pixbuf().gdk_pixbuf_get_width(p);
}
ZEPHYN_FORWARDER int gdk_pixbuf_get_height(const GdkPixbuf* p) {
  return pixbuf().gdk_pixbuf_get_height(p);
}
ZEPHYN_FORWARDER int gdk_pixbuf_get_n_channels(const GdkPixbuf* p) {
  return pixbuf().gdk_pixbuf_get_n_channels(p);
}
ZEPHYN_FORWARDER int gdk_pixbuf_get_rowstride(const GdkPixbuf* p) {
  return pixbuf().gdk_pixbuf_get_rowstride(p);
}
ZEPHYN_FORWARDER int gdk_pixbuf_get_bits_per_sample(const GdkPixbuf* p) {
  return pixbuf().gdk_pixbuf_get_bits_per_sample(p);
}
ZEPHYN_FORWARDER const guint8* gdk_pixbuf_read_pixels(const GdkPixbuf* p) {
  return pixbuf().gdk_pixbuf_read_pixels(p);
}
ZEPHYN_FORWARDER void g_error_free(GError* error) {
  if (pixbuf().loaded()) pixbuf().g_error_free(error);
}
