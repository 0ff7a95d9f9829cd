// What the files of the desktop layer's core modules share: the declarations of the arguments pages
// send (shell/bind.h) with the texts their refusals have always had, the window a command is
// about, and each module's maker.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "shell/app.h"
#include "shell/bind.h"
#include "shell/core_modules.h"
#include "shell/module_error.h"

namespace zephyn::shell::builtin {

using bind::ArgKey;
using nlohmann::json;

// A change a window or view made, as the reply: null, or its failure's text.
inline ModuleDone done(const Result<void, std::string>& r) {
  if (r) return {};
  return Err(ModuleError::failed(r.error()));
}

// A geometry value read from a window, as the reply.
template <class T>
ModuleReply reply_of(const Result<T, std::string>& r) {
  if (!r) return Err(ModuleError::failed(r.error()));
  return to_json_value(*r);
}

// Argument `Key` as `Read` makes it from the call's arguments; Read gives nullopt for what it
// refuses, and the refusal is "invalid args `<Key>` ...: <Cause>", or the missing-key text
// when the key is absent. Readers of optional values take an absent key for "none".
template <auto Read, ArgKey Key, ArgKey Cause>
struct Checked {
  using value_type =
      typename decltype(Read(std::declval<const json&>(), std::string_view()))::value_type;
  static Result<value_type, ModuleError> take(const Call& call) {
    if (auto v = Read(call.inv.args, Key.view())) return std::move(*v);
    return Err(ModuleError::argument_refusal(call.inv.arg_error(Key.view(), Cause.view())));
  }
};
template <auto Read, ArgKey Key, ArgKey Cause>
inline constexpr Checked<Read, Key, Cause> checked{};
// Argument `Key` as `Read` makes it, never refused: Read gives a default for what is absent or
// of another type.
template <auto Read, ArgKey Key>
inline constexpr Checked<Read, Key, ""> lenient{};

inline std::optional<std::string> read_string(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A string under `key`, or "" when it is absent or no string: never refused.
inline std::optional<std::string> read_text_or_empty(const json& args, std::string_view key) {
  return read_string(args, key).value_or(std::string());
}

inline std::optional<bool> read_bool(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// "light", "dark" or null (or nothing); nullopt for anything else.
inline std::optional<std::optional<Theme>> read_theme(const json& args, std::string_view key) {
  auto it = args.find(key);
  // Made in place: GCC takes a copied empty inner value for a read of an unset one.
  if (it == args.end() || it->is_null()) return std::optional<std::optional<Theme>>(std::in_place);
  if (*it == "light") return std::optional<Theme>(Theme::Light);
  if (*it == "dark") return std::optional<Theme>(Theme::Dark);
  return std::nullopt;
}

template <ArgKey Key>
inline constexpr auto string_arg = checked<&read_string, Key, "expected a string">;
template <ArgKey Key>
inline constexpr auto bool_arg = checked<&read_bool, Key, "expected a boolean">;
template <ArgKey Key>
inline constexpr auto theme_arg = checked<&read_theme, Key, "expected \"light\", \"dark\" or null">;

// A size or position as pages send it: {"type":"Logical"|"Physical","data":{a,b}}, the same
// with the pair beside "type", or a bare pair (logical); under `value` or at the top.
struct PairArg {
  double first = 0, second = 0;
  bool physical = false;

  // Physical pixels become logical ones at `scale`.
  PairArg logical(double scale) const {
    if (physical && scale > 0) return {first / scale, second / scale};
    return {first, second};
  }
};
template <ArgKey A, ArgKey B>
std::optional<PairArg> read_pair(const json& args, std::string_view) {
  const json* v = args.contains("value") ? &args["value"] : &args;
  if (!v->is_object()) return std::nullopt;
  const json* pair = v;
  if (auto data = v->find("data"); data != v->end() && data->is_object()) pair = &*data;
  auto number = [&](std::string_view key) -> std::optional<double> {
    auto it = pair->find(key);
    if (it == pair->end() || !it->is_number()) return std::nullopt;
    const double n = it->get<double>();
    return std::isfinite(n) ? std::optional(n) : std::nullopt;
  };
  auto first = number(A.view()), second = number(B.view());
  if (!first || !second) return std::nullopt;
  return PairArg{*first, *second, v->value("type", std::string()) == "Physical"};
}

inline constexpr auto size_arg = checked<&read_pair<"width", "height">, "value", "expected a size">;
inline constexpr auto position_arg = checked<&read_pair<"x", "y">, "value", "expected a position">;

// The window a window command is about: its `label` argument, else the caller's.
inline std::string window_label_arg(const Invocation& inv) {
  if (auto it = inv.args.find("label"); it != inv.args.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return inv.window_label;
}

// That window, taken before any other argument: "window not found: <label>" when there is none.
struct WindowTarget {
  using value_type = std::shared_ptr<Window>;
  static Result<value_type, ModuleError> take(const Call& call) {
    if (auto w = call.app.get_window(window_label_arg(call.inv))) return w;
    return Err(
        ModuleError::not_found(fmt::format("window not found: {}", window_label_arg(call.inv))));
  }
};
inline constexpr WindowTarget window_target{};

// Builds a window and its webview from the `options` the page sends ("window|create" and
// "webview|create_webview_window").
ModuleDone create_window(json options, Call& call);

// The `options` a create command sends, as they are: only their absence is refused here.
struct OptionsArg {
  using value_type = json;
  static Result<json, ModuleError> take(const Call& call) {
    auto it = call.inv.args.find("options");
    if (it == call.inv.args.end())
      return Err(ModuleError::argument_refusal(call.inv.missing_key_text("options")));
    return *it;
  }
};
inline constexpr OptionsArg options_arg{};

std::unique_ptr<Module> app_module();
std::unique_ptr<Module> event_module();
std::unique_ptr<Module> path_module();
std::unique_ptr<Module> window_module();
std::unique_ptr<Module> webview_module();
std::unique_ptr<Module> resources_module();
std::unique_ptr<Module> tray_module();

}  // namespace zephyn::shell::builtin
