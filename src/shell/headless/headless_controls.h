// A part of the headless back end that answers control requests of its own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zephyn::shell {

class App;

using ControlReply = Result<nlohmann::json, std::string>;

// The notification or dialog a control request names: its `key` ("notification", "dialog"),
// else its `id`, which is also the request's own id (a driver may use the target's id as the
// request's). Null when neither is there.
inline const nlohmann::json& control_target(const nlohmann::json& request, std::string_view key) {
  static const nlohmann::json none;
  auto it = request.find(key);
  if (it == request.end()) it = request.find("id");
  return it == request.end() ? none : *it;
}

class HeadlessControls {
 public:
  virtual ~HeadlessControls() = default;
  // The answer to the control request `name`, or nullopt when it is not one of this part's.
  // Main thread.
  virtual std::optional<ControlReply> control(App& app, std::string_view name,
                                              const nlohmann::json& request) = 0;
};

}  // namespace zephyn::shell
