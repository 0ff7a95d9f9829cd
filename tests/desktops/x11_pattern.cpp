/*
 * Test helpers that draw on an X display through Xlib. draw_pattern paints the root window in 8x8
 * blocks whose colours come from each block's position, and returns the RGBA image a capture of
 * that area should read. fill_rect paints one rectangle, and set_only_monitor defines a RandR
 * monitor bound to the first output. Each call opens its own connection, syncs and closes it, so
 * calls do not depend on one another. On TrueColor visuals the expected levels follow the visual's
 * channel masks; otherwise they are the colours the default colour map actually gave.
 */
#include "x11_pattern.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace zephyn::testing {

namespace {

// Shift is the count of trailing zero bits, so a mask of 0xff00 gives 8; a zero mask gives 0,
// because the builtin is undefined for 0.
int mask_shift(unsigned long mask) { return mask ? __builtin_ctzl(mask) : 0; }
int mask_bits(unsigned long mask) { return __builtin_popcountl(mask); }

// An 8-bit level as a channel of `bits` bits: its top bits, or repeated into a wider channel.
unsigned long to_channel(std::uint8_t level, int bits) {
  // Narrower channels keep the top bits: level 200 in 5 bits is 200 >> 3 = 25. Wider channels
  // repeat the bits: level 200 in 10 bits is (200 << 2) | (200 >> 6) = 803.
  if (bits <= 8) return level >> (8 - bits);
  const unsigned long v = level;
  return (v << (bits - 8)) | (v >> (16 - bits));
}

// What a channel value shows as an 8-bit level: the nearest one.
std::uint8_t to_level(unsigned long value, int bits) {
  // A 5-bit value of 25 shows as 25 * 255 / 31 = 205.6, which rounds to 206.
  const double max = static_cast<double>((1ul << bits) - 1);
  return static_cast<std::uint8_t>(std::lround(static_cast<double>(value) * 255.0 / max));
}

}  // namespace

std::vector<std::uint8_t> draw_pattern(const std::string& display, int width, int height) {
  // RGBA with alpha 255; an empty vector comes back when the display cannot be opened or a colour
  // cannot be allocated.
  std::vector<std::uint8_t> expected(static_cast<std::size_t>(width) * height * 4);
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {};
  Window root = DefaultRootWindow(dpy);
  const int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  const bool true_colour = visual->c_class == TrueColor;
  // Colour-map cells are few: with a colour map the blocks share 64 colours, as the map has them.
  std::map<std::uint32_t, XColor> cells;
  // The cells stay allocated after this connection closes, so that nobody else takes them.
  if (!true_colour) XSetCloseDownMode(dpy, RetainPermanent);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  for (int y = 0; y < height; y += 8) {
    for (int x = 0; x < width; x += 8) {
      // The levels come from the block's top-left corner and wrap to 8 bits: for x = 96, red is
      // 288 mod 256 = 32.
      auto r = static_cast<std::uint8_t>(x * 3), g = static_cast<std::uint8_t>(y * 5),
           b = static_cast<std::uint8_t>((x + y) ^ 0x5a);
      unsigned long pixel = 0;
      std::uint8_t shown[3];
      if (true_colour) {
        const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
        const std::uint8_t levels[3] = {r, g, b};
        for (int i = 0; i < 3; ++i) {
          // Each level is fitted to the width of its channel and shifted to the mask's position;
          // shown keeps what a capture will read back.
          const unsigned long v = to_channel(levels[i], mask_bits(masks[i]));
          pixel |= v << mask_shift(masks[i]);
          shown[i] = to_level(v, mask_bits(masks[i]));
        }
      } else {
        // The top two bits of each level make up to 64 keys, and blocks with the same key reuse
        // one allocated cell.
        const std::uint32_t key = ((r >> 6u) << 4u) | ((g >> 6u) << 2u) | (b >> 6u);
        auto it = cells.find(key);
        if (it == cells.end()) {
          XColor c{};
          // Multiplying two bits by 0x5555 spans the whole 16-bit range: 3 * 0x5555 = 0xFFFF.
          c.red = static_cast<unsigned short>((r >> 6u) * 0x5555);
          c.green = static_cast<unsigned short>((g >> 6u) * 0x5555);
          c.blue = static_cast<unsigned short>((b >> 6u) * 0x5555);
          c.flags = DoRed | DoGreen | DoBlue;
          if (!XAllocColor(dpy, DefaultColormap(dpy, screen), &c)) {
            XFreeGC(dpy, gc);
            XCloseDisplay(dpy);
            return {};
          }
          it = cells.emplace(key, c).first;
        }
        pixel = it->second.pixel;
        // The expected level is taken from the colour the server returned for the allocated cell,
        // so the picture and the expectation match.
        shown[0] = static_cast<std::uint8_t>(it->second.red >> 8);
        shown[1] = static_cast<std::uint8_t>(it->second.green >> 8);
        shown[2] = static_cast<std::uint8_t>(it->second.blue >> 8);
      }
      XSetForeground(dpy, gc, pixel);
      XFillRectangle(dpy, root, gc, x, y, 8, 8);
      // The loops are clipped to the picture, so blocks cut off at an edge whose size is not a
      // multiple of 8 do not write past `expected`.
      for (int yy = y; yy < std::min(y + 8, height); ++yy) {
        for (int xx = x; xx < std::min(x + 8, width); ++xx) {
          std::uint8_t* p = &expected[(static_cast<std::size_t>(yy) * width + xx) * 4];
          p[0] = shown[0];
          p[1] = shown[1];
          p[2] = shown[2];
          p[3] = 255;
        }
      }
    }
  }
  XFreeGC(dpy, gc);
  // Waits until the server has handled all the drawing before the connection closes.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return expected;
}

bool fill_rect(const std::string& display, int x, int y, int w, int h, std::uint32_t rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  // rgb is used as the pixel value as it stands, not turned into a pixel through the visual's
  // masks or a colour map.
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x, y, static_cast<unsigned>(w),
                 static_cast<unsigned>(h));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

// Fails without touching the display when the screen has no output; the monitor takes the first
// output and a fixed physical size of 50x40.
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
  // Screen resources are freed whether or not the monitor was set.
  if (res) XRRFreeScreenResources(res);
  XCloseDisplay(dpy);
  return ok;
}

}  // namespace zephyn::testing
