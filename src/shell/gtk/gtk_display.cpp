#include <cstdlib>

#include "shell/gtk/gtk_internal.h"

#ifdef GDK_WINDOWING_X11
#include <X11/Xresource.h>
#include <gdk/gdkx.h>
#endif

namespace zephyn::shell::gtk {
namespace {

// Xft.dpi from the resource database the X server held when the display was opened.
std::optional<double> xft_dpi() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  const char* resources = XResourceManagerString(gdk_x11_display_get_xdisplay(display));
  if (resources == nullptr) return std::nullopt;
  static const bool initialised = (XrmInitialize(), true);
  (void)initialised;
  XrmDatabase db = XrmGetStringDatabase(resources);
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
