// The "app", "event" and "path" modules: the program's identity and theme, the page's events
// and the paths of its directories.
#include <atomic>
#include <filesystem>

#include "shell/bundle.h"
#include "shell/core_module_args.h"

namespace zephyn::shell::builtin {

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

}  // namespace zephyn::shell::builtin
