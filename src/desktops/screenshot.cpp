#include "desktops/screenshot.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/async.h"
#include "base/text.h"
#include "desktops/x11_screen.h"
#include "shell/ipc.h"

namespace zephyn::desktops {
namespace {

// The point whose monitor is captured.
constexpr std::int64_t kProbeX = 100, kProbeY = 100;

// Digits only, accumulated with an overflow check against `limit`.
std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

// Makes the memory of a large buffer not yet written: huge pages under its whole 2 MiB pages,
// then every page at once. A fresh screen's text faulted in 4 KiB at a time costs more than
// writing it, and so do the few hundred faults of its unaligned ends where a fault is dear (a
// virtual machine). A kernel without MADV_POPULATE_WRITE (before 5.14) faults them as before.
void prepare_pages(const void* start, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  const auto from = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto to = (begin + bytes) & ~(kHuge - 1);
  if (to <= from) return;
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  const auto first = begin & ~(kPage - 1);
  ::madvise(reinterpret_cast<void*>(first), begin + bytes - first, MADV_POPULATE_WRITE);
#endif
}

void append(std::string& out, const char* bytes, std::size_t n) { out.append(bytes, n); }
void append(std::vector<std::uint8_t>& out, const char* bytes, std::size_t n) {
  out.insert(out.end(), bytes, bytes + n);
}

// Unpadded Base64 of bytes that arrive in pieces of any size, appended to `Buffer` after what
// it already holds. Up to two bytes wait for the next piece, so that every piece encoded is a
// multiple of three bytes. The buffer is reserved, not filled, up front: each piece is encoded
// into a small scratch area that stays in cache and appended, so the text is written once.
template <class Buffer>
class Base64Stream {
 public:
  // Room for the text of `size` bytes and `after` more bytes behind it.
  Base64Stream(Buffer start, std::uint64_t size, std::size_t after)
      : out_(std::move(start)),
        end_(out_.size() + text::base64_length(size)),
        scratch_(new char[text::base64_length(kPiece)]) {
    out_.reserve(end_ + after);
    prepare_pages(out_.data(), out_.capacity());
  }
  void add(std::span<const std::uint8_t> bytes) {
    received_ += bytes.size();
    if (out_.size() + text::base64_length(held_ + bytes.size()) > end_) return;  // too many
    while (held_ > 0 && held_ < 3 && !bytes.empty()) {
      held_bytes_[held_++] = bytes.front();
      bytes = bytes.subspan(1);
    }
    if (held_ == 3) {
      encode({held_bytes_, 3});
      held_ = 0;
    }
    const std::size_t whole = bytes.size() / 3 * 3;
    encode(bytes.first(whole));
    for (std::uint8_t b : bytes.subspan(whole)) held_bytes_[held_++] = b;
  }
  std::uint64_t received() const { return received_; }
  Buffer finish() {
    encode({held_bytes_, held_});
    held_ = 0;
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kPiece = 3 << 14;  // 48 KiB in, 64 KiB out

  void encode(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const auto piece = bytes.first(std::min(bytes.size(), kPiece));
      const std::size_t n = text::base64_encode_into(
          {reinterpret_cast<const char*>(piece.data()), piece.size()}, scratch_.get());
      append(out_, scratch_.get(), n);
      bytes = bytes.subspan(piece.size());
    }
  }
  Buffer out_;
  std::size_t end_;
  std::unique_ptr<char[]> scratch_;
  std::uint8_t held_bytes_[3] = {};
  std::size_t held_ = 0;
  std::uint64_t received_ = 0;
};

// The capture's Base64 appended to `start`, `after` bytes of room left behind it.
template <class Buffer>
AppResult<Buffer> encode_into(const CapturedScreenshot& shot, Buffer start, std::size_t after) {
  const std::uint64_t size = std::uint64_t{shot.area.width} * shot.area.height * 4;
  // Each band is encoded as it arrives, so the RGBA bytes never exist as one whole buffer.
  Base64Stream<Buffer> encoded(std::move(start), size, after);
  shot.pixels->deliver([&](std::span<const std::uint8_t> band) { encoded.add(band); });
  if (encoded.received() != size) {
    return fail(AppError::Kind::Io,
                fmt::format("截图失败: the screen gave {} bytes of {}", encoded.received(), size));
  }
  return encoded.finish();
}

}  // namespace

std::optional<std::int32_t> parse_i32_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 31;  // |INT32_MIN|
  auto magnitude = parse_digits(text, kMaxMagnitude);
  if (!magnitude) return std::nullopt;
  if (!negative && *magnitude == kMaxMagnitude) return std::nullopt;
  auto signed_value = static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(negative ? -signed_value : signed_value);
}

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto value = parse_digits(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

AppResult<PixelArea> clip_capture_area(const MonitorInfo& m, std::int32_t x, std::int32_t y,
                                       std::uint32_t width, std::uint32_t height) {
  // 64-bit throughout: x + width alone reaches past 32 bits.
  const std::int64_t mw = m.width, mh = m.height;
  const std::int64_t left = std::clamp<std::int64_t>(x, 0, mw);
  const std::int64_t top = std::clamp<std::int64_t>(y, 0, mh);
  const std::int64_t right = std::min<std::int64_t>(left + width, mw);
  const std::int64_t bottom = std::min<std::int64_t>(top + height, mh);
  if (right <= left || bottom <= top) {
    return fail(AppError::Kind::InvalidArgument,
                fmt::format("the area {}x{} at ({}, {}) lies outside the {}x{} monitor", width,
                            height, x, y, m.width, m.height));
  }
  auto scaled = [&](std::int64_t v) {
    return static_cast<std::uint32_t>(std::trunc(static_cast<double>(v) * m.scale));
  };
  PixelArea area{scaled(left), scaled(top), scaled(right - left), scaled(bottom - top)};
  if (area.width == 0 || area.height == 0) {
    return fail(AppError::Kind::InvalidArgument, "the area is less than one device pixel");
  }
  return area;
}

AppResult<CapturedScreenshot> capture_screenshot(const ScreenshotArgs& args,
                                                 ScreenSourceOpener open_source) {
  auto source = open_source();
  if (!source) return Err(source.error().with_prefix("获取屏幕信息失败"));
  auto monitor = (*source)->monitor_at(kProbeX, kProbeY);
  if (!monitor) return Err(monitor.error().with_prefix("获取屏幕信息失败"));

  auto x = parse_i32_text(args.x);
  if (!x) return fail(AppError::Kind::InvalidArgument, "无效的 x 坐标参数");
  auto y = parse_i32_text(args.y);
  if (!y) return fail(AppError::Kind::InvalidArgument, "无效的 y 坐标参数");
  auto width = parse_u32_text(args.width);
  if (!width) return fail(AppError::Kind::InvalidArgument, "无效的宽度参数");
  auto height = parse_u32_text(args.height);
  if (!height) return fail(AppError::Kind::InvalidArgument, "无效的高度参数");

  auto area = clip_capture_area(*monitor, *x, *y, *width, *height);
  if (!area) return Err(area.error().with_prefix("截图失败"));
  if (std::uint64_t{area->width} * area->height > kMaxCapturePixels) {
    return fail(
        AppError::Kind::LimitReached,
        fmt::format("截图失败: the area of {}x{} pixels is larger than one capture may take "
                    "(16384x16384 pixels)",
                    area->width, area->height));
  }
  auto captured = (*source)->capture(*monitor, area->x, area->y, area->width, area->height);
  if (!captured) return Err(captured.error().with_prefix("截图失败"));
  return CapturedScreenshot{std::move(*captured), *area};
}

AppResult<std::string> encode_screenshot(const CapturedScreenshot& shot) {
  return encode_into(shot, std::string(), 0);
}

AppResult<nlohmann::json> screenshot_reply(const CapturedScreenshot& shot) {
  // The reply is the JSON string of the text, written as it stands: Base64 needs no escapes.
  auto text = encode_into(shot, std::vector<std::uint8_t>{'"'}, 1);
  if (!text) return Err(std::move(text.error()));
  text->push_back('"');
  return shell::raw_json(std::move(*text));
}

AppResult<std::string> take_screenshot(const ScreenshotArgs& args, ScreenSourceOpener open_source) {
  auto captured = capture_screenshot(args, open_source);
  if (!captured) return Err(std::move(captured.error()));
  return encode_screenshot(*captured);
}

CommandResult screenshot(std::string x, std::string y, std::string width, std::string height,
                         CommandContext& ctx) {
  ScreenshotArgs args{std::move(x), std::move(y), std::move(width), std::move(height)};
  shell::Responder responder = ctx.defer_reply();
  // The screen is read on the blocking pool too: a large capture must not hold up the main
  // loop. Captures still never overlap: the screen's connection is held through each one.
  ctx.app().runtime().post_blocking([responder, args = std::move(args)]() mutable {
    auto captured = capture_screenshot(args, &open_x11_screen_source);
    if (!captured) {
      responder.reject(captured.error().text());
      return;
    }
    CapturedScreenshot shot = std::move(*captured);
    auto reply = screenshot_reply(shot);
    shot.pixels.reset();  // the raw pixels go before the reply's copies are made
    if (!reply) {
      responder.reject(reply.error().text());
    } else {
      responder.resolve(std::move(*reply));
    }
  });
  return nlohmann::json(nullptr);  // not sent: the responder answers
}

void register_screenshot_commands(CommandRegistry& registry) {
  // Every argument must be a string before the screen is looked at.
  registry.add_sync<&screenshot>(command_name::screenshot, arg<std::string, "x">,
                                 arg<std::string, "y">, arg<std::string, "width">,
                                 arg<std::string, "height">);
}

}  // namespace zephyn::desktops
