#include "shell/core_modules.h"

#include <fmt/format.h>

#include "base/json.h"
#include "shell/app.h"

namespace zephyn::shell {

// The reply of image|size.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
const json::RecordInfo& describe(json::Tag<ImageSize>) {
  static const json::RecordInfo info = json::record(
      "ImageSize", {json::field<&ImageSize::width>("width"),
                    json::field<&ImageSize::height>("height")});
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
      .on("is_enabled", query([](Window&) { return json(true); }))
      .on("title", query([](Window& w) { return json(w.title()); }))
      .on("theme",
          query([](Window& w) { return json(w.config().theme == Theme::Dark ? "dark" : "light"); }))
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
            const json* v = pair_arg(inv, "width", "height");
            if (!v) return (void)inv.responder.reject(inv.missing_key_text("value"));
            inv.responder.finish(
                w.set_size({(*v)["width"].get<double>(), (*v)["height"].get<double>()}));
          }))
      .on("set_position", on_window([](Window& w, Invocation& inv) {
            const json* v = pair_arg(inv, "x", "y");
            if (!v) return (void)inv.responder.reject(inv.missing_key_text("value"));
            inv.responder.finish(
                w.set_position({(*v)["x"].get<double>(), (*v)["y"].get<double>()}));
          }))
      .on("set_title", on_window([](Window& w, Invocation& inv) {
            auto it = inv.args.find("value");
            if (it == inv.args.end() || !it->is_string())
              return (void)inv.responder.reject(inv.missing_key_text("value"));
            inv.responder.finish(w.set_title(it->get<std::string>()));
          }))
      .on("set_always_on_top", on_window([](Window& w, Invocation& inv) {
            auto v = bool_arg(inv, "value");
            if (!v) return (void)inv.responder.reject(inv.missing_key_text("value"));
            inv.responder.finish(w.set_always_on_top(*v));
          }))
      .on("set_resizable", on_window([](Window& w, Invocation& inv) {
            auto v = bool_arg(inv, "value");
            if (!v) return (void)inv.responder.reject(inv.missing_key_text("value"));
            inv.responder.finish(w.set_resizable(*v));
          }))
      .on("get_all_windows",
          [](App& app, Invocation& inv) {
            json out = json::array();
            for (const auto& w : app.windows()) out.push_back(w->label());
            inv.responder.resolve(out);
          })
      .on("create", create_window);
  return m;
}

std::unique_ptr<Module> webview_module() {
  auto m = std::make_unique<TableModule>("webview");
  m->on("create_webview_window", create_window)
      .on("get_all_webviews",
          [](App& app, Invocation& inv) {
            json out = json::array();
            for (const auto& w : app.windows()) {
              out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
            }
            inv.responder.resolve(out);
          })
      .on("webview_close",
          on_webview([](Window& w, Invocation& inv) { inv.responder.finish(w.destroy()); }))
      .on("webview_size",
          on_webview([](Window& w, Invocation& inv) { reply_value(inv, w.inner_size()); }))
      .on("webview_position", [](App& app, Invocation& inv) {
        inv.responder.resolve(to_json_value(PhysicalPosition{}));
      });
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
          if (!name) return (void)inv.responder.reject(inv.missing_key_text("event"));
          if (!is_valid_event_name(*name)) {
            return (void)inv.responder.reject(fmt::format("invalid event name `{}`", *name));
          }
          inv.responder.resolve(next_id->fetch_add(1));
        })
      .on("unlisten", [](App&, Invocation& inv) { inv.responder.resolve(nullptr); })
      .on("emit",
          [event_name](App& app, Invocation& inv) {
            auto name = event_name(inv);
            if (!name) return (void)inv.responder.reject(inv.missing_key_text("event"));
            json payload = inv.args.value("payload", json(nullptr));
            inv.responder.finish(
                app.emit_from_page(inv.window_label, EventTarget::any(), *name, payload));
          })
      .on("emit_to", [event_name](App& app, Invocation& inv) {
        auto name = event_name(inv);
        if (!name) return (void)inv.responder.reject(inv.missing_key_text("event"));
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
          [](App& app, Invocation& inv) { inv.responder.resolve(app.info().version); });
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
            return (void)inv.responder.reject(inv.missing_key_text("directory"));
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
            if (!parts) return (void)inv.responder.reject(inv.missing_key_text("paths"));
            fs::path out;
            for (const auto& p : *parts) out /= p;
            inv.responder.resolve(out.lexically_normal().string());
          })
      .on("resolve",
          [paths_arg](App&, Invocation& inv) {
            auto parts = paths_arg(inv);
            if (!parts) return (void)inv.responder.reject(inv.missing_key_text("paths"));
            std::error_code ec;
            fs::path out = fs::current_path(ec);
            for (const auto& p : *parts) out /= p;
            inv.responder.resolve(out.lexically_normal().string());
          })
      .on("normalize",
          [path_arg](App&, Invocation& inv) {
            auto p = path_arg(inv);
            if (!p) return (void)inv.responder.reject(inv.missing_key_text("path"));
            inv.responder.resolve(p->lexically_normal().string());
          })
      .on("dirname",
          [path_arg](App&, Invocation& inv) {
            auto p = path_arg(inv);
            if (!p) return (void)inv.responder.reject(inv.missing_key_text("path"));
            if (!p->has_parent_path()) return (void)inv.responder.reject("path has no parent");
            inv.responder.resolve(p->parent_path().string());
          })
      .on("basename",
          [path_arg](App&, Invocation& inv) {
            auto p = path_arg(inv);
            if (!p) return (void)inv.responder.reject(inv.missing_key_text("path"));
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
            if (!p) return (void)inv.responder.reject(inv.missing_key_text("path"));
            std::string ext = p->extension().string();
            if (ext.empty()) return (void)inv.responder.reject("path has no extension");
            inv.responder.resolve(ext.substr(1));
          })
      .on("is_absolute", [path_arg](App&, Invocation& inv) {
        auto p = path_arg(inv);
        if (!p) return (void)inv.responder.reject(inv.missing_key_text("path"));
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

std::unique_ptr<Module> image_module() {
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
   })).on("rgba", on_image([](const Image& img, Invocation& inv) {
    inv.responder.resolve(json(*img.rgba));
  }));
  return m;
}

std::unique_ptr<Module> tray_module() {
  auto m = std::make_unique<TableModule>("tray");
  m->on("get_by_id", [](App& app, Invocation& inv) {
    auto it = inv.args.find("id");
    if (it == inv.args.end() || !it->is_string())
      return (void)inv.responder.reject(inv.missing_key_text("id"));
    auto tray = app.tray_by_id(it->get<std::string>());
    inv.responder.resolve(tray ? json(tray->id()) : json(nullptr));
  });
  return m;
}

}  // namespace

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
  out.push_back(image_module());
  out.push_back(std::make_unique<TableModule>("menu"));
  out.push_back(resources_module());
  out.push_back(tray_module());
  return out;
}

}  // namespace zephyn::shell
