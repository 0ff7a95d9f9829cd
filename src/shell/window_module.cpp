// The "window" module: a window's state, its size and place, and the monitors.
#include <functional>

#include "shell/core_module_args.h"
#include "shell/launcher_badge.h"

namespace zephyn::shell::builtin {

void create_window(App& app, Invocation& inv) {
  auto it = inv.args.find("options");
  if (it == inv.args.end()) return (void)inv.responder.reject(inv.missing_key_text("options"));
  auto config = window_config_from_json(*it);
  if (!config) return (void)inv.responder.reject(config.error());
  auto w = app.create_window(*config);
  if (!w) return (void)inv.responder.reject(w.error());
  inv.responder.resolve(nullptr);
}

namespace {

// Window commands that only change the window.
using WindowOp = WindowResult (Window::*)();

}  // namespace

std::unique_ptr<Module> window_module() {
  auto m = std::make_unique<TableModule>("window");
  auto op = [](WindowOp f) {
    return on_window([f](Window& w, Invocation& inv) { inv.responder.finish((w.*f)()); });
  };
  auto query = [](std::function<json(Window&)> f) {
    return on_window([f](Window& w, Invocation& inv) { inv.responder.resolve(f(w)); });
  };
  m->on("show", op(&Window::show))
      .on("hide", op(&Window::hide))
      .on("set_focus", op(&Window::set_focus))
      .on("minimize", op(&Window::minimize))
      .on("unminimize", op(&Window::unminimize))
      .on("maximize", op(&Window::maximize))
      .on("unmaximize", op(&Window::unmaximize))
      .on("center", op(&Window::center))
      .on("close", op(&Window::close))
      .on("destroy", op(&Window::destroy))
      .on("is_visible", query([](Window& w) { return json(w.is_visible()); }))
      .on("is_minimized", query([](Window& w) { return json(w.is_minimized()); }))
      .on("is_maximized", query([](Window& w) { return json(w.is_maximized()); }))
      .on("is_focused", query([](Window& w) { return json(w.is_focused()); }))
      .on("is_fullscreen", query([](Window& w) { return json(w.is_fullscreen()); }))
      .on("is_always_on_top", query([](Window& w) { return json(w.is_always_on_top()); }))
      .on("is_resizable", query([](Window& w) { return json(w.is_resizable()); }))
      .on("is_decorated", query([](Window& w) { return json(w.config().decorations); }))
      .on("is_closable", query([](Window& w) { return json(w.config().closable); }))
      .on("is_maximizable", query([](Window& w) { return json(w.config().maximizable); }))
      .on("is_minimizable", query([](Window& w) { return json(w.config().minimizable); }))
      .on("is_enabled", query([](Window& w) { return json(w.is_enabled()); }))
      .on("title", query([](Window& w) { return json(w.title()); }))
      .on("theme", query([](Window& w) { return json(to_string(w.theme())); }))
      .on("start_dragging", query([](Window&) { return json(nullptr); }))
      .on("inner_size",
          on_window([](Window& w, Invocation& inv) { reply_value(inv, w.inner_size()); }))
      .on("outer_size",
          on_window([](Window& w, Invocation& inv) { reply_value(inv, w.outer_size()); }))
      .on("inner_position",
          on_window([](Window& w, Invocation& inv) { reply_value(inv, w.inner_position()); }))
      .on("outer_position",
          on_window([](Window& w, Invocation& inv) { reply_value(inv, w.outer_position()); }))
      .on("scale_factor", on_window([](Window& w, Invocation& inv) {
            auto f = w.scale_factor();
            if (f)
              inv.responder.resolve(*f);
            else
              inv.responder.reject(f.error());
          }))
      .on("current_monitor", on_window([](Window& w, Invocation& inv) {
            auto m = w.current_monitor();
            if (!m) return (void)inv.responder.reject(m.error());
            inv.responder.resolve(*m ? to_json_value(**m) : json(nullptr));
          }))
      .on("primary_monitor",
          [](App& app, Invocation& inv) {
            auto ms = app.backend().monitors();
            inv.responder.resolve(ms.empty() ? json(nullptr) : to_json_value(ms.front()));
          })
      .on("available_monitors",
          [](App& app, Invocation& inv) {
            json out = json::array();
            for (const auto& m : app.backend().monitors()) out.push_back(to_json_value(m));
            inv.responder.resolve(out);
          })
      .on("set_size", on_window([](Window& w, Invocation& inv) {
            auto v = logical_pair(inv, "width", "height", w.scale_factor().value_or(1.0));
            if (!v) return (void)inv.responder.reject(inv.arg_error("value", "expected a size"));
            inv.responder.finish(w.set_size({v->first, v->second}));
          }))
      .on("set_position", on_window([](Window& w, Invocation& inv) {
            auto v = logical_pair(inv, "x", "y", w.scale_factor().value_or(1.0));
            if (!v)
              return (void)inv.responder.reject(inv.arg_error("value", "expected a position"));
            inv.responder.finish(w.set_position({v->first, v->second}));
          }))
      .on("set_title", on_window([](Window& w, Invocation& inv) {
            auto it = inv.args.find("value");
            if (it == inv.args.end() || !it->is_string())
              return (void)inv.responder.reject(inv.arg_error("value", "expected a string"));
            inv.responder.finish(w.set_title(it->get<std::string>()));
          }))
      .on("set_always_on_top", on_window([](Window& w, Invocation& inv) {
            auto v = bool_arg(inv, "value");
            if (!v) return (void)inv.responder.reject(inv.arg_error("value", "expected a boolean"));
            inv.responder.finish(w.set_always_on_top(*v));
          }))
      .on("set_resizable", on_window([](Window& w, Invocation& inv) {
            auto v = bool_arg(inv, "value");
            if (!v) return (void)inv.responder.reject(inv.arg_error("value", "expected a boolean"));
            inv.responder.finish(w.set_resizable(*v));
          }))
      .on("set_fullscreen", on_window([](Window& w, Invocation& inv) {
            auto v = bool_arg(inv, "value");
            if (!v) return (void)inv.responder.reject(inv.arg_error("value", "expected a boolean"));
            inv.responder.finish(w.set_fullscreen(*v));
          }))
      .on("set_min_size", on_window([](Window& w, Invocation& inv) {
            auto it = inv.args.find("value");
            if (it == inv.args.end() || it->is_null())
              return (void)inv.responder.finish(w.set_min_size(std::nullopt));
            auto v = logical_pair(inv, "width", "height", w.scale_factor().value_or(1.0));
            if (!v)
              return (void)inv.responder.reject(inv.arg_error("value", "expected a size or null"));
            inv.responder.finish(w.set_min_size(LogicalSize{v->first, v->second}));
          }))
      .on("set_enabled", on_window([](Window& w, Invocation& inv) {
            auto v = bool_arg(inv, "value");
            if (!v) return (void)inv.responder.reject(inv.arg_error("value", "expected a boolean"));
            inv.responder.finish(w.set_enabled(*v));
          }))
      .on("request_user_attention", on_window([](Window& w, Invocation& inv) {
            auto it = inv.args.find("value");
            std::optional<UserAttention> attention;
            if (it != inv.args.end() && *it == 1) {
              attention = UserAttention::Critical;
            } else if (it != inv.args.end() && *it == 2) {
              attention = UserAttention::Informational;
            } else if (it != inv.args.end() && !it->is_null()) {
              return (void)inv.responder.reject(inv.arg_error("value", "expected 1, 2 or null"));
            }
            inv.responder.finish(w.request_user_attention(attention));
          }))
      .on("set_badge_count",
          [](App& app, Invocation& inv) {
            if (!target_window(app, inv))
              return (void)inv.responder.reject(
                  fmt::format("window not found: {}", window_label_arg(inv)));
            auto it = inv.args.find("value");
            std::optional<std::int64_t> count;
            if (it != inv.args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
              count = it->get<std::int64_t>();
            } else if (it != inv.args.end() && !it->is_null()) {
              return (void)inv.responder.reject(inv.arg_error("value", "expected a count or null"));
            }
            // One badge for the program's launcher entry, whichever window sets it.
            send_launcher_badge(launcher_entry_uri(app.info().identifier + ".desktop"), count);
            inv.responder.resolve(nullptr);
          })
      .on("set_theme", on_window([](Window& w, Invocation& inv) {
            auto theme = theme_arg(inv, "value");
            if (!theme)
              return (void)inv.responder.reject(
                  inv.arg_error("value", "expected \"light\", \"dark\" or null"));
            inv.responder.finish(w.set_theme(*theme));
          }))
      .on("internal_toggle_maximize",
          on_window([](Window& w, Invocation& inv) { inv.responder.finish(w.toggle_maximize()); }))
      .on("cursor_position",
          [](App& app, Invocation& inv) { reply_value(inv, app.backend().cursor_position()); })
      .on("monitor_from_point",
          [](App& app, Invocation& inv) {
            const json* v = pair_arg(inv, "x", "y");
            if (!v)
              return (void)inv.responder.reject(inv.arg_error("x", "expected numbers `x` and `y`"));
            const double x = (*v)["x"].get<double>(), y = (*v)["y"].get<double>();
            for (const auto& m : app.backend().monitors()) {
              if (x >= m.position.x && y >= m.position.y &&
                  x < m.position.x + double(m.size.width) &&
                  y < m.position.y + double(m.size.height))
                return (void)inv.responder.resolve(to_json_value(m));
            }
            inv.responder.resolve(nullptr);
          })
      .on("get_all_windows",
          [](App& app, Invocation& inv) {
            json out = json::array();
            for (const auto& w : app.windows()) out.push_back(w->label());
            inv.responder.resolve(out);
          })
      .on("create", create_window);
  return m;
}

}  // namespace zephyn::shell::builtin
