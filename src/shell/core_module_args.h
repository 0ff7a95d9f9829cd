// What the files of the desktop layer's core modules share: the readers of the arguments pages
// send, the handler wrappers that find a command's window, and each module's maker.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "shell/app.h"
#include "shell/core_modules.h"

namespace zephyn::shell::builtin {

using nlohmann::json;

template <class T>
void reply_value(const Invocation& inv, const Result<T, std::string>& r) {
  if (r)
    inv.responder.resolve(to_json_value(*r));
  else
    inv.responder.reject(r.error());
}

// A {width, height} or {x, y} pair, at the top of the arguments or below `value`.
inline const json* pair_arg(const Invocation& inv, const char* a, const char* b) {
  for (const json* o : {&inv.args, inv.args.contains("value") ? &inv.args["value"] : nullptr}) {
    if (o && o->is_object() && o->contains(a) && o->contains(b) && (*o)[a].is_number() &&
        (*o)[b].is_number()) {
      return o;
    }
  }
  return nullptr;
}

inline std::optional<bool> bool_arg(const Invocation& inv, const char* key) {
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
inline std::optional<Pair> logical_pair(const Invocation& inv, const char* a, const char* b,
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
inline std::optional<std::optional<Theme>> theme_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || it->is_null()) return std::optional<Theme>();
  if (*it == "light") return std::optional<Theme>(Theme::Light);
  if (*it == "dark") return std::optional<Theme>(Theme::Dark);
  return std::nullopt;
}

// The window a window command is about: its `label` argument, else the caller's.
inline std::string window_label_arg(const Invocation& inv) {
  if (auto it = inv.args.find("label"); it != inv.args.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return inv.window_label;
}

inline std::shared_ptr<Window> target_window(App& app, const Invocation& inv) {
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

// Builds a window and its webview from the `options` the page sends ("window|create" and
// "webview|create_webview_window").
void create_window(App& app, Invocation& inv);

std::unique_ptr<Module> app_module();
std::unique_ptr<Module> event_module();
std::unique_ptr<Module> path_module();
std::unique_ptr<Module> window_module();
std::unique_ptr<Module> webview_module();
std::unique_ptr<Module> resources_module();
std::unique_ptr<Module> tray_module();

}  // namespace zephyn::shell::builtin
