/*
 * Handles tray icon events from the shell and never returns a failure to the caller: each failing
 * step either ends quietly or logs a warning. A left click shows, unminimizes and focuses a
 * window. A right button press places the `tray` window from the click and the monitors' work
 * areas, then raises it. Entering and leaving the icon emit `notify_enter` and `notify_leave` to
 * the `notify` window. The rectangle sent on entering is built from small tagged record templates
 * described for the json library, so each part carries its Physical or Logical unit.
 */
#include "desktops/tray.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "base/json.h"
#include "base/log.h"

namespace zephyn::desktops {
namespace {

using shell::MouseButton;
using shell::MouseButtonState;
using shell::TrayIconEvent;

// Rounds halves away from zero into the signed 32-bit range; not a number gives 0.
std::int64_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  // Clamping to the int32 bounds as doubles before the cast keeps the conversion defined for huge
  // values and infinities: 3e9 becomes 2147483647. The wider int64 result lets callers add sizes
  // to it without overflow.
  return static_cast<std::int64_t>(std::clamp(r, lo, hi));
}

// The notify_enter rectangle, each part tagged with its unit like the shell's own events:
// {"position":{"Physical":{"x":..,"y":..}},"size":{"Logical":{"width":..,"height":..}}}.
template <class N>
struct Point {
  N x;
  N y;
};
template <class N>
struct Extent {
  N width;
  N height;
};
// Its one field carries the unit's name, which gives the {"Physical": value} layout shown above;
// Logical does the same.
template <class T>
struct Physical {
  T value;
};
template <class T>
struct Logical {
  T value;
};
template <class P, class S>
struct RectRecord {
  P position;
  S size;
};

template <class N>
const json::RecordInfo& describe(json::Tag<Point<N>>) {
  static const json::RecordInfo info =
      json::record("Position", {json::field<&Point<N>::x>("x"), json::field<&Point<N>::y>("y")});
  return info;
}
template <class N>
const json::RecordInfo& describe(json::Tag<Extent<N>>) {
  static const json::RecordInfo info = json::record(
      "Size", {json::field<&Extent<N>::width>("width"), json::field<&Extent<N>::height>("height")});
  return info;
}
template <class T>
const json::RecordInfo& describe(json::Tag<Physical<T>>) {
  static const json::RecordInfo info =
      json::record("Physical", {json::field<&Physical<T>::value>("Physical")});
  return info;
}
template <class T>
const json::RecordInfo& describe(json::Tag<Logical<T>>) {
  static const json::RecordInfo info =
      json::record("Logical", {json::field<&Logical<T>::value>("Logical")});
  return info;
}
template <class P, class S>
const json::RecordInfo& describe(json::Tag<RectRecord<P, S>>) {
  static const json::RecordInfo info =
      json::record("TrayRect", {json::field<&RectRecord<P, S>::position>("position"),
                                json::field<&RectRecord<P, S>::size>("size")});
  return info;
}

// Physical positions keep int32 parts and physical sizes uint32, while logical ones keep doubles,
// so each of the shell's four kinds maps to its own record type.
Physical<Point<std::int32_t>> tagged(const shell::PhysicalPosition& p) { return {{p.x, p.y}}; }
Logical<Point<double>> tagged(const shell::LogicalPosition& p) { return {{p.x, p.y}}; }
Physical<Extent<std::uint32_t>> tagged(const shell::PhysicalSize& s) {
  return {{s.width, s.height}};
}
Logical<Extent<double>> tagged(const shell::LogicalSize& s) { return {{s.width, s.height}}; }

// How far the point lies outside the rectangle (0 inside), squared.
double distance2(shell::ScreenPoint p, const shell::PhysicalRect& r) {
  const double left = r.position.x, top = r.position.y;
  const double right = left + r.size.width, bottom = top + r.size.height;
  // Right and bottom edges are exclusive. With left 0 and width 1920, x = -10 gives 10, x = 1920
  // gives 0 and x = 2000 gives 80.
  const double dx = p.x < left ? left - p.x : (p.x >= right ? p.x - right : 0);
  const double dy = p.y < top ? top - p.y : (p.y >= bottom ? p.y - bottom : 0);
  return dx * dx + dy * dy;
}

void bring_forward(shell::App& app) {
  // With both open, a signed-in user expects the main window rather than the sign-in one.
  std::shared_ptr<shell::Window> window;
  // Takes the first live "home" window and stops there. Otherwise it takes the first live "login"
  // window met; dead windows are skipped.
  for (const auto& w : app.windows()) {
    if (!w->is_alive()) continue;
    if (w->label() == "home") {
      window = w;
      break;
    }
    if (w->label() == "login" && !window) window = w;
  }
  if (!window) return;
  // All three steps are tried even when an earlier one fails, each failure logging its own
  // warning.
  const std::string& label = window->label();
  if (auto r = window->show(); !r)
    logging::warn(kTrayLogTarget, "Failed to show window {}: {}", label, r.error());
  if (auto r = window->unminimize(); !r)
    logging::warn(kTrayLogTarget, "Failed to unminimize window {}: {}", label, r.error());
  if (auto r = window->set_focus(); !r)
    logging::warn(kTrayLogTarget, "Failed to set focus on window {}: {}", label, r.error());
}

void show_tray_popup(shell::App& app, shell::ScreenPoint click) {
  auto popup = app.get_window("tray");
  if (!popup) {
    logging::warn(kTrayLogTarget, "Tray window not found");
    return;
  }
  // Without the pop-up's outer size nothing is moved or shown, and nothing is logged.
  auto outer = popup->outer_size();
  if (!outer) return;
  const auto position = tray_popup_position(click, *outer, app.backend().monitors());
  // When the position cannot be set, the pop-up is not shown.
  if (auto r = popup->set_physical_position(position); !r) {
    logging::warn(kTrayLogTarget, "Failed to set tray window position: {}", r.error());
    return;
  }
  (void)popup->set_always_on_top(true);
  (void)popup->show();
  (void)popup->set_focus();
}

void announce_enter(shell::App& app, const std::string& tray_id) {
  auto tray = app.tray_by_id(tray_id);
  if (!tray) {
    logging::warn(kTrayLogTarget, "Failed to get tray rect");
    return;
  }
  auto rect = tray->rect();
  if (!rect) {
    logging::warn(kTrayLogTarget, "Failed to get tray rect");
    return;
  }
  // `rect()` can succeed with no rectangle; the payload is then JSON null instead of the record
  // text.
  const nlohmann::json payload =
      *rect ? shell::raw_json(tray_rect_json(**rect)) : nlohmann::json(nullptr);
  if (auto r = app.emit_to("notify", "notify_enter", payload); !r) {
    logging::warn(kTrayLogTarget, "Failed to emit notify_enter event: {}", r.error());
    return;
  }
  logging::info(kTrayLogTarget, "notify_enter event sent successfully");
}

}  // namespace

shell::PhysicalPosition tray_popup_position(shell::ScreenPoint click, shell::PhysicalSize outer,
                                            const std::vector<shell::Monitor>& monitors) {
  // The pop-up's bottom edge is put at the click. A click at (1500.5, 1060) with a 300-high window
  // gives (1501, 760).
  std::int64_t x = round_to_i32(click.x);
  std::int64_t y = round_to_i32(click.y - static_cast<double>(outer.height));
  // The containing monitor has distance 0. Strict `<` keeps the first monitor on ties, and with no
  // monitors the position is left unclamped.
  const shell::Monitor* nearest = nullptr;
  double best = std::numeric_limits<double>::infinity();
  for (const auto& m : monitors) {
    const double d = distance2(click, {m.position, m.size});
    if (d < best) {
      best = d;
      nearest = &m;
    }
  }
  if (nearest != nullptr) {
    const auto& area = nearest->work_area;
    const std::int64_t left = area.position.x, top = area.position.y;
    // `max` is applied last, so a window wider or taller than the work area sticks to its left or
    // top edge. With a work area at (0, 0) of 1920x1040 and a 250x300 window, (1501, 760) becomes
    // (1501, 740).
    x = std::max(left, std::min(x, left + area.size.width - std::int64_t{outer.width}));
    y = std::max(top, std::min(y, top + area.size.height - std::int64_t{outer.height}));
  }
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::string tray_rect_json(const shell::TrayRect& rect) {
  auto write = [](const auto& position, const auto& size) {
    const RectRecord record{tagged(position), tagged(size)};
    return json::encode(record);
  };
  // Visiting both variants gives four position and size combinations, each encoded as its own
  // RectRecord type.
  return std::visit(write, rect.position, rect.size);
}

void handle_tray_icon_event(shell::App& app, const TrayIconEvent& event) {
  switch (event.kind) {
    case TrayIconEvent::Kind::Click:
      // A left click is handled whatever its button state, so both its press and release events
      // bring the window forward. A right click only acts on the press.
      if (event.button == MouseButton::Left) {
        bring_forward(app);
      } else if (event.button == MouseButton::Right &&
                 event.button_state == MouseButtonState::Down) {
        show_tray_popup(app, event.position);
      }
      return;
    case TrayIconEvent::Kind::Enter:
      announce_enter(app, event.id);
      return;
    case TrayIconEvent::Kind::Leave:
      if (auto r = app.emit_to("notify", "notify_leave", nullptr); !r)
        logging::warn(kTrayLogTarget, "Failed to emit notify_leave event: {}", r.error());
      return;
    // Double-clicks and moves over the icon are ignored.
    case TrayIconEvent::Kind::DoubleClick:
    case TrayIconEvent::Kind::Move:
      return;
  }
}

}  // namespace zephyn::desktops
