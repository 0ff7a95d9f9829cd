// Screen capture from an X server: monitors from RandR, pixels through MIT-SHM where the
// server shares memory with us, else through a plain GetImage round trip.
#include "desktops/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace zephyn::desktops {
namespace {

// Xlib's default error handler ends the process; while one of our requests runs, errors are
// recorded instead, and the previous handler (GTK's, in the desktop program) comes back after.
class ScopedXErrors {
 public:
  explicit ScopedXErrors(Display* dpy) : dpy_(dpy) {
    XSync(dpy_, False);
    error_code() = 0;
    previous_ = XSetErrorHandler(&record);
  }
  ~ScopedXErrors() {
    XSync(dpy_, False);
    XSetErrorHandler(previous_);
  }
  ScopedXErrors(const ScopedXErrors&) = delete;
  ScopedXErrors& operator=(const ScopedXErrors&) = delete;

  // Waits for the server to process what was sent, then reports the first error, if any.
  int sync_and_take() {
    XSync(dpy_, False);
    int code = error_code();
    error_code() = 0;
    return code;
  }

 private:
  static int& error_code() {
    static int code = 0;
    return code;
  }
  static int record(Display*, XErrorEvent* e) {
    if (error_code() == 0) error_code() = e->error_code ? e->error_code : -1;
    return 0;
  }
  Display* dpy_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

std::string x_error_text(Display* dpy, int code) {
  char buf[256] = {};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return fmt::format("X error {}: {}", code, buf);
}

int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

int mask_bits(unsigned long mask) {
  int bits = 0;
  for (mask >>= mask_shift(mask); mask & 1; mask >>= 1) ++bits;
  return bits;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask, int shift, int bits) {
  if (!mask || bits == 0) return 0;
  unsigned long v = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
  return static_cast<std::uint8_t>((v * 255) / ((1ul << bits) - 1));
}

// The image's pixels as RGBA, by its colour masks; the common 32-bit layouts take a fast path.
std::vector<std::uint8_t> to_rgba(XImage* img, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
                    img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                    img->blue_mask == 0xff;
  std::uint8_t* dst = out.data();
  if (fast) {
    for (std::uint32_t row = 0; row < height; ++row) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) +
                        static_cast<std::size_t>(row) * img->bytes_per_line;
      for (std::uint32_t col = 0; col < width; ++col, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
    return out;
  }
  const int rs = mask_shift(img->red_mask), gs = mask_shift(img->green_mask),
            bs = mask_shift(img->blue_mask);
  const int rb = mask_bits(img->red_mask), gb = mask_bits(img->green_mask),
            bb = mask_bits(img->blue_mask);
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col, dst += 4) {
      unsigned long p = XGetPixel(img, static_cast<int>(col), static_cast<int>(row));
      dst[0] = channel(p, img->red_mask, rs, rb);
      dst[1] = channel(p, img->green_mask, gs, gb);
      dst[2] = channel(p, img->blue_mask, bs, bb);
      dst[3] = 255;
    }
  }
  return out;
}

class X11ScreenSource final : public ScreenSource {
 public:
  explicit X11ScreenSource(Display* dpy) : dpy_(dpy) {}
  ~X11ScreenSource() override { XCloseDisplay(dpy_); }

  Result<MonitorInfo, std::string> monitor_at(std::int64_t px, std::int64_t py) override {
    Window root = DefaultRootWindow(dpy_);
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(dpy_, &event_base, &error_base)) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root, True, &count);
      if (monitors && count > 0) {
        std::optional<MonitorInfo> found;
        for (int i = 0; i < count && !found; ++i) {
          const auto& m = monitors[i];
          if (px >= m.x && py >= m.y && px < std::int64_t{m.x} + m.width &&
              py < std::int64_t{m.y} + m.height) {
            found = MonitorInfo{m.x, m.y, static_cast<std::uint32_t>(m.width),
                                static_cast<std::uint32_t>(m.height), 1.0};
          }
        }
        XRRFreeMonitors(monitors);
        if (!found) return Err(fmt::format("no monitor contains the point ({}, {})", px, py));
        return *found;
      }
      if (monitors) XRRFreeMonitors(monitors);
    }
    // Without RandR monitors the whole screen is the one monitor.
    Screen* screen = DefaultScreenOfDisplay(dpy_);
    MonitorInfo whole{0, 0, static_cast<std::uint32_t>(WidthOfScreen(screen)),
                      static_cast<std::uint32_t>(HeightOfScreen(screen)), 1.0};
    if (px < 0 || py < 0 || px >= whole.width || py >= whole.height) {
      return Err(fmt::format("no monitor contains the point ({}, {})", px, py));
    }
    return whole;
  }

  Result<std::vector<std::uint8_t>, std::string> capture(const MonitorInfo& m, std::uint32_t x,
                                                         std::uint32_t y, std::uint32_t width,
                                                         std::uint32_t height) override {
    const std::int64_t left = m.x + x, top = m.y + y;
    if (auto pixels = capture_shm(left, top, width, height)) return std::move(*pixels);
    ScopedXErrors errors(dpy_);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), static_cast<int>(left),
                            static_cast<int>(top), width, height, AllPlanes, ZPixmap);
    int code = errors.sync_and_take();
    if (!img) {
      return Err(code ? x_error_text(dpy_, code) : std::string("the X server returned no image"));
    }
    auto out = to_rgba(img, width, height);
    XDestroyImage(img);
    return out;
  }

 private:
  // Shared memory copy; nothing when the server cannot share memory with us (another host,
  // another IPC namespace), and the caller falls back to GetImage.
  std::optional<std::vector<std::uint8_t>> capture_shm(std::int64_t left, std::int64_t top,
                                                       std::uint32_t width, std::uint32_t height) {
    if (!XShmQueryExtension(dpy_)) return std::nullopt;
    Screen* screen = DefaultScreenOfDisplay(dpy_);
    XShmSegmentInfo shm{};
    XImage* img = XShmCreateImage(dpy_, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen),
                                  ZPixmap, nullptr, &shm, width, height);
    if (!img) return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(img->bytes_per_line) * height;
    shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(img);
      return std::nullopt;
    }
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with its last attachment.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      img->data = nullptr;
      XDestroyImage(img);
      return std::nullopt;
    }
    shm.readOnly = False;
    std::optional<std::vector<std::uint8_t>> out;
    {
      ScopedXErrors errors(dpy_);
      bool attached = XShmAttach(dpy_, &shm) && errors.sync_and_take() == 0;
      if (attached) {
        bool got = XShmGetImage(dpy_, DefaultRootWindow(dpy_), img, static_cast<int>(left),
                                static_cast<int>(top), AllPlanes);
        if (got && errors.sync_and_take() == 0) out = to_rgba(img, width, height);
        XShmDetach(dpy_, &shm);
        errors.sync_and_take();
      }
    }
    shmdt(shm.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    return out;
  }

  Display* dpy_;
};

}  // namespace

Result<std::unique_ptr<ScreenSource>, std::string> open_x11_screen_source() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return Err(std::string("no X11 display: DISPLAY is not set"));
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return Err(fmt::format("cannot open the X11 display {}", name));
  return std::unique_ptr<ScreenSource>(std::make_unique<X11ScreenSource>(dpy));
}

}  // namespace zephyn::desktops
