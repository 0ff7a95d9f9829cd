// A small X11 system tray for the tray tests (the XEmbed protocol's manager side): it owns the
// system-tray selection and docks each icon that asks into a GtkSocket. Include it after every
// C++ header: Xlib's macros (None, Bool, ...) come with it.
#pragma once

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

namespace zephyn::testing {

// Docks the icons the way the X11 system-tray protocol has trays do it.
class TrayManager {
 public:
  bool start() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    socket_ = gtk_socket_new();
    gtk_container_add(GTK_CONTAINER(window_), socket_);
    gtk_widget_show_all(window_);
    GdkDisplay* display = gdk_display_get_default();
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    const ::Window manager = GDK_WINDOW_XID(gdk);
    const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(x, selection, manager, CurrentTime);
    if (XGetSelectionOwner(x, selection) != manager) return false;
    gdk_window_add_filter(gdk, filter, this);

    XClientMessageEvent announce{};
    announce.type = ClientMessage;
    announce.window = DefaultRootWindow(x);
    announce.message_type = XInternAtom(x, "MANAGER", False);
    announce.format = 32;
    announce.data.l[0] = CurrentTime;
    announce.data.l[1] = static_cast<long>(selection);
    announce.data.l[2] = static_cast<long>(manager);
    XSendEvent(x, DefaultRootWindow(x), False, StructureNotifyMask,
               reinterpret_cast<XEvent*>(&announce));
    XFlush(x);
    return true;
  }

  GtkWidget* socket() const { return socket_; }

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<TrayManager*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type == ClientMessage && event->xclient.message_type == self->opcode_ &&
        event->xclient.data.l[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */) {
      gtk_socket_add_id(GTK_SOCKET(self->socket_), static_cast<::Window>(event->xclient.data.l[2]));
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* socket_ = nullptr;
  Atom opcode_ = 0;
};

}  // namespace zephyn::testing
