// Screen capture: argument texts, the order of the checks, clipping and scaling on a made-up
// screen, and real pixels from a private X server.
#include "desktops/screenshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "desktops/x11_screen.h"
#include "media_fixture.h"
#include "shell/ipc.h"
#include "x11_pattern.h"

namespace zephyn::desktops {
namespace {

TEST(ScreenshotArgs, DecimalTextsAreReadStrictly) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> signed_cases{
      {"0", 0},
      {"+7", 7},
      {"-0", 0},
      {"-20", -20},
      {"-2147483648", kMin},
      {"2147483647", kMax},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12.5", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"+-1", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (const auto& [text, want] : signed_cases) EXPECT_EQ(parse_i32_text(text), want) << text;

  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> unsigned_cases{
      {"0", 0u},
      {"+640", 640u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.0", std::nullopt},
      {" 5", std::nullopt}};
  for (const auto& [text, want] : unsigned_cases) EXPECT_EQ(parse_u32_text(text), want) << text;
}

TEST(ScreenshotArea, IsClippedToTheMonitorThenScaled) {
  struct Case {
    double scale;
    std::int32_t x, y;
    std::uint32_t w, h;
    std::optional<PixelArea> want;
  };
  constexpr auto kMaxU = std::numeric_limits<std::uint32_t>::max();
  constexpr auto kMinI = std::numeric_limits<std::int32_t>::min();
  const std::vector<Case> cases{
      {1.0, -20, 0, 100, 50, PixelArea{0, 0, 100, 50}},
      {1.0, 190, 90, 100, 50, PixelArea{190, 90, 10, 10}},
      {1.0, 200, 0, 10, 10, std::nullopt},
      {1.0, 5000, 0, 10, 10, std::nullopt},
      {1.0, 0, 0, 0, 10, std::nullopt},
      {1.0, 0, 0, 10, 0, std::nullopt},
      {1.0, kMinI, kMinI, kMaxU, kMaxU, PixelArea{0, 0, 200, 100}},
      {1.0, 199, 99, kMaxU, kMaxU, PixelArea{199, 99, 1, 1}},
      {1.5, 0, 0, 100, 100, PixelArea{0, 0, 150, 150}},
      {1.5, 1, 1, 1, 1, PixelArea{1, 1, 1, 1}},
      {1.25, 3, 3, 3, 3, PixelArea{3, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    // A 200x100 monitor whose corner is not the desktop's: offsets stay monitor-relative.
    MonitorInfo m{300, 40, 200, c.scale == 1.0 ? 100u : 200u, c.scale};
    auto area = clip_capture_area(m, c.x, c.y, c.w, c.h);
    SCOPED_TRACE(::testing::Message()
                 << c.x << "," << c.y << " " << c.w << "x" << c.h << " @" << c.scale);
    ASSERT_EQ(static_cast<bool>(area), c.want.has_value()) << (area ? "" : area.error().text());
    if (!c.want) continue;
    EXPECT_EQ(area->x, c.want->x);
    EXPECT_EQ(area->y, c.want->y);
    EXPECT_EQ(area->width, c.want->width);
    EXPECT_EQ(area->height, c.want->height);
  }
}

// A screen of one monitor whose captures are a counting pattern, recording what was asked.
class FakeScreen : public ScreenSource {
 public:
  static inline std::optional<MonitorInfo> monitor;
  static inline std::vector<PixelArea> captures;

  AppResult<MonitorInfo> monitor_at(std::int64_t, std::int64_t) override {
    if (!monitor) return fail(AppError::Kind::NotFound, "no monitor here");
    return *monitor;
  }
  // Handed over in pieces of these sizes in turn (bytes; the last piece takes what is left),
  // so that pieces split the three-byte groups of the Base64 at every place.
  static inline std::vector<std::size_t> pieces{1 << 20};
  // Bytes short of the whole (a source that loses some) or past it.
  static inline std::ptrdiff_t size_error = 0;

  // A counting pattern of the area's size (give or take size_error), handed over in pieces;
  // made only when delivered.
  class Pattern : public CapturedPixels {
   public:
    explicit Pattern(std::size_t bytes) : bytes_(bytes) {}
    void deliver(const PixelSink& sink) const override {
      ++deliveries;
      std::vector<std::uint8_t> px(bytes_);
      for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i);
      std::span<const std::uint8_t> rest(px);
      for (std::size_t i = 0; !rest.empty(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], rest.size());
        sink(rest.first(n));
        rest = rest.subspan(n);
      }
    }

   private:
    std::size_t bytes_;
  };
  static inline int deliveries = 0;

  AppResult<std::unique_ptr<CapturedPixels>> capture(const MonitorInfo&, std::uint32_t x,
                                                     std::uint32_t y, std::uint32_t w,
                                                     std::uint32_t h) override {
    captures.push_back({x, y, w, h});
    return std::unique_ptr<CapturedPixels>(
        std::make_unique<Pattern>(static_cast<std::size_t>(w) * h * 4 + size_error));
  }
  static AppResult<std::unique_ptr<ScreenSource>> open() {
    return std::unique_ptr<ScreenSource>(std::make_unique<FakeScreen>());
  }
  static AppResult<std::unique_ptr<ScreenSource>> unavailable() {
    return fail(AppError::Kind::Unavailable, "no X11 display: DISPLAY is not set");
  }
};

TEST(Screenshot, ChecksRunInOrderAndTheFirstFailureIsTheReply) {
  FakeScreen::monitor = MonitorInfo{0, 0, 1920, 1080, 1.0};
  using Kind = AppError::Kind;
  struct Case {
    ScreenshotArgs args;
    bool screen;
    std::string error;
    Kind kind;
  };
  // The screen's own failure keeps its kind under the step's prefix.
  const std::vector<Case> cases{
      {{"x", "0", "10", "10"},
       false,
       "获取屏幕信息失败: no X11 display: DISPLAY is not set",
       Kind::Unavailable},
      {{"1.5", "y", "-1", "h"}, true, "无效的 x 坐标参数", Kind::InvalidArgument},
      {{"0", " 1", "-1", "h"}, true, "无效的 y 坐标参数", Kind::InvalidArgument},
      {{"0", "0", "-1", "h"}, true, "无效的宽度参数", Kind::InvalidArgument},
      {{"0", "0", "10", "-0"}, true, "无效的高度参数", Kind::InvalidArgument},
      {{"1920", "0", "10", "10"},
       true,
       "截图失败: the area 10x10 at (1920, 0) lies outside the 1920x1080 monitor",
       Kind::InvalidArgument},
  };
  for (const auto& c : cases) {
    auto r = take_screenshot(c.args, c.screen ? &FakeScreen::open : &FakeScreen::unavailable);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind) << c.error;
  }
  FakeScreen::monitor.reset();
  auto none = take_screenshot({"bad", "0", "1", "1"}, &FakeScreen::open);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "获取屏幕信息失败: no monitor here");
  EXPECT_EQ(none.error().kind(), Kind::NotFound);
}

// The capture's area is capped (its bytes and their Base64 text are held at once): a larger
// one fails before the screen is asked for a single pixel.
TEST(Screenshot, AnAreaLargerThanTheCapIsRefusedBeforeTheCapture) {
  struct Case {
    MonitorInfo monitor;
    ScreenshotArgs args;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {{0, 0, 16384, 16384, 1.0}, {"0", "0", "16384", "16384"}, std::nullopt},
      {{0, 0, 30000, 100, 1.0}, {"0", "0", "30000", "100"}, std::nullopt},
      {{0, 0, 16385, 16384, 1.0},
       {"0", "0", "16385", "16384"},
       "截图失败: the area of 16385x16384 pixels is larger than one capture may take "
       "(16384x16384 pixels)"},
      {{0, 0, 12000, 12000, 1.5},
       {"0", "0", "12000", "12000"},
       "截图失败: the area of 18000x18000 pixels is larger than one capture may take "
       "(16384x16384 pixels)"},
  };
  for (const auto& c : cases) {
    FakeScreen::monitor = c.monitor;
    FakeScreen::captures.clear();
    // Only the capture is asked for: the pixels are never made or encoded here.
    auto r = capture_screenshot(c.args, &FakeScreen::open);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), *c.error);
      EXPECT_EQ(r.error().kind(), AppError::Kind::LimitReached);
      EXPECT_TRUE(FakeScreen::captures.empty());
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(FakeScreen::captures.size(), 1u);
    }
  }
}

// The capture and its encoding are two steps: nothing is converted until the encoding asks.
TEST(Screenshot, CaptureHandsOverPixelsThatAreConvertedOnlyWhenEncoded) {
  FakeScreen::monitor = MonitorInfo{0, 0, 10, 10, 1.0};
  FakeScreen::deliveries = 0;
  auto shot = capture_screenshot({"0", "0", "2", "3"}, &FakeScreen::open);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(FakeScreen::deliveries, 0);
  EXPECT_EQ(shot->area.width, 2u);
  EXPECT_EQ(shot->area.height, 3u);
  auto text = encode_screenshot(*shot);
  ASSERT_TRUE(text);
  EXPECT_EQ(FakeScreen::deliveries, 1);
  std::string bytes;
  for (int i = 0; i < 24; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(*text, text::base64_encode(bytes, false));
}

TEST(Screenshot, RepliesTheScaledPixelsAsUnpaddedBase64) {
  FakeScreen::monitor = MonitorInfo{0, 0, 1000, 1000, 1.5};
  FakeScreen::captures.clear();
  auto r = take_screenshot({"+2", "-0", "100", "100"}, &FakeScreen::open);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(FakeScreen::captures.size(), 1u);
  EXPECT_EQ(FakeScreen::captures[0].x, 3u);
  EXPECT_EQ(FakeScreen::captures[0].width, 150u);
  EXPECT_EQ(FakeScreen::captures[0].height, 150u);
  auto bytes = text::base64_decode(*r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 90000u);
  // 90000 bytes is a multiple of 3: no padding; 1x1 (4 bytes) would need "==" padded.
  FakeScreen::monitor = MonitorInfo{0, 0, 10, 10, 1.0};
  auto one = take_screenshot({"0", "0", "1", "1"}, &FakeScreen::open);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, text::base64_encode(std::string("\x00\x01\x02\x03", 4), false));
  EXPECT_EQ(one->find('='), std::string::npos);
}

TEST(Screenshot, PixelsArrivingInPiecesMakeTheBase64OfTheWhole) {
  FakeScreen::monitor = MonitorInfo{0, 0, 100, 100, 1.0};
  std::string whole;
  for (std::uint8_t i = 0; i < 7 * 5 * 4; ++i) whole.push_back(static_cast<char>(i));
  const std::string expected = text::base64_encode(whole, false);
  const std::vector<std::vector<std::size_t>> splits{{1}, {2},  {4},   {1, 1, 5}, {2, 2, 7},
                                                     {3}, {28}, {139}, {140}};
  for (const auto& split : splits) {
    FakeScreen::pieces = split;
    auto r = take_screenshot({"0", "0", "7", "5"}, &FakeScreen::open);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected) << split.front();
    // The reply is the same text as a JSON string, written as it stands.
    auto shot = capture_screenshot({"0", "0", "7", "5"}, &FakeScreen::open);
    ASSERT_TRUE(shot);
    auto reply = screenshot_reply(*shot);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(shell::write_json({{"ok", *reply}}), "{\"ok\":\"" + expected + "\"}");
  }
  // Pieces larger than the encoder's scratch area, split inside a three-byte group.
  FakeScreen::monitor = MonitorInfo{0, 0, 200, 100, 1.0};
  std::string large;
  for (std::size_t i = 0; i < 200 * 100 * 4; ++i) large.push_back(static_cast<char>(i));
  for (const auto& split : std::vector<std::vector<std::size_t>>{{1 << 20}, {49153}, {65536, 1}}) {
    FakeScreen::pieces = split;
    auto r = take_screenshot({"0", "0", "200", "100"}, &FakeScreen::open);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, text::base64_encode(large, false)) << split.front();
  }
  FakeScreen::pieces = {1 << 20};
  for (std::ptrdiff_t error : {-1, 1}) {
    FakeScreen::size_error = error;
    auto r = take_screenshot({"0", "0", "7", "5"}, &FakeScreen::open);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("截图失败: the screen gave {} bytes of 140", 140 + error));
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    auto shot = capture_screenshot({"0", "0", "7", "5"}, &FakeScreen::open);
    ASSERT_TRUE(shot);
    auto reply = screenshot_reply(*shot);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), r.error().text());
  }
  FakeScreen::size_error = 0;
}

std::vector<std::uint8_t> crop(const std::vector<std::uint8_t>& full, int full_width, int x, int y,
                               int w, int h) {
  std::vector<std::uint8_t> out;
  for (int row = y; row < y + h; ++row) {
    auto* start = &full[(static_cast<std::size_t>(row) * full_width + x) * 4];
    out.insert(out.end(), start, start + static_cast<std::size_t>(w) * 4);
  }
  return out;
}

class X11Screenshot : public ::testing::Test {
 protected:
  void start(const std::string& screen) {
    xvfb_ = std::make_unique<testing::Xvfb>(screen);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }
  void TearDown() override { unsetenv("DISPLAY"); }
  std::vector<std::uint8_t> shot(const ScreenshotArgs& args) {
    auto r = take_screenshot(args, &open_x11_screen_source);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r) return {};
    auto bytes = text::base64_decode(*r);
    EXPECT_TRUE(bytes);
    return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end())
                 : std::vector<std::uint8_t>{};
  }
  std::unique_ptr<testing::Xvfb> xvfb_;
};

struct OwnSegment {
  long long id;
  std::size_t size;
  bool operator==(const OwnSegment&) const = default;
};

// The shared memory segments this process made that are still there (attached on either
// side), by id.
std::vector<OwnSegment> own_segments() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the column names
  std::vector<OwnSegment> segments;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long key, id, perms, cpid;
    std::size_t size;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == ::getpid())
      segments.push_back({id, size});
  }
  std::sort(segments.begin(), segments.end(),
            [](const OwnSegment& a, const OwnSegment& b) { return a.id < b.id; });
  return segments;
}

// The idle time of a large segment, set for one test and put back after it.
class LargeSegmentIdle {
 public:
  explicit LargeSegmentIdle(std::chrono::milliseconds idle)
      : previous_(detail::set_large_segment_idle(idle)) {}
  ~LargeSegmentIdle() { detail::set_large_segment_idle(previous_); }
  LargeSegmentIdle(const LargeSegmentIdle&) = delete;
  LargeSegmentIdle& operator=(const LargeSegmentIdle&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// A capture reuses the kept segment when it fits; a larger capture replaces it. A segment up
// to full HD stays however long no capture comes; a larger one stays while captures keep
// coming and goes back once none has come for the idle time, after which captures work as
// before. (Until the idle time was added, a large segment went after each capture.)
TEST_F(X11Screenshot, SegmentsStayWhileCapturesFitAndALargeOneGoesWhenIdle) {
  start("3840x2160x24");
  const auto expected = testing::draw_pattern(xvfb_->display(), 400, 300);
  auto idle = std::make_unique<LargeSegmentIdle>(std::chrono::hours(1));
  constexpr std::size_t kSmall = std::size_t{640} * 480 * 4;
  constexpr std::size_t kUhd = std::size_t{3840} * 2160 * 4;
  const struct {
    const char* width;
    const char* height;
    std::size_t kept;  // the size of the one segment kept after it
    bool reused;       // the same segment as after the capture before
  } cases[] = {
      {"640", "480", kSmall, false}, {"640", "480", kSmall, true}, {"400", "300", kSmall, true},
      {"3840", "2160", kUhd, false}, {"3840", "2160", kUhd, true}, {"1920", "1080", kUhd, true},
      {"400", "300", kUhd, true},    {"3000", "2000", kUhd, true},
  };
  std::vector<OwnSegment> before;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.width) + "x" + k.height);
    const auto pixels = shot({"0", "0", k.width, k.height});
    EXPECT_EQ(pixels.size(), std::stoul(k.width) * std::stoul(k.height) * 4);
    if (std::string(k.width) == "400") {
      EXPECT_EQ(pixels, expected);
    }
    const auto kept = own_segments();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].size, k.kept);
    EXPECT_EQ(!before.empty() && kept == before, k.reused);
    before = kept;
  }

  // A capture whose pixels are not converted yet holds the segment: the next one is made in a
  // new one, and the held one stays mapped until those pixels go.
  auto held = capture_screenshot({"0", "0", "400", "300"}, &open_x11_screen_source);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(own_segments(), before);
  EXPECT_EQ(shot({"0", "0", "3840", "2160"}).size(), kUhd);
  auto both = own_segments();
  ASSERT_EQ(both.size(), 2u);
  if (both[0] != before[0]) std::swap(both[0], both[1]);
  EXPECT_EQ(both[0], before[0]);
  EXPECT_EQ(both[1].size, kUhd);
  auto text = encode_screenshot(*held);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text::base64_decode(*text), std::string(expected.begin(), expected.end()));
  held->pixels.reset();
  EXPECT_EQ(own_segments(), std::vector<OwnSegment>{both[1]});

  // Once captures stop for the idle time, the large segment goes.
  const std::uint64_t ends = detail::large_segment_idle_ends();
  idle = std::make_unique<LargeSegmentIdle>(std::chrono::milliseconds(20));
  ASSERT_TRUE(detail::wait_large_segment_idle_end(ends, std::chrono::seconds(30)));
  EXPECT_EQ(own_segments(), std::vector<OwnSegment>{});
  EXPECT_EQ(shot({"0", "0", "400", "300"}), expected);
  ASSERT_EQ(own_segments().size(), 1u);
  EXPECT_EQ(own_segments()[0].size, std::size_t{400} * 300 * 4);

  // A segment up to full HD outlives the idle time, also one made while a large one was
  // kept.
  idle = std::make_unique<LargeSegmentIdle>(std::chrono::hours(1));
  held = capture_screenshot({"0", "0", "3840", "2160"}, &open_x11_screen_source);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(shot({"0", "0", "1920", "1080"}).size(), std::size_t{1920} * 1080 * 4);
  held->pixels.reset();
  const std::uint64_t later = detail::large_segment_idle_ends();
  idle = std::make_unique<LargeSegmentIdle>(std::chrono::milliseconds(20));
  ASSERT_TRUE(detail::wait_large_segment_idle_end(later, std::chrono::seconds(30)));
  const auto full_hd = own_segments();
  ASSERT_EQ(full_hd.size(), 1u);
  EXPECT_EQ(full_hd[0].size, std::size_t{1920} * 1080 * 4);
  EXPECT_EQ(shot({"0", "0", "400", "300"}), expected);
  EXPECT_EQ(own_segments(), full_hd);
}

// Captures from several threads, each of an area of its own, while the idle time keeps running
// out: a segment whose capture is still being converted is neither written over by the next
// capture nor let go on our side, so every capture's pixels are its own.
TEST_F(X11Screenshot, ConcurrentCapturesKeepTheirPixelsWhileLargeSegmentsComeAndGo) {
  start("2000x1100x24");
  const auto expected = testing::draw_pattern(xvfb_->display(), 2000, 1100);
  LargeSegmentIdle idle(std::chrono::milliseconds(1));
  constexpr int kWidth = 1960;  // 1960x1100 needs more than a full HD segment holds
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const int x = 8 * ((t + i) % 4);
        auto r = take_screenshot({std::to_string(x), "0", std::to_string(kWidth), "1100"},
                                 &open_x11_screen_source);
        const auto bytes = r ? text::base64_decode(*r) : std::nullopt;
        const auto want = crop(expected, 2000, x, 0, kWidth, 1100);
        if (!bytes || *bytes != std::string(want.begin(), want.end())) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Every depth Xvfb offers: 24 and 32-bit words rewritten directly, the colour masks of 15, 16
// and 30 bits (each channel shown as its nearest 8-bit level), and the colour map of depth 8.
TEST_F(X11Screenshot, CapturesThePixelsDrawnByteForByteAtEachDepth) {
  for (const char* screen : {"320x240x24", "320x240x16", "320x240x15", "320x240x30", "320x240x8"}) {
    SCOPED_TRACE(screen);
    start(screen);
    auto expected = testing::draw_pattern(xvfb_->display(), 320, 240);
    ASSERT_EQ(expected.size(), 320u * 240 * 4);
    EXPECT_EQ(shot({"0", "0", "320", "240"}), expected);
    EXPECT_EQ(shot({"-20", "10", "100", "50"}), crop(expected, 320, 0, 10, 100, 50));
    EXPECT_EQ(shot({"300", "230", "100", "100"}), crop(expected, 320, 300, 230, 20, 10));
    // Rows whose pixels are not a multiple of four wide.
    EXPECT_EQ(shot({"5", "3", "7", "9"}), crop(expected, 320, 5, 3, 7, 9));
  }
}

// The connection is kept from one capture to the next; a server that goes away between two
// captures is an error for the one after, not the end of the process.
TEST_F(X11Screenshot, OutlivesADisplayThatGoesAway) {
  // A number far above the lowest free ones the other tests' servers take: once this server
  // goes, a server starting meanwhile would bind the freed socket before it sees the lock
  // below, and the capture would reach it.
  for (int tries = 0; !xvfb_ && tries < 20; ++tries) {
    try {
      xvfb_ = std::make_unique<testing::Xvfb>("320x240x24", 3000 + (::getpid() + tries) % 20000);
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(xvfb_) << "no free display number above 3000";
  setenv("DISPLAY", xvfb_->display().c_str(), 1);
  EXPECT_EQ(shot({"0", "0", "320", "240"}), testing::draw_pattern(xvfb_->display(), 320, 240));
  const std::string gone = xvfb_->display();
  xvfb_.reset();
  // The number stays ours while the capture tries it: no server takes a display whose lock
  // names a living process.
  const std::string lock = "/tmp/.X" + gone.substr(1) + "-lock";
  const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
  ASSERT_GE(held, 0) << "another server took " << gone << " as soon as it was free";
  const std::string pid = fmt::format("{:>10}\n", ::getpid());
  ASSERT_EQ(::write(held, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
  ::close(held);
  auto r = take_screenshot({"0", "0", "1", "1"}, &open_x11_screen_source);
  ::unlink(lock.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "获取屏幕信息失败: cannot open the X11 display " + gone);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Unavailable);
  // A new server, perhaps under the same name, and a larger screen than the kept memory.
  start("400x300x24");
  auto expected = testing::draw_pattern(xvfb_->display(), 400, 300);
  EXPECT_EQ(shot({"0", "0", "400", "300"}), expected);
  EXPECT_EQ(shot({"3", "5", "7", "11"}), crop(expected, 400, 3, 5, 7, 11));
}

TEST_F(X11Screenshot, UsesTheMonitorThatHoldsTheProbePoint) {
  start("640x480x24");
  auto expected = testing::draw_pattern(xvfb_->display(), 640, 480);
  // One monitor away from the origin, replacing the output's own.
  ASSERT_TRUE(testing::set_only_monitor(xvfb_->display(), 64, 32, 200, 150));
  EXPECT_EQ(shot({"0", "0", "10", "4"}), crop(expected, 640, 64, 32, 10, 4));
  // Clipped at the monitor's edge, not the screen's.
  EXPECT_EQ(shot({"190", "140", "50", "50"}), crop(expected, 640, 254, 172, 10, 10));
}

// The server refuses an area that a monitor holds but the screen does not: its error is the
// reply, through shared memory and the plain request alike, and the connection goes on.
TEST_F(X11Screenshot, AnAreaBeyondTheScreenIsTheServersErrorAndTheNextCaptureWorks) {
  start("320x240x24");
  auto expected = testing::draw_pattern(xvfb_->display(), 320, 240);
  ASSERT_TRUE(testing::set_only_monitor(xvfb_->display(), 0, 0, 2000, 2000));
  for (int round = 0; round < 2; ++round) {
    auto r = take_screenshot({"0", "0", "400", "300"}, &open_x11_screen_source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "截图失败: X error 8: BadMatch (invalid parameter attributes)");
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(shot({"0", "0", "320", "240"}), expected);
  }
}

TEST_F(X11Screenshot, ReportsAScreenWithoutTheProbePointOrADisplay) {
  start("64x64x24");
  auto r = take_screenshot({"x", "0", "1", "1"}, &open_x11_screen_source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "获取屏幕信息失败: no monitor contains the point (100, 100)");
  EXPECT_EQ(r.error().kind(), AppError::Kind::NotFound);
  unsetenv("DISPLAY");
  auto none = take_screenshot({"0", "0", "1", "1"}, &open_x11_screen_source);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "获取屏幕信息失败: no X11 display: DISPLAY is not set");
}

}  // namespace
}  // namespace zephyn::desktops
