// The headless back end's control requests: what a windowing system or a user would do to the
// windows, the tray icon and the pointer (docs/headless.md); the recorded parts (notifications,
// clipboard, dialogs, shortcuts, menus) answer their own.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "shell/headless/headless_backend.h"
#include "shell/headless/headless_tray.h"
#include "shell/headless/headless_window.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

// Exact spellings only; anything else gives nullopt, which the caller answers with the list of
// allowed kinds.
std::optional<TrayIconEvent::Kind> tray_kind(std::string_view s) {
  if (s == "click") return TrayIconEvent::Kind::Click;
  if (s == "double-click") return TrayIconEvent::Kind::DoubleClick;
  if (s == "enter") return TrayIconEvent::Kind::Enter;
  if (s == "move") return TrayIconEvent::Kind::Move;
  if (s == "leave") return TrayIconEvent::Kind::Leave;
  return std::nullopt;
}

// An absent or non-numeric value reads as 0 rather than failing, so a partial position or logical
// rect still builds.
double number_of(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

// The integer under `key` (`fallback` when absent), as the driver wrote it; a fraction is cut
// as before. A number that T cannot hold is refused rather than converted: the conversion
// would be undefined. Another type is refused naming the key; both are answered as malformed.
template <class T>
T integer_of(const json& o, const char* key, T fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!it->is_number()) throw std::range_error(fmt::format("`{}` must be a number", key));
  using Limits = std::numeric_limits<T>;
  bool fits = true;
  // Example for T = int32: 3000000000 parses as unsigned, exceeds 2147483647 and is refused; for T
  // = unsigned, -5 takes the signed branch and fails v >= 0.
  if (it->is_number_unsigned()) {
    fits = it->get<std::uint64_t>() <= static_cast<std::uint64_t>(Limits::max());
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    // Only a non-negative v is compared with max as uint64, since a negative one would wrap into a
    // huge unsigned value.
    fits = v >= static_cast<std::int64_t>(Limits::min()) &&
           (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(Limits::max()));
  } else if (it->is_number_float()) {
    // Every value strictly between min - 1 and max + 1 truncates into range.
    const double v = it->get<double>();
    // For int32, 2147483647.9 passes and truncates to 2147483647, while 2147483648.0 fails; for
    // unsigned, -0.5 passes and becomes 0.
    fits = v > static_cast<double>(Limits::min()) - 1.0 &&
           v < static_cast<double>(Limits::max()) + 1.0;
  }
  if (!fits) throw std::range_error(fmt::format("`{}` is out of range", key));
  return it->get<T>();
}

// The `rect` of a tray_event request: physical integers, or fractions with "unit":"logical".
std::optional<TrayRect> tray_rect(const json& request) {
  auto it = request.find("rect");
  if (it == request.end() || !it->is_object()) return std::nullopt;
  const json& r = *it;
  // Any unit but "logical", a misspelt one included, is read as physical.
  if (r.value("unit", std::string("physical")) == "logical") {
    return TrayRect{LogicalPosition{number_of(r, "x"), number_of(r, "y")},
                    LogicalSize{number_of(r, "width"), number_of(r, "height")}};
  }
  // x and y take int with fallback 0; width and height take unsigned through 0u, so a negative
  // size is refused.
  return TrayRect{PhysicalPosition{integer_of(r, "x", 0), integer_of(r, "y", 0)},
                  PhysicalSize{integer_of(r, "width", 0u), integer_of(r, "height", 0u)}};
}

}  // namespace

// Tries window controls, tray controls, cursor, languages and exit, then the five recorded parts;
// the first non-empty reply wins and an unclaimed name becomes an error. A range_error from
// integer_of leaves this method unanswered here.
void HeadlessBackend::handle_control(App& app, const json& request, const json& id) {
  const std::string control = request["control"].get<std::string>();
  std::optional<ControlReply> reply = window_control(app, control, request);
  if (!reply) reply = tray_control(app, control, request);
  if (!reply && control == "cursor") {
    // Casting to uint32 keeps a negative value's bits; x = -1, y = 5 packs to 0xFFFFFFFF00000005,
    // which cursor_position unpacks back to (-1, 5).
    const auto x = static_cast<std::uint32_t>(integer_of(request, "x", 0));
    const auto y = static_cast<std::uint32_t>(integer_of(request, "y", 0));
    cursor_ = static_cast<std::int64_t>((std::uint64_t{x} << 32) | y);
    reply = ControlReply(nullptr);
  }
  if (!reply && control == "languages") reply = ControlReply(app.preferred_languages());
  // exit writes its own answer and returns, so the reply is out before app.exit is called and the
  // common answer below is never reached.
  if (!reply && control == "exit") {
    const int code = integer_of(request, "code", 0);
    write({{"id", id}, {"ok", nullptr}});
    app.exit(code);
    return;
  }
  // Order matters only if two parts claim the same name; each part returns nullopt for names not
  // its own.
  for (HeadlessControls* part :
       std::initializer_list<HeadlessControls*>{notifications_.get(), clipboard_.get(),
                                                dialogs_.get(), shortcuts_.get(), menus_.get()}) {
    if (!reply) reply = part->control(app, control, request);
  }
  if (!reply) reply = ControlReply(Err(fmt::format("unknown control `{}`", control)));
  if (*reply)
    write({{"id", id}, {"ok", std::move(**reply)}});
  else
    write({{"id", id}, {"error", reply->error()}});
}

std::optional<ControlReply> HeadlessBackend::window_control(App& app, std::string_view control,
                                                            const json& request) {
  auto ok = [](json value) { return std::optional<ControlReply>(std::move(value)); };
  auto fail = [](std::string text) { return std::optional<ControlReply>(Err(std::move(text))); };
  // A missing key, a non-string value or a window that is not a HeadlessWindow all give null,
  // answered as "window not found".
  auto window = [&]() -> std::shared_ptr<HeadlessWindow> {
    auto it = request.find("window");
    if (it == request.end() || !it->is_string()) return nullptr;
    return std::dynamic_pointer_cast<HeadlessWindow>(app.get_window(it->get<std::string>()));
  };
  auto window_name = [&] { return request.value("window", std::string()); };

  if (control == "create_window") {
    auto config = window_config_from_json(request.value("options", json::object()));
    if (!config) return fail(config.error());
    auto w = app.create_window(*config);
    if (!w) return fail(w.error());
    return ok((*w)->label());
  }
  if (control == "close_window") {
    auto w = window();
    if (!w) return fail(fmt::format("window not found: {}", window_name()));
    WindowEvent e;
    e.label = w->label();
    e.kind = WindowEventKind::CloseRequested;
    app.handle_window_event(e);
    // The reply tells whether the window is gone once the close request was handled; false when it
    // still exists.
    return ok(!app.get_window(e.label));
  }
  if (control == "focus") {
    auto w = window();
    if (!w) return fail(fmt::format("window not found: {}", window_name()));
    // focused defaults to true; false only takes focus from this window and gives it to none.
    if (request.value("focused", true))
      focus_window(w->label());
    else
      w->set_focused_by_system(false);
    return ok(nullptr);
  }
  if (control == "set_window_state") {
    auto w = window();
    if (!w) return fail(fmt::format("window not found: {}", window_name()));
    w->set_state(request.value("state", json::object()));
    return ok(w->state_json());
  }
  if (control == "window_state") {
    auto w = window();
    // An unknown window answers null rather than an error.
    return ok(w ? w->state_json() : json(nullptr));
  }
  if (control == "windows") {
    json out = json::array();
    for (const auto& w : app.windows()) {
      if (auto hw = std::dynamic_pointer_cast<HeadlessWindow>(w)) out.push_back(hw->state_json());
    }
    return ok(out);
  }
  return std::nullopt;
}

std::optional<ControlReply> HeadlessBackend::tray_control(App& app, std::string_view control,
                                                          const json& request) {
  auto ok = [](json value) { return std::optional<ControlReply>(std::move(value)); };
  auto fail = [](std::string text) { return std::optional<ControlReply>(Err(std::move(text))); };

  if (control == "tray_event") {
    // Without "tray" the id "tray" is looked up.
    std::string tray_id = request.value("tray", std::string("tray"));
    auto tray = std::dynamic_pointer_cast<HeadlessTray>(app.tray_by_id(tray_id));
    if (!tray) return fail(fmt::format("tray icon not found: {}", tray_id));
    auto kind = tray_kind(request.value("kind", std::string()));
    if (!kind) return fail("`kind` must be one of click, double-click, enter, move, leave");
    TrayIconEvent e;
    e.kind = *kind;
    e.id = tray_id;
    auto position = request.value("position", json::object());
    e.position = {number_of(position, "x"), number_of(position, "y")};
    // The rect is stored before the app handles the event, so handlers see this request's rect; a
    // request without one clears it.
    tray->set_rect(tray_rect(request));
    std::string button = request.value("button", std::string("left"));
    // Unknown button names count as left, and any state but "down" as up.
    e.button = button == "right"    ? MouseButton::Right
               : button == "middle" ? MouseButton::Middle
                                    : MouseButton::Left;
    e.button_state = request.value("state", std::string("up")) == "down" ? MouseButtonState::Down
                                                                         : MouseButtonState::Up;
    app.handle_tray_event(e);
    // Only a click with the button down pops up the menu bound to that button, after the app has
    // handled the event.
    if (e.kind == TrayIconEvent::Kind::Click && e.button_state == MouseButtonState::Down) {
      if (auto menu = tray->menu_for(e.button)) menus_->popped_up_from_tray(*menu, tray_id);
    }
    return ok(nullptr);
  }
  if (control == "trays") {
    json out = json::array();
    for (const auto& tray : app.trays()) {
      // Tray icons of another type are left out of the list.
      if (auto t = std::dynamic_pointer_cast<HeadlessTray>(tray)) out.push_back(t->state_json());
    }
    return ok(out);
  }
  return std::nullopt;
}

}  // namespace zephyn::shell
