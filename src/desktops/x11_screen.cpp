// Screen capture from an X server: monitors from RandR, pixels through MIT-SHM where the
// server shares memory with us, else through a plain GetImage round trip. The connection and
// the shared segment are kept from one capture to the next: opening them again costs more than
// the copy of a large screen. A segment up to what a full HD screen needs stays; a larger one
// goes back to the system once no capture has used it for a while (a thread of this file
// watches the time). A capture hands its image on as it came from the server; the conversion to
// RGBA runs later, on whatever thread asks for it, without the connection.
#include "desktops/x11_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "desktops/media_libraries.h"

namespace zephyn::desktops {
namespace {

// Waits for the server to process what was sent, unless it has answered our last request
// already (a reply follows every error of the requests before it): a round trip each.
void settle(Display* dpy) {
  if (LastKnownRequestProcessed(dpy) != NextRequest(dpy) - 1) XSync(dpy, False);
}

// Xlib's default error handler ends the process; while one of our requests runs, errors are
// recorded instead, and the previous handler (GTK's, in the desktop program) comes back after.
class ScopedXErrors {
 public:
  explicit ScopedXErrors(Display* dpy) : dpy_(dpy) {
    settle(dpy_);
    error_code() = 0;
    previous_ = XSetErrorHandler(&record);
  }
  ~ScopedXErrors() {
    settle(dpy_);
    XSetErrorHandler(previous_);
  }
  ScopedXErrors(const ScopedXErrors&) = delete;
  ScopedXErrors& operator=(const ScopedXErrors&) = delete;

  // Waits for the server to process what was sent, then reports the first error, if any.
  int sync_and_take() {
    settle(dpy_);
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

// A channel of `bits` bits as the nearest 8-bit level: 5-bit 16 is 132, not 131.
std::uint8_t channel(unsigned long pixel, unsigned long mask, int shift, int bits) {
  if (!mask || bits == 0) return 0;
  const unsigned long v = (pixel & mask) >> shift;
  const unsigned long max = (1ul << bits) - 1;
  return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

// The pixel value at `p` in an image of `bpp` bits per pixel, for the whole-byte sizes; the
// image's own reader for the others (pixels packed into bytes).
unsigned long pixel_at(const XImage* img, const std::uint8_t* p, std::uint32_t col,
                       std::uint32_t row) {
  using Word = unsigned long;
  const bool msb = img->byte_order == MSBFirst;
  switch (img->bits_per_pixel) {
    case 8:
      return p[0];
    case 16:
      return msb ? (Word{p[0]} << 8 | p[1]) : (Word{p[1]} << 8 | p[0]);
    case 24:
      return msb ? (Word{p[0]} << 16 | Word{p[1]} << 8 | p[2])
                 : (Word{p[2]} << 16 | Word{p[1]} << 8 | p[0]);
    case 32:
      return msb ? (Word{p[0]} << 24 | Word{p[1]} << 16 | Word{p[2]} << 8 | p[3])
                 : (Word{p[3]} << 24 | Word{p[2]} << 16 | Word{p[1]} << 8 | p[0]);
    default:
      return XGetPixel(const_cast<XImage*>(img), static_cast<int>(col), static_cast<int>(row));
  }
}

// One colour channel of a masked pixel as its 8-bit level, by table for channels of up to 12
// bits (every usual layout), computed for wider ones.
class ChannelReader {
 public:
  explicit ChannelReader(unsigned long mask)
      : mask_(mask), shift_(mask_shift(mask)), bits_(mask_bits(mask)) {
    if (bits_ > 0 && bits_ <= 12) {
      table_.resize(std::size_t{1} << bits_);
      for (std::size_t v = 0; v < table_.size(); ++v)
        table_[v] = channel(v << shift_, mask_, shift_, bits_);
    }
  }
  std::uint8_t operator()(unsigned long pixel) const {
    if (table_.empty()) return channel(pixel, mask_, shift_, bits_);
    return table_[(pixel & mask_) >> shift_];
  }

 private:
  unsigned long mask_;
  int shift_, bits_;
  std::vector<std::uint8_t> table_;
};

// The colours of a screen whose pixels are colour-map cells (depth 8 and less): RGBA by pixel.
using Palette = std::vector<std::array<std::uint8_t, 4>>;

// How an image's pixels become RGBA: a direct rewrite of each 32-bit word for the usual
// 24-bit colour layouts, the colour masks pixel by pixel for any other, the colour map's
// cells for a screen that has one.
enum class Layout { Bgrx32, Xrgb32Msb, Rgbx32, Bgr24, Masks, Cells };

Layout layout_of(const XImage* img, const Palette& palette) {
  if (!palette.empty()) return Layout::Cells;
  const bool bgr = img->red_mask == 0xff0000 && img->green_mask == 0xff00 && img->blue_mask == 0xff;
  const bool rgb = img->red_mask == 0xff && img->green_mask == 0xff00 && img->blue_mask == 0xff0000;
  if (img->bits_per_pixel == 32 && bgr) {
    return img->byte_order == LSBFirst ? Layout::Bgrx32 : Layout::Xrgb32Msb;
  }
  if (img->bits_per_pixel == 32 && rgb && img->byte_order == LSBFirst) return Layout::Rgbx32;
  if (img->bits_per_pixel == 24 && bgr && img->byte_order == LSBFirst) return Layout::Bgr24;
  return Layout::Masks;
}

// The B G R x bytes of `width` pixels as R G B 255, four at a time (SSE2 is part of every
// x86-64): a large screen's conversion is otherwise as slow as its Base64. Returns how many it
// did; the rest is left to the loop below.
std::uint32_t bgrx_to_rgba_by_four(const std::uint8_t* src, std::uint8_t* dst,
                                   std::uint32_t width) {
  std::uint32_t col = 0;
#if defined(__SSE2__)
  const __m128i green = _mm_set1_epi32(0x0000ff00);
  const __m128i low = _mm_set1_epi32(0x000000ff);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; width - col >= 4; col += 4, src += 16, dst += 16) {
    // Each lane is the word x R G B: swap its low and third bytes, set its high one.
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i r = _mm_and_si128(_mm_srli_epi32(p, 16), low);
    const __m128i b = _mm_slli_epi32(_mm_and_si128(p, low), 16);
    const __m128i rgba =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(p, green), r), _mm_or_si128(b, alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), rgba);
  }
#endif
  return col;
}

// Rows [first, first + count) of the image as RGBA into `dst`.
void convert_rows(const XImage* img, Layout layout, const Palette& palette,
                  const ChannelReader* masks, std::uint32_t first, std::uint32_t count,
                  std::uint32_t width, std::uint8_t* dst) {
  const std::size_t step = static_cast<std::size_t>(std::max(img->bits_per_pixel, 8) / 8);
  for (std::uint32_t row = first; row < first + count; ++row) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) +
                      static_cast<std::size_t>(row) * img->bytes_per_line;
    switch (layout) {
      case Layout::Bgrx32: {  // bytes B G R x
        const std::uint32_t done = bgrx_to_rgba_by_four(src, dst, width);
        src += std::size_t{done} * 4;
        dst += std::size_t{done} * 4;
        for (std::uint32_t col = done; col < width; ++col, src += 4, dst += 4) {
          std::uint32_t p;
          std::memcpy(&p, src, 4);
          p = (__builtin_bswap32(p) >> 8) | 0xff000000u;
          std::memcpy(dst, &p, 4);
        }
        break;
      }
      case Layout::Xrgb32Msb:  // bytes x R G B
        for (std::uint32_t col = 0; col < width; ++col, src += 4, dst += 4) {
          std::uint32_t p;
          std::memcpy(&p, src, 4);
          p = (p >> 8) | 0xff000000u;
          std::memcpy(dst, &p, 4);
        }
        break;
      case Layout::Rgbx32:  // bytes R G B x
        for (std::uint32_t col = 0; col < width; ++col, src += 4, dst += 4) {
          std::memcpy(dst, src, 3);
          dst[3] = 255;
        }
        break;
      case Layout::Bgr24:  // bytes B G R
        for (std::uint32_t col = 0; col < width; ++col, src += 3, dst += 4) {
          dst[0] = src[2];
          dst[1] = src[1];
          dst[2] = src[0];
          dst[3] = 255;
        }
        break;
      case Layout::Cells: {
        const std::size_t cells = palette.size();
        for (std::uint32_t col = 0; col < width; ++col, src += step, dst += 4) {
          const unsigned long p = pixel_at(img, src, col, row);
          std::memcpy(dst, palette[p < cells ? p : 0].data(), 4);
        }
        break;
      }
      case Layout::Masks: {
        for (std::uint32_t col = 0; col < width; ++col, src += step, dst += 4) {
          const unsigned long p = pixel_at(img, src, col, row);
          dst[0] = masks[0](p);
          dst[1] = masks[1](p);
          dst[2] = masks[2](p);
          dst[3] = 255;
        }
        break;
      }
    }
  }
}

// Hands the image to `sink` as RGBA in bands of about 128 KiB, small enough to stay in cache
// between the conversion and whatever the sink does with them.
void deliver_rgba(const XImage* img, const Palette& palette, std::uint32_t width,
                  std::uint32_t height, const PixelSink& sink) {
  const Layout layout = layout_of(img, palette);
  std::vector<ChannelReader> masks;
  if (layout == Layout::Masks) {
    masks = {ChannelReader(img->red_mask), ChannelReader(img->green_mask),
             ChannelReader(img->blue_mask)};
  }
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const auto band_rows =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, (std::size_t{128} << 10) / row_bytes));
  std::unique_ptr<std::uint8_t[]> band(new std::uint8_t[row_bytes * std::min(band_rows, height)]);
  for (std::uint32_t row = 0; row < height; row += band_rows) {
    const std::uint32_t rows = std::min(band_rows, height - row);
    convert_rows(img, layout, palette, masks.data(), row, rows, width, band.get());
    sink({band.get(), row_bytes * rows});
  }
}

// Xlib ends the process when a connection breaks: its default handler exits, and so does
// GTK's. While a capture runs, the handler returns instead and the display's own exit handler
// marks the kept connection broken; the previous handler comes back after.
class ScopedIoErrors {
 public:
  ScopedIoErrors() : previous_(XSetIOErrorHandler(&ignore)) {}
  ~ScopedIoErrors() { XSetIOErrorHandler(previous_); }
  ScopedIoErrors(const ScopedIoErrors&) = delete;
  ScopedIoErrors& operator=(const ScopedIoErrors&) = delete;

 private:
  static int ignore(Display*) { return 0; }
  int (*previous_)(Display*);
};

// A shared segment mapped on our side. The connection that made it detaches the server's
// side when it lets go of it; a capture still being converted keeps our side until it is done.
struct Segment {
  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    if (shm.shmaddr != nullptr) shmdt(shm.shmaddr);
  }
  XShmSegmentInfo shm{};
  std::size_t size = 0;
};

// The process's connection to one X server, and the shared segment the server copies into.
struct Connection {
  std::string name;
  Display* dpy = nullptr;
  bool broken = false;
  std::shared_ptr<Segment> segment;  // attached on both sides
  bool shm_refused = false;  // the server cannot attach our memory (another host or namespace)
};

// The largest segment kept for the next capture however long none comes: a 1920x1080 screen
// of 32-bit pixels.
constexpr std::size_t kKeptSegmentBytes = std::size_t{1920} * 1080 * 4;

// How long a larger segment stays after the last capture made in it. Captures of a large screen
// come in runs (a user taking several, a tool polling); between runs its memory goes back.
constexpr std::chrono::milliseconds kLargeSegmentIdle{5000};

using IdleClock = std::chrono::steady_clock;

struct KeptConnection {
  std::mutex mu;
  std::optional<Connection> conn;
  // The rest is guarded by `mu` too. When the last capture made in a segment larger than
  // kKeptSegmentBytes ran (the idle time runs from then); the timer clears it when it looks.
  std::optional<IdleClock::time_point> large_used;
  std::chrono::milliseconds large_idle = kLargeSegmentIdle;
  bool timer_started = false;
  std::condition_variable timer_wake;  // the deadline moved or appeared
  std::uint64_t idle_releases = 0;
  std::condition_variable released;  // idle_releases grew
};

// Never destroyed: a capture may run while statics go, and the system frees both at exit.
KeptConnection& kept_connection() {
  static auto* kept = new KeptConnection;
  return *kept;
}

void mark_broken(Display*, void* conn) { static_cast<Connection*>(conn)->broken = true; }

// Whether the server is still there: a closed socket reads as end of file. Requests made
// later on a connection that breaks meanwhile fail through the handlers above.
bool still_connected(const Connection& c) {
  if (c.broken) return false;
  pollfd p{ConnectionNumber(c.dpy), POLLIN, 0};
  if (poll(&p, 1, 0) < 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (p.revents & POLLIN) {
    char byte;
    if (recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
  }
  return true;
}

void release_segment(Connection& c) {
  if (!c.segment) return;
  if (!c.broken) {
    ScopedXErrors errors(c.dpy);
    XShmDetach(c.dpy, &c.segment->shm);
    // Sent now, not with the next request: until the server detaches, the memory stays.
    XSync(c.dpy, False);
  }
  c.segment.reset();
}

// A captured image as the server gave it, with what its conversion needs; it refers to no
// connection, so it may be converted on any thread and outlive the capture's lock.
class X11Pixels final : public CapturedPixels {
 public:
  // `segment`: the shared segment holding the image's bytes, none for an image of its own.
  X11Pixels(XImage* img, std::shared_ptr<Segment> segment, Palette palette, std::uint32_t width,
            std::uint32_t height)
      : img_(img),
        segment_(std::move(segment)),
        palette_(std::move(palette)),
        width_(width),
        height_(height) {}
  ~X11Pixels() override {
    if (segment_) img_->data = nullptr;  // the segment's memory is not the image's to free
    XDestroyImage(img_);
  }
  X11Pixels(const X11Pixels&) = delete;
  X11Pixels& operator=(const X11Pixels&) = delete;

  void deliver(const PixelSink& sink) const override {
    deliver_rgba(img_, palette_, width_, height_, sink);
  }

 private:
  XImage* img_;
  std::shared_ptr<Segment> segment_;
  Palette palette_;
  std::uint32_t width_, height_;
};

void close_connection(std::optional<Connection>& conn) {
  if (!conn) return;
  release_segment(*conn);
  XCloseDisplay(conn->dpy);
  conn.reset();
}

// The timer's thread: gives a large segment back once it has gone unused for the idle time.
// It touches the connection only under the same mutex as the captures.
void release_idle_segments(KeptConnection& kept) {
  std::unique_lock lock(kept.mu);
  for (;;) {
    if (!kept.large_used) {
      kept.timer_wake.wait(lock);
      continue;
    }
    const IdleClock::time_point deadline = *kept.large_used + kept.large_idle;
    if (IdleClock::now() < deadline) {
      kept.timer_wake.wait_until(lock, deadline);
      continue;
    }
    kept.large_used.reset();
    if (kept.conn && kept.conn->segment && kept.conn->segment->size > kKeptSegmentBytes) {
      ScopedIoErrors io_errors;
      // Our side stays mapped while a capture made in it is still being converted.
      release_segment(*kept.conn);
      if (kept.conn->broken) close_connection(kept.conn);
    }
    ++kept.idle_releases;
    kept.released.notify_all();
  }
}

// Starts the idle time again when the kept segment is a large one (under `kept.mu`). A small
// one that replaced a large one leaves the deadline be: the timer finds nothing to give back.
void note_segment_use(KeptConnection& kept) {
  const auto& segment = kept.conn ? kept.conn->segment : nullptr;
  if (!segment || segment->size <= kKeptSegmentBytes) return;
  const bool was_waiting = kept.large_used.has_value();
  kept.large_used = IdleClock::now();
  if (!kept.timer_started) {
    try {
      // Detached, never joined: like the kept connection it outlives every capture.
      std::thread(release_idle_segments, std::ref(kept)).detach();
      kept.timer_started = true;
    } catch (const std::system_error&) {
      // No thread to give it back later: the server lets go now, and our side goes with the
      // capture's pixels.
      release_segment(*kept.conn);
      kept.large_used.reset();
      return;
    }
  }
  // A later deadline needs no wake: the timer looks again when the earlier one passes.
  if (!was_waiting) kept.timer_wake.notify_one();
}

// The colour map of a screen whose pixels are its cells, read at each capture since a program
// may change it; empty for a screen of colour masks.
AppResult<Palette> screen_palette(Display* dpy) {
  Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
  if (visual->c_class == TrueColor || visual->c_class == DirectColor) return Palette{};
  std::vector<XColor> cells(static_cast<std::size_t>(std::max(visual->map_entries, 0)));
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i].pixel = i;
  ScopedXErrors errors(dpy);
  XQueryColors(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), cells.data(),
               static_cast<int>(cells.size()));
  if (int code = errors.sync_and_take(); code != 0)
    return fail(AppError::Kind::Io, x_error_text(dpy, code));
  Palette palette(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    palette[i] = {static_cast<std::uint8_t>(cells[i].red >> 8),
                  static_cast<std::uint8_t>(cells[i].green >> 8),
                  static_cast<std::uint8_t>(cells[i].blue >> 8), 255};
  }
  return palette;
}

Unexpected<AppError> lost(const Connection& c) {
  return fail(AppError::Kind::Io, fmt::format("lost the connection to the X11 display {}", c.name));
}

Unexpected<AppError> no_monitor(std::int64_t px, std::int64_t py) {
  return fail(AppError::Kind::NotFound,
              fmt::format("no monitor contains the point ({}, {})", px, py));
}

class X11ScreenSource final : public ScreenSource {
 public:
  explicit X11ScreenSource(KeptConnection& kept) : kept_(kept), lock_(kept.mu), conn_(kept.conn) {}

  // The kept connection when it is to `name` and alive, else a new one.
  AppResult<> connect(const std::string& name) {
    if (conn_ && (conn_->name != name || !still_connected(*conn_))) close_connection(conn_);
    if (conn_) return {};
    Display* dpy = XOpenDisplay(name.c_str());
    if (!dpy)
      return fail(AppError::Kind::Unavailable, fmt::format("cannot open the X11 display {}", name));
    conn_.emplace();
    conn_->name = name;
    conn_->dpy = dpy;
    XSetIOErrorExitHandler(dpy, &mark_broken, &*conn_);
    return {};
  }

  ~X11ScreenSource() override {
    // A connection found broken goes now, so the next capture connects afresh.
    if (conn_ && conn_->broken) close_connection(conn_);
  }

  AppResult<MonitorInfo> monitor_at(std::int64_t px, std::int64_t py) override {
    Display* dpy = conn_->dpy;
    Window root = DefaultRootWindow(dpy);
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(dpy, &event_base, &error_base)) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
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
        if (!found) return no_monitor(px, py);
        return *found;
      }
      if (monitors) XRRFreeMonitors(monitors);
    }
    // Without RandR monitors the whole screen is the one monitor, at its size of now (the
    // connection's record of it is from when it opened).
    Window ignored_root;
    int gx = 0, gy = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy, root, &ignored_root, &gx, &gy, &width, &height, &border, &depth) ||
        conn_->broken) {
      return lost(*conn_);
    }
    MonitorInfo whole{0, 0, width, height, 1.0};
    if (px < 0 || py < 0 || px >= whole.width || py >= whole.height) {
      return no_monitor(px, py);
    }
    return whole;
  }

  AppResult<std::unique_ptr<CapturedPixels>> capture(const MonitorInfo& m, std::uint32_t x,
                                                     std::uint32_t y, std::uint32_t width,
                                                     std::uint32_t height) override {
    const std::int64_t left = m.x + x, top = m.y + y;
    auto read_palette = screen_palette(conn_->dpy);
    if (conn_->broken) return lost(*conn_);
    if (!read_palette) return Err(std::move(read_palette.error()));
    if (auto shared = capture_shm(left, top, width, height, *read_palette)) return shared;
    if (conn_->broken) return lost(*conn_);
    Display* dpy = conn_->dpy;
    ScopedXErrors errors(dpy);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), static_cast<int>(left),
                            static_cast<int>(top), width, height, AllPlanes, ZPixmap);
    int code = errors.sync_and_take();
    if (!img) {
      if (conn_->broken) return lost(*conn_);
      return fail(AppError::Kind::Io,
                  code ? x_error_text(dpy, code) : "the X server returned no image");
    }
    return std::unique_ptr<CapturedPixels>(
        std::make_unique<X11Pixels>(img, nullptr, std::move(*read_palette), width, height));
  }

 private:
  // A segment of at least `size` bytes attached on both sides and held by no earlier capture
  // still being converted; false when there can be none.
  bool ensure_segment(std::size_t size) {
    Connection& c = *conn_;
    if (c.segment && c.segment->size >= size && c.segment.use_count() == 1) return true;
    release_segment(c);
    auto segment = std::make_shared<Segment>();
    XShmSegmentInfo& shm = segment->shm;
    shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm.shmid < 0) return false;
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with its last attachment, also when
    // the process ends without detaching.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shm.shmaddr = nullptr;
      return false;
    }
    shm.readOnly = False;
    ScopedXErrors errors(c.dpy);
    if (!XShmAttach(c.dpy, &shm) || errors.sync_and_take() != 0 || c.broken) {
      c.shm_refused = !c.broken;
      return false;
    }
    segment->size = size;
    c.segment = std::move(segment);
    return true;
  }

  // Shared memory copy; none when the server cannot share memory with us, and the caller
  // falls back to GetImage.
  std::unique_ptr<CapturedPixels> capture_shm(std::int64_t left, std::int64_t top,
                                              std::uint32_t width, std::uint32_t height,
                                              Palette& palette) {
    Connection& c = *conn_;
    if (c.shm_refused || !XShmQueryExtension(c.dpy)) return nullptr;
    Screen* screen = DefaultScreenOfDisplay(c.dpy);
    XShmSegmentInfo unset{};
    XImage* img =
        XShmCreateImage(c.dpy, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen), ZPixmap,
                        nullptr, &unset, width, height);
    if (!img) return nullptr;
    const std::size_t size = static_cast<std::size_t>(img->bytes_per_line) * height;
    bool got = false;
    if (ensure_segment(size)) {
      img->data = c.segment->shm.shmaddr;
      img->obdata = reinterpret_cast<char*>(&c.segment->shm);
      ScopedXErrors errors(c.dpy);
      got = XShmGetImage(c.dpy, DefaultRootWindow(c.dpy), img, static_cast<int>(left),
                         static_cast<int>(top), AllPlanes) &&
            errors.sync_and_take() == 0 && !c.broken;
    }
    if (got) {
      auto pixels = std::make_unique<X11Pixels>(img, c.segment, std::move(palette), width, height);
      note_segment_use(kept_);
      return pixels;
    }
    img->data = nullptr;
    XDestroyImage(img);
    return nullptr;
  }

  KeptConnection& kept_;
  std::unique_lock<std::mutex> lock_;
  ScopedIoErrors io_errors_;
  std::optional<Connection>& conn_;
};

}  // namespace

namespace detail {

std::chrono::milliseconds set_large_segment_idle(std::chrono::milliseconds idle) {
  KeptConnection& kept = kept_connection();
  std::lock_guard lock(kept.mu);
  const auto previous = kept.large_idle;
  kept.large_idle = idle;
  kept.timer_wake.notify_one();
  return previous;
}

std::uint64_t large_segment_idle_ends() {
  KeptConnection& kept = kept_connection();
  std::lock_guard lock(kept.mu);
  return kept.idle_releases;
}

bool wait_large_segment_idle_end(std::uint64_t seen, std::chrono::milliseconds timeout) {
  KeptConnection& kept = kept_connection();
  std::unique_lock lock(kept.mu);
  return kept.released.wait_for(lock, timeout, [&] { return kept.idle_releases > seen; });
}

}  // namespace detail

AppResult<std::unique_ptr<ScreenSource>> open_x11_screen_source() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name)
    return fail(AppError::Kind::Unavailable, "no X11 display: DISPLAY is not set");
  if (auto ready = load_x11_client(); !ready) return Err(std::move(ready.error()));
  auto source = std::make_unique<X11ScreenSource>(kept_connection());
  if (auto connected = source->connect(name); !connected) return Err(connected.error());
  return std::unique_ptr<ScreenSource>(std::move(source));
}

}  // namespace zephyn::desktops
