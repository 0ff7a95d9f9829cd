// The "webview" module: the web views in windows, a window's own and the child ones.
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

std::string webview_label_arg(const Invocation& inv) {
  if (auto it = inv.args.find("label"); it != inv.args.end() && it->is_string())
    return it->get<std::string>();
  return inv.webview_label;
}

// That view, taken before any other argument: "webview not found: <label>" when there is none.
struct WebviewSpec {
  using value_type = WebviewTarget;
  static Result<WebviewTarget, ModuleError> take(const Call& call) {
    const std::string label = webview_label_arg(call.inv);
    if (auto child = call.app.child_webview(label))
      return WebviewTarget{child, call.app.get_window(child->window_label())};
    if (auto window = call.app.get_window(label)) return WebviewTarget{nullptr, window};
    return Err(ModuleError::not_found(fmt::format("webview not found: {}", label)));
  }
};
constexpr WebviewSpec webview_target{};

ModuleDone create_webview(std::string window_label, json options, Call& call) {
  auto parsed = child_webview_options_from_json(options);
  if (!parsed) return Err(ModuleError::invalid_argument(parsed.error()));
  auto made = call.app.create_child_webview(window_label, *parsed);
  if (!made) return Err(ModuleError::failed(made.error()));
  return {};
}

ModuleReply get_all_webviews(Call& call) {
  json out = json::array();
  for (const auto& w : call.app.windows()) {
    out.push_back(webview_record(w->label(), w->label()));
    for (const auto& child : w->child_webviews())
      out.push_back(webview_record(child->label(), w->label()));
  }
  return out;
}

ModuleDone webview_close(WebviewTarget t, Call& call) {
  if (t.child) return done(call.app.close_child_webview(t.child->label()));
  return done(t.window->destroy());
}

ModuleReply webview_size(WebviewTarget t) {
  if (!t.child) return reply_of(t.window->inner_size());
  auto scale = app_scale(t);
  const LogicalSize s = t.child->size();
  return to_json_value(PhysicalSize{static_cast<std::uint32_t>(std::lround(s.width * scale)),
                                    static_cast<std::uint32_t>(std::lround(s.height * scale))});
}

ModuleReply webview_position(WebviewTarget t) {
  // A window's own view starts at the top left corner of its content.
  if (!t.child) return to_json_value(PhysicalPosition{});
  auto scale = app_scale(t);
  const LogicalPosition p = t.child->position();
  return to_json_value(PhysicalPosition{static_cast<std::int32_t>(std::lround(p.x * scale)),
                                        static_cast<std::int32_t>(std::lround(p.y * scale))});
}

ModuleDone set_webview_size(WebviewTarget t, PairArg v) {
  auto s = v.logical(app_scale(t));
  // A window's own view fills it: sizing the view sizes the window.
  if (!t.child) return done(t.window->set_size({s.first, s.second}));
  return done(t.child->set_size({s.first, s.second}));
}

ModuleDone set_webview_position(WebviewTarget t, PairArg v) {
  auto p = v.logical(app_scale(t));
  if (!t.child)
    return Err(ModuleError::invalid_argument(fmt::format(
        "the webview of window `{}` fills its window and does not move", t.window->label())));
  return done(t.child->set_position({p.first, p.second}));
}

ModuleDone internal_toggle_devtools(WebviewTarget t, Call& call) {
  if (!call.app.devtools_enabled())
    return Err(ModuleError::forbidden("developer tools are disabled"));
  Webview& view = t.child ? static_cast<Webview&>(*t.child) : t.window->webview();
  return done(view.toggle_devtools());
}

}  // namespace

std::unique_ptr<Module> webview_module() {
  constexpr auto& view = webview_target;
  auto m = std::make_unique<TableModule>("webview");
  m->on<&create_window>("create_webview_window", options_arg)
      .on<&create_webview>("create_webview", string_arg<"windowLabel">, options_arg)
      .on<&get_all_webviews>("get_all_webviews")
      .on<&webview_close>("webview_close", view)
      .on<&webview_size>("webview_size", view)
      .on<&webview_position>("webview_position", view)
      .on<&set_webview_size>("set_webview_size", view, size_arg)
      .on<&set_webview_position>("set_webview_position", view, position_arg)
      .on<&internal_toggle_devtools>("internal_toggle_devtools", view);
  return m;
}

}  // namespace zephyn::shell::builtin
