// The desktop module's own computations: the scale info from the desktop's settings, where
// the tray pop-up goes, the tray rectangle's record text and the payload map.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktops/tray.h"
#include "desktops/window_metrics.h"
#include "desktops/window_payload.h"

namespace zephyn::desktops {
namespace {

using nlohmann::json;
using shell::LogicalPosition;
using shell::LogicalSize;
using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::ScreenPoint;

// The cases show the rules. An absent, zero or negative dpi gives 96, and any other dpi is rounded
// to the nearest whole number, so 143.5 becomes 144. system_scale is dpi over 96, so 120 gives
// 1.25. An absent, zero or negative text scale gives 1.0. A text scale 0.005 from 1 does not count
// as text scaling, while 0.01 away does.
TEST(ScaleInfo, FromXftDpiAndTextScale) {
  struct Case {
    const char* name;
    std::optional<double> dpi, text_scale;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt,
       R"({"system_dpi":96,"system_scale":1.0,"text_scale":1.0,"has_text_scaling":false})"},
      {"120 dpi", 120.0, 1.0,
       R"({"system_dpi":120,"system_scale":1.25,"text_scale":1.0,"has_text_scaling":false})"},
      {"144 dpi", 144.0, std::nullopt,
       R"({"system_dpi":144,"system_scale":1.5,"text_scale":1.0,"has_text_scaling":false})"},
      {"dpi rounded", 143.5, std::nullopt,
       R"({"system_dpi":144,"system_scale":1.5,"text_scale":1.0,"has_text_scaling":false})"},
      {"dpi 0", 0.0, std::nullopt,
       R"({"system_dpi":96,"system_scale":1.0,"text_scale":1.0,"has_text_scaling":false})"},
      {"negative dpi", -120.0, std::nullopt,
       R"({"system_dpi":96,"system_scale":1.0,"text_scale":1.0,"has_text_scaling":false})"},
      {"text 1.01: just above the bound in doubles", std::nullopt, 1.01,
       R"({"system_dpi":96,"system_scale":1.0,"text_scale":1.01,"has_text_scaling":true})"},
      {"text 0.99", std::nullopt, 0.99,
       R"({"system_dpi":96,"system_scale":1.0,"text_scale":0.99,"has_text_scaling":true})"},
      {"text 1.005", std::nullopt, 1.005,
       R"({"system_dpi":96,"system_scale":1.0,"text_scale":1.005,"has_text_scaling":false})"},
      {"text 1.25", std::nullopt, 1.25,
       R"({"system_dpi":96,"system_scale":1.0,"text_scale":1.25,"has_text_scaling":true})"},
      {"text 0 is no value", std::nullopt, 0.0,
       R"({"system_dpi":96,"system_scale":1.0,"text_scale":1.0,"has_text_scaling":false})"},
      {"negative text scale", std::nullopt, -2.0,
       R"({"system_dpi":96,"system_scale":1.0,"text_scale":1.0,"has_text_scaling":false})"},
  };
  // The whole JSON text is compared, so key order, a whole-number dpi and scales written as 1.0
  // rather than 1 are all part of what is expected.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(scale_info(c.dpi, c.text_scale)), c.expected) << c.name;
  }
}

// Only position, size and work area are set; every other Monitor field keeps its default.
Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                shell::PhysicalRect work_area) {
  Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_area = work_area;
  return m;
}

// The popup's lower-left corner sits at the rounded click, so y is the click's y minus the popup
// height, then clamped into the work area of the nearest monitor.
TEST(TrayPopup, LowerLeftCornerAtTheClickKeptInTheWorkArea) {
  // A 1920x1080 monitor with a 32-pixel top panel, and a second one to its right.
  const std::vector<Monitor> two = {
      monitor(0, 0, 1920, 1080, {{0, 32}, {1920, 1048}}),
      monitor(1920, 0, 1280, 1024, {{1920, 0}, {1280, 1024}}),
  };
  const PhysicalSize popup{130, 44};
  struct Case {
    const char* name;
    ScreenPoint click;
    PhysicalSize outer;
    std::vector<Monitor> monitors;
    PhysicalPosition expected;
  };
  // For example, (1000.4, 800.6) rounds to (1000, 801), and 801 - 44 gives y 757. A click at x
  // 3190 would reach 3320, past the second monitor's right edge at 3200, so x becomes 3200 - 130 =
  // 3070. A NaN x becomes 0, and values beyond int32 saturate at its limits.
  const Case cases[] = {
      {"rounded to nearest", {1000.4, 800.6}, popup, two, {1000, 757}},
      {"halves away from zero", {1000.5, 800.5}, popup, two, {1001, 757}},
      {"negative halves away from zero, no monitor", {-10.5, -20.5}, popup, {}, {-11, -65}},
      {"no monitor: no clamping", {5, 10}, popup, {}, {5, -34}},
      {"top panel keeps it below", {500, 40}, popup, two, {500, 32}},
      {"right edge of the last monitor", {3190, 1000}, popup, two, {3070, 956}},
      {"on the second monitor, not clamped", {2000, 500}, popup, two, {2000, 456}},
      {"left of every monitor: the nearest", {-300, 600}, popup, two, {0, 556}},
      {"below every monitor: the nearest", {2500, 1500}, popup, two, {2500, 980}},
      {"taller than the work area: top wins", {100, 900}, {130, 2000}, two, {100, 32}},
      {"wider than the work area: left wins", {1950, 500}, {3000, 44}, two, {1920, 456}},
      {"not a number", {std::nan(""), 500}, popup, {}, {0, 456}},
      {"beyond 32 bits", {1e12, -1e12}, popup, {}, {2147483647, -2147483648}},
  };
  for (const auto& c : cases) {
    const auto p = tray_popup_position(c.click, c.outer, c.monitors);
    EXPECT_EQ(p.x, c.expected.x) << c.name;
    EXPECT_EQ(p.y, c.expected.y) << c.name;
  }
}

// Each rectangle is written with its unit as the variant tag. Physical values print as integers
// and Logical ones always as doubles, so 20 appears as 20.0.
TEST(TrayRect, RecordTextInEitherUnit) {
  EXPECT_EQ(tray_rect_json({PhysicalPosition{1800, 1040}, PhysicalSize{24, 24}}),
            R"({"position":{"Physical":{"x":1800,"y":1040}},)"
            R"("size":{"Physical":{"width":24,"height":24}}})");
  EXPECT_EQ(tray_rect_json({LogicalPosition{-1.5, 20}, LogicalSize{22.25, 22}}),
            R"({"position":{"Logical":{"x":-1.5,"y":20.0}},)"
            R"("size":{"Logical":{"width":22.25,"height":22.0}}})");
}

// push answers the payload it replaced, or null. get's second argument chooses between taking the
// entry out and only reading it.
TEST(WindowPayloads, OneStepPerCallAndTakenOnce) {
  WindowPayloads payloads;
  EXPECT_EQ(payloads.push("unit-a", {{"n", 1}}), nullptr);
  EXPECT_EQ(payloads.push("unit-a", {{"n", 2}}), (json{{"n", 1}})) << "replaces, answers the old";
  EXPECT_EQ(payloads.get("unit-a", false), (json{{"n", 2}}));
  // A take that misses leaves the "unit-a" entry in place, which the next line relies on.
  EXPECT_EQ(payloads.get("Unit-a", true), nullptr) << "labels are compared byte for byte";
  EXPECT_EQ(payloads.get("unit-a", true), (json{{"n", 2}}));
  EXPECT_EQ(payloads.get("unit-a", true), nullptr);

  // Of many concurrent takers, exactly one gets the payload.
  for (int round = 0; round < 50; ++round) {
    // The winner of the previous round took its entry out, so each round starts with only this
    // round's payload.
    payloads.push("unit-race", round);
    std::atomic<int> got{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i) {
      takers.emplace_back([&] {
        // Matching against round keeps a payload from another round from counting as a win.
        if (payloads.get("unit-race", true) == round) ++got;
      });
    }
    for (auto& t : takers) t.join();
    // ASSERT ends the test at the first round where zero or several takers got the payload.
    ASSERT_EQ(got.load(), 1) << "round " << round;
  }

  payloads.push("unit-gone", true);
  // forget drops the entry without answering it.
  payloads.forget("unit-gone");
  EXPECT_EQ(payloads.get("unit-gone", false), nullptr);
}

}  // namespace
}  // namespace zephyn::desktops
