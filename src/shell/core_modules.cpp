#include "shell/core_modules.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json.h"
#include "base/json_write.h"
#include "shell/app.h"
#include "shell/bundle.h"
#include "shell/byte_array.h"
#include "shell/launcher_badge.h"

namespace zephyn::shell {

// The reply of image|size.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
const json::RecordInfo& describe(json::Tag<ImageSize>) {
  static const json::RecordInfo info = json::record(
      "ImageSize",
      {json::field<&ImageSize::width>("width"), json::field<&ImageSize::height>("height")});
  return info;
}

namespace {

using nlohmann::json;

// The window a window command is about: its `label` argument, else the caller's.

template <class T>
void reply_value(const Invocation& inv, const Result<T, std::string>& r) {
  if (r)
    inv.responder.resolve(to_json_value(*r));
  else
    inv.responder.reject(r.error());
}

// A {width, height} or {x, y} pair, at the top of the arguments or below `value`.
const json* pair_arg(const Invocation& inv, const char* a, const char* b) {
  for (const json* o : {&inv.args, inv.args.contains("value") ? &inv.args["value"] : nullptr}) {
    if (o && o->is_object() && o->contains(a) && o->contains(b) && (*o)[a].is_number() &&
        (*o)[b].is_number()) {
      return o;
    }
  }
  return nullptr;
}

std::optional<bool> bool_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A size or position as pages send them: {"type":"Logical"|"Physical","data":{a,b}}, the
// same with the pair beside "type", or a bare pair (logical); under `value` or at the top.
// Physical pixels become logical ones at `scale`.
struct Pair {
  double first = 0, second = 0;
};
std::optional<Pair> logical_pair(const Invocation& inv, const char* a, const char* b,
                                 double scale) {
  const json* v = inv.args.contains("value") ? &inv.args["value"] : &inv.args;
  if (!v->is_object()) return std::nullopt;
  const json* pair = v;
  if (auto data = v->find("data"); data != v->end() && data->is_object()) pair = &*data;
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = pair->find(key);
    if (it == pair->end() || !it->is_number()) return std::nullopt;
    const double n = it->get<double>();
    return std::isfinite(n) ? std::optional(n) : std::nullopt;
  };
  auto first = number(a), second = number(b);
  if (!first || !second) return std::nullopt;
  const bool physical = v->value("type", std::string()) == "Physical";
  if (physical && scale > 0) return Pair{*first / scale, *second / scale};
  return Pair{*first, *second};
}

// "light", "dark" or null under `key`; nullopt for anything else.
std::optional<std::optional<Theme>> theme_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || it->is_null()) return std::optional<Theme>();
  if (*it == "light") return std::optional<Theme>(Theme::Light);
  if (*it == "dark") return std::optional<Theme>(Theme::Dark);
  return std::nullopt;
}

std::string window_label_arg(const Invocation& inv) {
  if (auto it = inv.args.find("label"); it != inv.args.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return inv.window_label;
}

std::shared_ptr<Window> target_window(App& app, const Invocation& inv) {
  return app.get_window(window_label_arg(inv));
}

// A handler that runs `body` on the target window, or rejects with "<noun> not found: <label>".
template <class Body>
TableModule::Handler on_target(std::string_view noun, Body body) {
  return [noun, body](App& app, Invocation& inv) {
    auto w = target_window(app, inv);
    if (!w)
      return (void)inv.responder.reject(
          fmt::format("{} not found: {}", noun, window_label_arg(inv)));
    body(*w, inv);
  };
}

TableModule::Handler on_window(auto body) { return on_target("window", std::move(body)); }
TableModule::Handler on_webview(auto body) { return on_target("webview", std::move(body)); }

// Builds a window and its webview from the `options` the page sends.
void create_window(App& app, Invocation& inv) {
  auto it = inv.args.find("options");
  if (it == inv.args.end()) return (void)inv.responder.reject(inv.missing_key_text("options"));
  auto config = window_config_from_json(*it);
  if (!config) return (void)inv.responder.reject(config.error());
  auto w = app.create_window(*config);
  if (!w) return (void)inv.responder.reject(w.error());
  inv.responder.resolve(nullptr);
}

// Window commands that only change the window.
using WindowOp = WindowResult (Window::*)();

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

// {"label","windowLabel"} of one web view, in that order.
json webview_record(std::string_view label, std::string_view window_label) {
  std::string out = "{\"label\":";
  zephyn::json::write_string(out, label);
  out += ",\"windowLabel\":";
  zephyn::json::write_string(out, window_label);
  out += '}';
  return raw_json(std::move(out));
}

// The web view named by `label` (else the caller's): a child view, or a window's own.
struct WebviewTarget {
  std::shared_ptr<ChildWebview> child;
  std::shared_ptr<Window> window;  // the window that holds the view
};

// Physical pixels per logical one in the view's window.
double app_scale(const WebviewTarget& t) {
  return t.window ? t.window->scale_factor().value_or(1.0) : 1.0;
}
std::optional<WebviewTarget> webview_target(App& app, const Invocation& inv) {
  std::string label = inv.webview_label;
  if (auto it = inv.args.find("label"); it != inv.args.end() && it->is_string())
    label = it->get<std::string>();
  if (auto child = app.child_webview(label))
    return WebviewTarget{child, app.get_window(child->window_label())};
  if (auto window = app.get_window(label)) return WebviewTarget{nullptr, window};
  return std::nullopt;
}

std::string webview_label_arg(const Invocation& inv) {
  if (auto it = inv.args.find("label"); it != inv.args.end() && it->is_string())
    return it->get<std::string>();
  return inv.webview_label;
}

TableModule::Handler on_any_webview(
    std::function<void(App&, const WebviewTarget&, Invocation&)> body) {
  return [body](App& app, Invocation& inv) {
    auto target = webview_target(app, inv);
    if (!target)
      return (void)inv.responder.reject(
          fmt::format("webview not found: {}", webview_label_arg(inv)));
    body(app, *target, inv);
  };
}

std::unique_ptr<Module> webview_module() {
  auto m = std::make_unique<TableModule>("webview");
  m->on("create_webview_window", create_window)
      .on("create_webview",
          [](App& app, Invocation& inv) {
            auto window = inv.args.find("windowLabel");
            if (window == inv.args.end() || !window->is_string())
              return (void)inv.responder.reject(inv.arg_error("windowLabel", "expected a string"));
            auto options = inv.args.find("options");
            if (options == inv.args.end())
              return (void)inv.responder.reject(inv.missing_key_text("options"));
            auto parsed = child_webview_options_from_json(*options);
            if (!parsed) return (void)inv.responder.reject(parsed.error());
            auto made = app.create_child_webview(window->get<std::string>(), *parsed);
            if (!made) return (void)inv.responder.reject(made.error());
            inv.responder.resolve(nullptr);
          })
      .on("get_all_webviews",
          [](App& app, Invocation& inv) {
            json out = json::array();
            for (const auto& w : app.windows()) {
              out.push_back(webview_record(w->label(), w->label()));
              for (const auto& child : w->child_webviews())
                out.push_back(webview_record(child->label(), w->label()));
            }
            inv.responder.resolve(out);
          })
      .on("webview_close", on_any_webview([](App& app, const WebviewTarget& t, Invocation& inv) {
            if (t.child)
              return (void)inv.responder.finish(app.close_child_webview(t.child->label()));
            inv.responder.finish(t.window->destroy());
          }))
      .on("webview_size", on_any_webview([](App&, const WebviewTarget& t, Invocation& inv) {
            if (!t.child) return reply_value(inv, t.window->inner_size());
            auto scale = app_scale(t);
            const LogicalSize s = t.child->size();
            inv.responder.resolve(to_json_value(
                PhysicalSize{static_cast<std::uint32_t>(std::lround(s.width * scale)),
                             static_cast<std::uint32_t>(std::lround(s.height * scale))}));
          }))
      .on("webview_position", on_any_webview([](App&, const WebviewTarget& t, Invocation& inv) {
            // A window's own view starts at the top left corner of its content.
            if (!t.child) return (void)inv.responder.resolve(to_json_value(PhysicalPosition{}));
            auto scale = app_scale(t);
            const LogicalPosition p = t.child->position();
            inv.responder.resolve(to_json_value(
                PhysicalPosition{static_cast<std::int32_t>(std::lround(p.x * scale)),
                                 static_cast<std::int32_t>(std::lround(p.y * scale))}));
          }))
      .on("set_webview_size", on_any_webview([](App&, const WebviewTarget& t, Invocation& inv) {
            auto v = logical_pair(inv, "width", "height", app_scale(t));
            if (!v) return (void)inv.responder.reject(inv.arg_error("value", "expected a size"));
            // A window's own view fills it: sizing the view sizes the window.
            if (!t.child)
              return (void)inv.responder.finish(t.window->set_size({v->first, v->second}));
            inv.responder.finish(t.child->set_size({v->first, v->second}));
          }))
      .on("set_webview_position", on_any_webview([](App&, const WebviewTarget& t, Invocation& inv) {
            auto v = logical_pair(inv, "x", "y", app_scale(t));
            if (!v)
              return (void)inv.responder.reject(inv.arg_error("value", "expected a position"));
            if (!t.child)
              return (void)inv.responder.reject(
                  fmt::format("the webview of window `{}` fills its window and does not move",
                              t.window->label()));
            inv.responder.finish(t.child->set_position({v->first, v->second}));
          }))
      .on("internal_toggle_devtools",
          on_any_webview([](App& app, const WebviewTarget& t, Invocation& inv) {
            if (!app.devtools_enabled())
              return (void)inv.responder.reject("developer tools are disabled");
            Webview& view = t.child ? static_cast<Webview&>(*t.child) : t.window->webview();
            inv.responder.finish(view.toggle_devtools());
          }));
  return m;
}

std::unique_ptr<Module> event_module() {
  auto m = std::make_unique<TableModule>("event");
  // Pages receive every event that targets them and keep their own handler lists; the
  // native side only hands out handler ids.
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto event_name = [](const Invocation& inv) -> std::optional<std::string> {
    auto it = inv.args.find("event");
    if (it == inv.args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  m->on("listen",
        [next_id, event_name](App&, Invocation& inv) {
          auto name = event_name(inv);
          if (!name) return (void)inv.responder.reject(inv.arg_error("event", "expected a string"));
          if (!is_valid_event_name(*name)) {
            return (void)inv.responder.reject(fmt::format("invalid event name `{}`", *name));
          }
          inv.responder.resolve(next_id->fetch_add(1));
        })
      .on("unlisten", [](App&, Invocation& inv) { inv.responder.resolve(nullptr); })
      .on("emit",
          [event_name](App& app, Invocation& inv) {
            auto name = event_name(inv);
            if (!name)
              return (void)inv.responder.reject(inv.arg_error("event", "expected a string"));
            json payload = inv.args.value("payload", json(nullptr));
            inv.responder.finish(
                app.emit_from_page(inv.window_label, EventTarget::any(), *name, payload));
          })
      .on("emit_to", [event_name](App& app, Invocation& inv) {
        auto name = event_name(inv);
        if (!name) return (void)inv.responder.reject(inv.arg_error("event", "expected a string"));
        auto it = inv.args.find("target");
        std::string label;
        if (it != inv.args.end() && it->is_string())
          label = it->get<std::string>();
        else if (it != inv.args.end() && it->is_object() && it->contains("label"))
          label = (*it)["label"].get<std::string>();
        EventTarget target =
            label.empty() || label == "*" ? EventTarget::any() : EventTarget::window(label);
        json payload = inv.args.value("payload", json(nullptr));
        inv.responder.finish(app.emit_from_page(inv.window_label, target, *name, payload));
      });
  return m;
}

std::unique_ptr<Module> app_module() {
  auto m = std::make_unique<TableModule>("app");
  m->on("name", [](App& app, Invocation& inv) { inv.responder.resolve(app.info().name); })
      .on("version", [](App& app, Invocation& inv) { inv.responder.resolve(app.info().version); })
      .on("identifier",
          [](App& app, Invocation& inv) { inv.responder.resolve(app.info().identifier); })
      .on("supports_multiple_windows", [](App&, Invocation& inv) { inv.responder.resolve(true); })
      .on("toolkit_version",
          [](App& app, Invocation& inv) { inv.responder.resolve(app.info().version); })
      .on("bundle_type",
          [](App&, Invocation& inv) {
            auto bundle = bundle_type(running_executable());
            inv.responder.resolve(bundle ? json(*bundle) : json(nullptr));
          })
      .on("register_listener",
          [](App& app, Invocation& inv) {
            auto event = inv.args.find("event");
            if (event == inv.args.end() || !event->is_string())
              return (void)inv.responder.reject(inv.arg_error("event", "expected a string"));
            auto channel = inv.channel("handler");
            if (!channel) return (void)inv.responder.reject(channel.error());
            inv.responder.resolve(app.add_app_listener(event->get<std::string>(), *channel));
          })
      .on("remove_listener",
          [](App& app, Invocation& inv) {
            auto event = inv.args.find("event");
            if (event == inv.args.end() || !event->is_string())
              return (void)inv.responder.reject(inv.arg_error("event", "expected a string"));
            auto id = inv.args.find("id");
            if (id == inv.args.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0)
              return (void)inv.responder.reject(inv.arg_error("id", "expected a handler id"));
            if (!app.remove_app_listener(event->get<std::string>(), id->get<std::uint64_t>()))
              return (void)inv.responder.reject(fmt::format("no listener {} for event `{}`",
                                                            id->get<std::uint64_t>(),
                                                            event->get<std::string>()));
            inv.responder.resolve(nullptr);
          })
      .on("set_app_theme", [](App& app, Invocation& inv) {
        auto theme = theme_arg(inv, "theme");
        if (!theme)
          return (void)inv.responder.reject(
              inv.arg_error("theme", "expected \"light\", \"dark\" or null"));
        app.set_app_theme(*theme);
        inv.responder.resolve(nullptr);
      });
  return m;
}

std::unique_ptr<Module> path_module() {
  namespace fs = std::filesystem;
  auto m = std::make_unique<TableModule>("path");
  auto path_arg = [](const Invocation& inv) -> std::optional<fs::path> {
    auto it = inv.args.find("path");
    if (it == inv.args.end() || !it->is_string()) return std::nullopt;
    return fs::path(it->get<std::string>());
  };
  auto paths_arg = [](const Invocation& inv) -> std::optional<std::vector<std::string>> {
    auto it = inv.args.find("paths");
    if (it == inv.args.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& p : *it) {
      if (!p.is_string()) return std::nullopt;
      out.push_back(p.get<std::string>());
    }
    return out;
  };
  m->on("resolve_directory",
        [](App& app, Invocation& inv) {
          auto it = inv.args.find("directory");
          if (it == inv.args.end() || !it->is_string())
            return (void)inv.responder.reject(inv.arg_error("directory", "expected a string"));
          auto dir = base_directory_from_name(it->get<std::string>());
          if (!dir)
            return (void)inv.responder.reject(fmt::format("unknown directory {}", it->dump()));
          std::string rel;
          if (auto p = inv.args.find("path"); p != inv.args.end() && p->is_string())
            rel = p->get<std::string>();
          auto r = rel.empty() ? app.path().resolve(*dir) : app.path().resolve(*dir, rel);
          if (r)
            inv.responder.resolve(r->string());
          else
            inv.responder.reject(r.error());
        })
      .on("join",
          [paths_arg](App&, Invocation& inv) {
            auto parts = paths_arg(inv);
            if (!parts)
              return (void)inv.responder.reject(
                  inv.arg_error("paths", "expected an array of strings"));
            fs::path out;
            for (const auto& p : *parts) out /= p;
            inv.responder.resolve(out.lexically_normal().string());
          })
      .on("resolve",
          [paths_arg](App&, Invocation& inv) {
            auto parts = paths_arg(inv);
            if (!parts)
              return (void)inv.responder.reject(
                  inv.arg_error("paths", "expected an array of strings"));
            std::error_code ec;
            fs::path out = fs::current_path(ec);
            for (const auto& p : *parts) out /= p;
            inv.responder.resolve(out.lexically_normal().string());
          })
      .on("normalize",
          [path_arg](App&, Invocation& inv) {
            auto p = path_arg(inv);
            if (!p) return (void)inv.responder.reject(inv.arg_error("path", "expected a string"));
            inv.responder.resolve(p->lexically_normal().string());
          })
      .on("dirname",
          [path_arg](App&, Invocation& inv) {
            auto p = path_arg(inv);
            if (!p) return (void)inv.responder.reject(inv.arg_error("path", "expected a string"));
            if (!p->has_parent_path()) return (void)inv.responder.reject("path has no parent");
            inv.responder.resolve(p->parent_path().string());
          })
      .on("basename",
          [path_arg](App&, Invocation& inv) {
            auto p = path_arg(inv);
            if (!p) return (void)inv.responder.reject(inv.arg_error("path", "expected a string"));
            std::string name = p->filename().string();
            if (auto ext = inv.args.find("ext"); ext != inv.args.end() && ext->is_string()) {
              std::string e = ext->get<std::string>();
              if (!e.empty() && e.front() != '.') e.insert(e.begin(), '.');
              if (name.size() > e.size() && name.ends_with(e)) name.resize(name.size() - e.size());
            }
            inv.responder.resolve(name);
          })
      .on("extname",
          [path_arg](App&, Invocation& inv) {
            auto p = path_arg(inv);
            if (!p) return (void)inv.responder.reject(inv.arg_error("path", "expected a string"));
            std::string ext = p->extension().string();
            if (ext.empty()) return (void)inv.responder.reject("path has no extension");
            inv.responder.resolve(ext.substr(1));
          })
      .on("is_absolute", [path_arg](App&, Invocation& inv) {
        auto p = path_arg(inv);
        if (!p) return (void)inv.responder.reject(inv.arg_error("path", "expected a string"));
        inv.responder.resolve(p->is_absolute());
      });
  return m;
}

std::unique_ptr<Module> resources_module() {
  auto m = std::make_unique<TableModule>("resources");
  m->on("close", [](App& app, Invocation& inv) {
    auto it = inv.args.find("rid");
    if (it == inv.args.end()) return (void)inv.responder.reject(inv.missing_key_text("rid"));
    auto id = resource_id_from_json(*it);
    if (!id) return (void)inv.responder.reject(invalid_resource_arg_text(inv, "rid"));
    if (!app.resources(inv.webview_label).close(*id))
      return (void)inv.responder.reject(invalid_resource_text(*it));
    inv.responder.resolve(nullptr);
  });
  return m;
}

std::unique_ptr<Module> tray_module() {
  auto m = std::make_unique<TableModule>("tray");
  m->on("get_by_id", [](App& app, Invocation& inv) {
    auto it = inv.args.find("id");
    if (it == inv.args.end() || !it->is_string())
      return (void)inv.responder.reject(inv.arg_error("id", "expected a string"));
    auto tray = app.tray_by_id(it->get<std::string>());
    inv.responder.resolve(tray ? json(tray->id()) : json(nullptr));
  });
  return m;
}

}  // namespace

std::unique_ptr<TableModule> core_image_module() {
  auto m = std::make_unique<TableModule>("image");
  auto on_image = [](auto body) {
    return [body](App& app, Invocation& inv) {
      auto img = resource_arg<Image>(app.resources(inv.webview_label), inv);
      if (!img) return (void)inv.responder.reject(img.error());
      body(**img, inv);
    };
  };
  m->on("size", on_image([](const Image& img, Invocation& inv) {
          inv.responder.resolve(raw_json(zephyn::json::encode(ImageSize{img.width, img.height})));
        }))
      .on("rgba", on_image([](const Image& img, Invocation& inv) {
            inv.responder.resolve(byte_reply(std::vector<std::uint8_t>(*img.rgba)));
          }));
  return m;
}

void TableModule::invoke(App& app, Invocation& inv, std::string_view command) {
  auto it = handlers_.find(command);
  if (it == handlers_.end()) {
    inv.responder.reject(not_available_text(name_, command));
    return;
  }
  it->second(app, inv);
}

TableModule& TableModule::on(std::string command, Handler handler) {
  handlers_[std::move(command)] = std::move(handler);
  return *this;
}

std::vector<std::unique_ptr<Module>> make_core_modules() {
  std::vector<std::unique_ptr<Module>> out;
  out.push_back(app_module());
  out.push_back(event_module());
  out.push_back(window_module());
  out.push_back(webview_module());
  out.push_back(path_module());
  out.push_back(core_image_module());
  out.push_back(std::make_unique<TableModule>("menu"));
  out.push_back(resources_module());
  out.push_back(tray_module());
  return out;
}

}  // namespace zephyn::shell
