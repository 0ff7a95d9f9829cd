// Window payloads: one JSON value per window label, left by one window for another. A push
// replaces the label's payload and answers the one it replaced; a get reads it, or takes it
// out. The entry of a label goes when a window with that label is destroyed.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/async.h"
#include "context/command_registry.h"

namespace zephyn::desktops {

// The application's map. Each call is one step under the map's lock.
class WindowPayloads {
 public:
  WindowPayloads();
  ~WindowPayloads();
  WindowPayloads(const WindowPayloads&) = delete;
  WindowPayloads& operator=(const WindowPayloads&) = delete;

  // Stores `payload` for `label`; the payload it replaced, or null.
  nlohmann::json push(const std::string& label, nlohmann::json payload);
  // The payload of `label` (null when none); `once` removes the entry.
  nlohmann::json get(const std::string& label, bool once);
  // Drops the entry of `label`, if any.
  void forget(std::string_view label);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Awaitable<CommandResult> push_window_payload(std::string label, nlohmann::json payload,
                                             CommandContext ctx);
Awaitable<CommandResult> get_window_payload(std::string label, bool once, CommandContext ctx);

}  // namespace zephyn::desktops
