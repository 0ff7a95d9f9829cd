// The "webview" module: the web views in windows, a window's own and the child ones.
#include <functional>

#include "base/json_write.h"
#include "shell/core_module_args.h"

namespace zephyn::shell::builtin {

namespace {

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

}  // namespace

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

}  // namespace zephyn::shell::builtin
