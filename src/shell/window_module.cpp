// The "window" module: a window's state, its size and place, and the monitors.
#include <functional>

#include "shell/core_module_args.h"
#include "shell/launcher_badge.h"

namespace zephyn::shell::builtin {

// A parse failure of the options is reported as an invalid argument and a failure to create the
// window as a failure; success replies with nothing.
ModuleDone create_window(json options, Call& call) {
  auto config = window_config_from_json(options);
  if (!config) return Err(ModuleError::invalid_argument(config.error()));
  auto w = call.app.create_window(*config);
  if (!w) return Err(ModuleError::failed(w.error()));
  return {};
}

namespace {

using WindowPtr = std::shared_ptr<Window>;

// 1 (critical), 2 (informational) or null (or nothing); nullopt for anything else.
std::optional<std::optional<UserAttention>> read_attention(const json& args, std::string_view key) {
  // Three outcomes: the outer nullopt rejects the argument, an engaged but empty inner value means
  // no attention (null or a missing key), and 1 or 2 picks a kind. For example {"value": 2} gives
  // Informational and {"value": "x"} gives nullopt.
  auto it = args.find(key);
  if (it != args.end() && *it == 1) return std::optional(UserAttention::Critical);
  if (it != args.end() && *it == 2) return std::optional(UserAttention::Informational);
  if (it != args.end() && !it->is_null()) return std::nullopt;
  return std::optional<std::optional<UserAttention>>(std::in_place);
}

// A whole number from 0 up, or null (or nothing).
std::optional<std::optional<std::int64_t>> read_count(const json& args, std::string_view key) {
  // Only non-negative integers are accepted: -3 and 2.5 both reach the rejection below, while a
  // missing key or null means no count.
  auto it = args.find(key);
  if (it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::optional(it->get<std::int64_t>());
  if (it != args.end() && !it->is_null()) return std::nullopt;
  return std::optional<std::optional<std::int64_t>>(std::in_place);
}

// A size, or null (or nothing) for none.
std::optional<std::optional<PairArg>> read_size_or_null(const json& args, std::string_view key) {
  auto it = args.find(key);
  // A missing or null value clears the size; anything else must read as a width and height pair,
  // or the argument is rejected.
  if (it == args.end() || it->is_null())
    return std::optional<std::optional<PairArg>>(std::in_place);
  if (auto v = read_pair<"width", "height">(args, key)) return std::optional(*v);
  return std::nullopt;
}

// Numbers `x` and `y`, at the top of the arguments or below `value`.
std::optional<std::pair<double, double>> read_point(const json& args, std::string_view) {
  // The key parameter is not used: the top-level object is tried first, then the object under
  // value, and the first with numeric x and y wins. contains() guards the lookup of value, and a
  // value that is not an object is skipped.
  for (const json* o : {&args, args.contains("value") ? &args["value"] : nullptr}) {
    if (o && o->is_object() && o->contains("x") && o->contains("y") && (*o)["x"].is_number() &&
        (*o)["y"].is_number()) {
      return std::pair((*o)["x"].get<double>(), (*o)["y"].get<double>());
    }
  }
  return std::nullopt;
}

// A window whose scale factor cannot be read converts sizes and positions with 1.0, as if
// unscaled.
double scale_of(const Window& w) { return w.scale_factor().value_or(1.0); }

// Commands that only change the window, and those that only read it.
template <WindowResult (Window::*Op)()>
ModuleDone change(WindowPtr w) {
  // Each instantiation binds one Window member, so this one body serves every no-argument command
  // registered below; done() turns the WindowResult into the module's reply.
  return done(((*w).*Op)());
}
template <auto Get>
ModuleReply query(WindowPtr w) {
  return json(std::invoke(Get, *w));
}
template <bool WindowConfig::*Flag>
ModuleReply config_flag(WindowPtr w) {
  // Read from the window's configuration rather than asked of the platform.
  return json(w->config().*Flag);
}
template <auto Get>
ModuleReply geometry(WindowPtr w) {
  return reply_of(std::invoke(Get, *w));
}

ModuleReply theme(WindowPtr w) { return json(to_string(w->theme())); }
// Replies null without touching the window.
ModuleReply start_dragging(WindowPtr) { return json(nullptr); }

ModuleReply scale_factor(WindowPtr w) {
  auto f = w->scale_factor();
  // An unreadable scale factor is reported as a failure here, unlike scale_of, which falls back to
  // 1.0.
  if (!f) return Err(ModuleError::failed(f.error()));
  return json(*f);
}

ModuleReply current_monitor(WindowPtr w) {
  auto m = w->current_monitor();
  if (!m) return Err(ModuleError::failed(m.error()));
  // Three replies: an error becomes a failure, no monitor becomes null, and otherwise the monitor
  // itself.
  return *m ? to_json_value(**m) : json(nullptr);
}

ModuleReply primary_monitor(Call& call) {
  auto ms = call.app.backend().monitors();
  // The first monitor the back end lists is taken as primary; an empty list gives null.
  return ms.empty() ? json(nullptr) : to_json_value(ms.front());
}

ModuleReply available_monitors(Call& call) {
  json out = json::array();
  for (const auto& m : call.app.backend().monitors()) out.push_back(to_json_value(m));
  return out;
}

ModuleDone set_size(WindowPtr w, PairArg v) {
  // The argument is converted to logical units with the window's own scale factor before the size
  // is set.
  auto s = v.logical(scale_of(*w));
  return done(w->set_size({s.first, s.second}));
}

ModuleDone set_position(WindowPtr w, PairArg v) {
  auto p = v.logical(scale_of(*w));
  return done(w->set_position({p.first, p.second}));
}

ModuleDone set_title(WindowPtr w, std::string title) {
  return done(w->set_title(std::move(title)));
}

template <WindowResult (Window::*Set)(bool)>
ModuleDone set_flag(WindowPtr w, bool value) {
  return done(((*w).*Set)(value));
}

ModuleDone set_min_size(WindowPtr w, std::optional<PairArg> v) {
  // No size clears the minimum; otherwise the pair is converted with the window's scale factor, as
  // in set_size.
  if (!v) return done(w->set_min_size(std::nullopt));
  auto s = v->logical(scale_of(*w));
  return done(w->set_min_size(LogicalSize{s.first, s.second}));
}

ModuleDone request_user_attention(WindowPtr w, std::optional<UserAttention> attention) {
  return done(w->request_user_attention(attention));
}

// One badge for the program's launcher entry, whichever window sets it.
ModuleDone set_badge_count(WindowPtr, std::optional<std::int64_t> count, Call& call) {
  // The window argument is not used: the badge belongs to the launcher entry named by the
  // application identifier plus .desktop, so every window sets the same badge, and the reply is
  // always success.
  send_launcher_badge(launcher_entry_uri(call.app.info().identifier + ".desktop"), count);
  return {};
}

ModuleDone set_theme(WindowPtr w, std::optional<Theme> theme) { return done(w->set_theme(theme)); }

ModuleReply cursor_position(Call& call) { return reply_of(call.app.backend().cursor_position()); }

ModuleReply monitor_from_point(std::pair<double, double> point, Call& call) {
  const auto [x, y] = point;
  for (const auto& m : call.app.backend().monitors()) {
    // Each monitor covers a half-open rectangle: one at (0, 0) sized 1920 by 1080 holds x = 1919
    // but not x = 1920, so a point on a shared edge belongs to a neighbour starting there. The
    // first match in the back end's order wins; no match replies null.
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
        y < m.position.y + double(m.size.height))
      return to_json_value(m);
  }
  return json(nullptr);
}

ModuleReply get_all_windows(Call& call) {
  json out = json::array();
  // Replies with the label of every window the application lists, in its order.
  for (const auto& w : call.app.windows()) out.push_back(w->label());
  return out;
}

}  // namespace

std::unique_ptr<Module> window_module() {
  constexpr auto& win = window_target;
  // Each checked reader pairs a read function with a key and the message used when it rejects the
  // arguments; read_point ignores the key it is given.
  constexpr auto attention_arg = checked<&read_attention, "value", "expected 1, 2 or null">;
  constexpr auto count_arg = checked<&read_count, "value", "expected a count or null">;
  constexpr auto min_size_arg = checked<&read_size_or_null, "value", "expected a size or null">;
  constexpr auto point_arg = checked<&read_point, "x", "expected numbers `x` and `y`">;
  auto m = std::make_unique<TableModule>("window");
  // Handlers registered with win take the target window first; primary_monitor,
  // available_monitors, cursor_position, monitor_from_point, get_all_windows and create take none.
  // The command internal_toggle_maximize maps to Window::toggle_maximize.
  m->on<&change<&Window::show>>("show", win)
      .on<&change<&Window::hide>>("hide", win)
      .on<&change<&Window::set_focus>>("set_focus", win)
      .on<&change<&Window::minimize>>("minimize", win)
      .on<&change<&Window::unminimize>>("unminimize", win)
      .on<&change<&Window::maximize>>("maximize", win)
      .on<&change<&Window::unmaximize>>("unmaximize", win)
      .on<&change<&Window::center>>("center", win)
      .on<&change<&Window::close>>("close", win)
      .on<&change<&Window::destroy>>("destroy", win)
      .on<&query<&Window::is_visible>>("is_visible", win)
      .on<&query<&Window::is_minimized>>("is_minimized", win)
      .on<&query<&Window::is_maximized>>("is_maximized", win)
      .on<&query<&Window::is_focused>>("is_focused", win)
      .on<&query<&Window::is_fullscreen>>("is_fullscreen", win)
      .on<&query<&Window::is_always_on_top>>("is_always_on_top", win)
      .on<&query<&Window::is_resizable>>("is_resizable", win)
      .on<&config_flag<&WindowConfig::decorations>>("is_decorated", win)
      .on<&config_flag<&WindowConfig::closable>>("is_closable", win)
      .on<&config_flag<&WindowConfig::maximizable>>("is_maximizable", win)
      .on<&config_flag<&WindowConfig::minimizable>>("is_minimizable", win)
      .on<&query<&Window::is_enabled>>("is_enabled", win)
      .on<&query<&Window::title>>("title", win)
      .on<&theme>("theme", win)
      .on<&start_dragging>("start_dragging", win)
      .on<&geometry<&Window::inner_size>>("inner_size", win)
      .on<&geometry<&Window::outer_size>>("outer_size", win)
      .on<&geometry<&Window::inner_position>>("inner_position", win)
      .on<&geometry<&Window::outer_position>>("outer_position", win)
      .on<&scale_factor>("scale_factor", win)
      .on<&current_monitor>("current_monitor", win)
      .on<&primary_monitor>("primary_monitor")
      .on<&available_monitors>("available_monitors")
      .on<&set_size>("set_size", win, size_arg)
      .on<&set_position>("set_position", win, position_arg)
      .on<&set_title>("set_title", win, string_arg<"value">)
      .on<&set_flag<&Window::set_always_on_top>>("set_always_on_top", win, bool_arg<"value">)
      .on<&set_flag<&Window::set_resizable>>("set_resizable", win, bool_arg<"value">)
      .on<&set_flag<&Window::set_fullscreen>>("set_fullscreen", win, bool_arg<"value">)
      .on<&set_min_size>("set_min_size", win, min_size_arg)
      .on<&set_flag<&Window::set_enabled>>("set_enabled", win, bool_arg<"value">)
      .on<&request_user_attention>("request_user_attention", win, attention_arg)
      .on<&set_badge_count>("set_badge_count", win, count_arg)
      .on<&set_theme>("set_theme", win, theme_arg<"value">)
      .on<&change<&Window::toggle_maximize>>("internal_toggle_maximize", win)
      .on<&cursor_position>("cursor_position")
      .on<&monitor_from_point>("monitor_from_point", point_arg)
      .on<&get_all_windows>("get_all_windows")
      .on<&create_window>("create", options_arg);
  return m;
}

}  // namespace zephyn::shell::builtin
