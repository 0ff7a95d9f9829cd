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

class HeadlessControls {
 public:
  virtual ~HeadlessControls() = default;
  // The answer to the control request `name`, or nullopt when it is not one of this part's.
  // Main thread.
  virtual std::optional<ControlReply> control(App& app, std::string_view name,
                                              const nlohmann::json& request) = 0;
};

}  // namespace zephyn::shell
