// The X client libraries' entry points, forwarded to libX11, libXext and libXrandr opened at
// the first screen capture. The desktop program has libX11 through GTK already; the headless
// program maps none of them until then.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include "base/dynamic_library.h"
#include "desktops/media_libraries.h"

namespace zephyn::desktops {
namespace {

// clang-format off
#define X11_ENTRY_POINTS(X)                                                           \
  X(XCloseDisplay) X(XGetErrorText) X(XGetGeometry) X(XGetImage) X(XOpenDisplay)      \
  X(XQueryColors) X(XSetErrorHandler) X(XSetIOErrorExitHandler) X(XSetIOErrorHandler) \
  X(XSync)
#define XEXT_ENTRY_POINTS(X)                                                           \
  X(XShmAttach) X(XShmCreateImage) X(XShmDetach) X(XShmGetImage) X(XShmQueryExtension)
#define XRANDR_ENTRY_POINTS(X)                              \
  X(XRRFreeMonitors) X(XRRGetMonitors) X(XRRQueryExtension)
// clang-format on

struct X11 {
  X11_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};
struct Xext {
  XEXT_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};
struct Xrandr {
  XRANDR_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};

const LibraryApi<X11>& x11() {
  static const auto api = load_library<X11>(
      "libX11.so.6", [](auto& library, auto& api) { X11_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT) });
  return api;
}
const LibraryApi<Xext>& xext() {
  static const auto api = load_library<Xext>(
      "libXext.so.6", [](auto& library, auto& api) { XEXT_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT) });
  return api;
}
const LibraryApi<Xrandr>& xrandr() {
  static const auto api = load_library<Xrandr>("libXrandr.so.2", [](auto& library, auto& api) {
    XRANDR_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT)
  });
  return api;
}

}  // namespace

Result<void, std::string> load_x11_client() {
  if (!x11().loaded()) return Err(x11().error);
  if (!xext().loaded()) return Err(xext().error);
  if (!xrandr().loaded()) return Err(xrandr().error);
  return {};
}

}  // namespace zephyn::desktops

using zephyn::desktops::x11;
using zephyn::desktops::xext;
using zephyn::desktops::xrandr;

// libX11: failures as Xlib reports them (no display, a zero status, no image).

ZEPHYN_FORWARDER int XCloseDisplay(Display* dpy) {
  return x11().loaded() ? x11().XCloseDisplay(dpy) : 0;
}
ZEPHYN_FORWARDER int XGetErrorText(Display* dpy, int code, char* buffer, int length) {
  if (x11().loaded()) return x11().XGetErrorText(dpy, code, buffer, length);
  if (length > 0) buffer[0] = '\0';
  return 0;
}
ZEPHYN_FORWARDER Status XGetGeometry(Display* dpy, Drawable d, Window* root, int* x, int* y,
                                     unsigned int* width, unsigned int* height,
                                     unsigned int* border, unsigned int* depth) {
  return x11().loaded() ? x11().XGetGeometry(dpy, d, root, x, y, width, height, border, depth) : 0;
}
ZEPHYN_FORWARDER XImage* XGetImage(Display* dpy, Drawable d, int x, int y, unsigned int width,
                                   unsigned int height, unsigned long plane_mask, int format) {
  return x11().loaded() ? x11().XGetImage(dpy, d, x, y, width, height, plane_mask, format)
                        : nullptr;
}
ZEPHYN_FORWARDER Display* XOpenDisplay(const char* name) {
  return x11().loaded() ? x11().XOpenDisplay(name) : nullptr;
}
ZEPHYN_FORWARDER int XQueryColors(Display* dpy, Colormap colormap, XColor* colors, int count) {
  return x11().loaded() ? x11().XQueryColors(dpy, colormap, colors, count) : 0;
}
ZEPHYN_FORWARDER XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  return x11().loaded() ? x11().XSetErrorHandler(handler) : nullptr;
}
ZEPHYN_FORWARDER void XSetIOErrorExitHandler(Display* dpy, XIOErrorExitHandler handler,
                                             void* user_data) {
  if (x11().loaded()) x11().XSetIOErrorExitHandler(dpy, handler, user_data);
}
ZEPHYN_FORWARDER XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler) {
  return x11().loaded() ? x11().XSetIOErrorHandler(handler) : nullptr;
}
ZEPHYN_FORWARDER int XSync(Display* dpy, Bool discard) {
  return x11().loaded() ? x11().XSync(dpy, discard) : 0;
}

// libXext's shared memory images: without it, the server "cannot share memory".

ZEPHYN_FORWARDER Bool XShmAttach(Display* dpy, XShmSegmentInfo* shm) {
  return xext().loaded() ? xext().XShmAttach(dpy, shm) : False;
}
ZEPHYN_FORWARDER XImage* XShmCreateImage(Display* dpy, Visual* visual, unsigned int depth,
                                         int format, char* data, XShmSegmentInfo* shm,
                                         unsigned int width, unsigned int height) {
  return xext().loaded()
             ? xext().XShmCreateImage(dpy, visual, depth, format, data, shm, width, height)
             : nullptr;
}
ZEPHYN_FORWARDER Bool XShmDetach(Display* dpy, XShmSegmentInfo* shm) {
  return xext().loaded() ? xext().XShmDetach(dpy, shm) : False;
}
ZEPHYN_FORWARDER Bool XShmGetImage(Display* dpy, Drawable d, XImage* image, int x, int y,
                                   unsigned long plane_mask) {
  return xext().loaded() ? xext().XShmGetImage(dpy, d, image, x, y, plane_mask) : False;
}
ZEPHYN_FORWARDER Bool XShmQueryExtension(Display* dpy) {
  return xext().loaded() ? xext().XShmQueryExtension(dpy) : False;
}

// libXrandr: without it, no monitors.

ZEPHYN_FORWARDER void XRRFreeMonitors(XRRMonitorInfo* monitors) {
  if (xrandr().loaded()) xrandr().XRRFreeMonitors(monitors);
}
ZEPHYN_FORWARDER XRRMonitorInfo* XRRGetMonitors(Display* dpy, Window window, Bool get_active,
                                                int* count) {
  return xrandr().loaded() ? xrandr().XRRGetMonitors(dpy, window, get_active, count) : nullptr;
}
ZEPHYN_FORWARDER Bool XRRQueryExtension(Display* dpy, int* event_base, int* error_base) {
  return xrandr().loaded() ? xrandr().XRRQueryExtension(dpy, event_base, error_base) : False;
}
