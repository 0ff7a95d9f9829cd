#include "x11_pattern.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace zephyn::testing {

std::vector<std::uint8_t> draw_pattern(const std::string& display, int width, int height) {
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(width) * height * 4);
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {};
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  for (int y = 0; y < height; y += 8) {
    for (int x = 0; x < width; x += 8) {
      auto r = static_cast<std::uint8_t>(x * 3), g = static_cast<std::uint8_t>(y * 5),
           b = static_cast<std::uint8_t>((x + y) ^ 0x5a);
      XSetForeground(dpy, gc, (static_cast<unsigned long>(r) << 16) | (g << 8) | b);
      XFillRectangle(dpy, root, gc, x, y, 8, 8);
      for (int yy = y; yy < std::min(y + 8, height); ++yy) {
        for (int xx = x; xx < std::min(x + 8, width); ++xx) {
          std::uint8_t* p = &expected[(static_cast<std::size_t>(yy) * width + xx) * 4];
          p[0] = r;
          p[1] = g;
          p[2] = b;
          p[3] = 255;
        }
      }
    }
  }
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return expected;
}

bool fill_rect(const std::string& display, int x, int y, int w, int h, std::uint32_t rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, static_cast<unsigned>(w),
                 static_cast<unsigned>(h));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool set_only_monitor(const std::string& display, int x, int y, int w, int h) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  bool ok = res && res->noutput >= 1;
  if (ok) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 1);
    m->name = XInternAtom(dpy, "ZEPHYN-TEST", False);
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = 50;
    m->mheight = 40;
    m->outputs[0] = res->outputs[0];
    XRRSetMonitor(dpy, root, m);
    XSync(dpy, False);
    XRRFreeMonitors(m);
  }
  if (res) XRRFreeScreenResources(res);
  XCloseDisplay(dpy);
  return ok;
}

}  // namespace zephyn::testing
