#include <cstdlib>
#include <string>

#include "shell/gtk/gtk_internal.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <gdk/gdkx.h>
#endif

namespace zephyn::shell::gtk {
namespace {

#ifdef GDK_WINDOWING_X11
// Xft.dpi of the root window's resources, kept between calls and read again only after the
// X server reports a change of them. Main thread only; the display is the process's one.
struct XftDpiCache {
  bool watching = false;
  bool stale = true;
  std::optional<double> dpi;
};
XftDpiCache& xft_cache() {
  static XftDpiCache cache;
  return cache;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* event = static_cast<XEvent*>(xevent);
  if (event->type == PropertyNotify && event->xproperty.atom == XA_RESOURCE_MANAGER)
    xft_cache().stale = true;
  return GDK_FILTER_CONTINUE;
}

// The resource string the root window holds now (Xlib's own copy is the one it read when the
// display was opened).
std::optional<std::string> root_resources(Display* xdisplay) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(xdisplay, DefaultRootWindow(xdisplay), XA_RESOURCE_MANAGER, 0, (1L << 24),
                         False, XA_STRING, &type, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (type == XA_STRING && format == 8) text.emplace(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return text;
}

std::optional<double> parse_xft_dpi(const std::string& resources) {
  static const bool initialised = (XrmInitialize(), true);
  (void)initialised;
  XrmDatabase db = XrmGetStringDatabase(resources.c_str());
  if (db == nullptr) return std::nullopt;
  std::optional<double> dpi;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
    char* end = nullptr;
    const double parsed = std::strtod(value.addr, &end);
    if (end != value.addr) dpi = parsed;
  }
  XrmDestroyDatabase(db);
  return dpi;
}
#endif

// Xft.dpi from the X server's resource database; main thread.
std::optional<double> xft_dpi() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  XftDpiCache& cache = xft_cache();
  if (!cache.watching) {
    // Watched before the first read, so that no change can fall in between.
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    gdk_window_set_events(root,
                          GdkEventMask(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, on_root_event, nullptr);
    cache.watching = true;
  }
  if (cache.stale) {
    const auto resources = root_resources(gdk_x11_display_get_xdisplay(display));
    cache.dpi = resources ? parse_xft_dpi(*resources) : std::nullopt;
    cache.stale = false;
  }
  return cache.dpi;
#else
  return std::nullopt;
#endif
}

}  // namespace

DisplaySettings GtkBackend::display_settings() const {
  DisplaySettings out = Backend::display_settings();
  out.xft_dpi = impl_->on_main([] { return xft_dpi(); });
  return out;
}

}  // namespace zephyn::shell::gtk
