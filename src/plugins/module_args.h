// The arguments the platform modules' commands share, as declared values (shell/bind.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/core_modules.h"
#include "shell/resources.h"

namespace zephyn::plugins {

// The resource id under "rid": a whole number from 0 to the largest id.
std::optional<shell::ResourceId> rid_arg(const shell::Invocation& inv);

// A resource the calling page holds by `rid`: a whole number of the id range, else the
// argument refusal "expected a resource id"; an id the page does not hold (or holds something
// else by) is "resource id <n> is invalid".
// A held resource and the id the page holds it by.
template <class T>
struct Held {
  shell::ResourceId id = 0;
  std::shared_ptr<T> value;

  T* operator->() const { return value.get(); }
  T& operator*() const { return *value; }
};

template <class T>
struct HeldSpec {
  using value_type = Held<T>;
  static Result<Held<T>, shell::ModuleError> take(const shell::Call& call) {
    auto rid = rid_arg(call.inv);
    if (!rid)
      return Err(shell::ModuleError::invalid_argument(
          call.inv.arg_error("rid", "expected a resource id")));
    auto value = call.app.resources(call.inv.webview_label).template get<T>(*rid);
    if (!value) return Err(shell::ModuleError::not_found(shell::invalid_resource_text(*rid)));
    return Held<T>{*rid, std::move(value)};
  }
};
template <class T>
inline constexpr HeldSpec<T> held{};

// A string under `Key`. Anything else is refused with "expected a string" when the string is
// required, and taken as empty when it is not.
template <bind::ArgKey Key, bool Required>
struct TextSpec {
  using value_type = std::string;
  static Result<std::string, shell::ModuleError> take(const shell::Call& call) {
    const auto& args = call.inv.args;
    auto it = args.is_object() ? args.find(Key.view()) : args.end();
    if (it != args.end() && it->is_string()) return it->template get<std::string>();
    if (!Required) return std::string();
    return Err(
        shell::ModuleError::invalid_argument(call.inv.arg_error(Key.view(), "expected a string")));
  }
};
template <bind::ArgKey Key>
inline constexpr TextSpec<Key, true> text{};
template <bind::ArgKey Key>
inline constexpr TextSpec<Key, false> text_or_empty{};

}  // namespace zephyn::plugins
