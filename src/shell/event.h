// Events between the native side and the front end: emitted to every window or to one
// label, and listened to on the native side.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace zephyn::shell {

// Who receives an emitted event: every window and listener, or the window of one label.
struct EventTarget {
  enum class Kind { Any, Window };
  Kind kind = Kind::Any;
  std::string label;

  static EventTarget any() { return {}; }
  static EventTarget window(std::string label) { return {Kind::Window, std::move(label)}; }
  // "*" for any, else the label.
  std::string display() const { return kind == Kind::Any ? std::string("*") : label; }
};

struct Event {
  std::uint64_t listener_id = 0;
  std::string name;
  nlohmann::json payload;
  // The window whose page emitted it; empty when the native side emitted it.
  std::string source_window;
};

using EventListenerId = std::uint64_t;
using EventHandler = std::function<void(const Event&)>;

// Event names are made of ASCII letters, digits and "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace zephyn::shell
