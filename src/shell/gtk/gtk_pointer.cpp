// The pointer's place, the application's theme, and what tests ask of the web views.
#include "shell/gtk/gtk_internal.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace zephyn::shell::gtk {

std::string display_backend_name() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return "none";
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) return "x11";
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return "wayland";
#endif
  return "other";
}

Result<PhysicalPosition, std::string> GtkBackend::cursor_position() const {
  return impl_->on_main([]() -> Result<PhysicalPosition, std::string> {
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    // Wayland gives a program the pointer only over its own windows, never on the screen.
    if (display != nullptr && !GDK_IS_X11_DISPLAY(display))
      return Err(std::string(
          "the pointer's position on the screen needs X11: start the program with DISPLAY set "
          "(XWayland)"));
#endif
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return Err(std::string("there is no pointer"));
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    // GDK counts in its own units; the monitor under the pointer knows their size.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return PhysicalPosition{x * scale, y * scale};
  });
}

void GtkBackend::set_app_theme(std::optional<Theme> theme) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->on_main([weak, theme] {
    if (auto impl = weak.lock()) apply_app_theme(theme.value_or(impl->desktop_theme.load()));
  });
}

std::optional<GtkBackend::Allocation> GtkBackend::webview_allocation(std::string_view label) const {
  auto page = impl_->find_page(label);
  if (!page || page->view() == nullptr) return std::nullopt;
  GtkWidget* view = GTK_WIDGET(page->view());
  GtkAllocation a;
  gtk_widget_get_allocation(view, &a);
  // From the top left corner of the window's content: the overlay gives each child view a
  // window of its own, inside which the view sits at (0, 0).
  int x = 0, y = 0;
  if (GtkWidget* top = gtk_widget_get_toplevel(view); gtk_widget_is_toplevel(top))
    gtk_widget_translate_coordinates(view, top, 0, 0, &x, &y);
  return Allocation{x, y, a.width, a.height};
}

bool GtkBackend::same_web_context(std::string_view a, std::string_view b) const {
  auto first = impl_->find_page(a), second = impl_->find_page(b);
  return first && second && first->view() && second->view() &&
         webkit_web_view_get_context(first->view()) == webkit_web_view_get_context(second->view());
}

}  // namespace zephyn::shell::gtk
