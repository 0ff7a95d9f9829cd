// A headless application with the real dispatcher for command-level tests of the sign-in
// listener and the AI stream: page calls with channels, replies and channel messages in
// their written form, and native listeners for emitted events.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "support/headless_app.h"

namespace zephyn::command::test {

// Calls come from the window "home"; the channel argument "onEvent", when present, is
// channel 7. call() returns the written reply: {"ok": value} or {"error": text}.
class CommandApp {
 public:
  CommandApp()
      : app_(
            {},
            [this](shell::AppContext&, shell::AppBuilder& builder) {
              builder.invoke_handler(command_handler(services_));
            },
            "home", &runtime_) {}

  shell::App& app() { return app_.app(); }
  Services& services() { return *services_; }
  std::string call(const std::string& cmd, nlohmann::json args) {
    return app_.call_text(cmd, std::move(args));
  }
  std::vector<std::string> channel_messages(std::uint64_t id, std::size_t n) {
    return app_.channel_messages(id, n);
  }

 private:
  Runtime runtime_;  // outlives the services, whose tasks' strands are its own
  std::shared_ptr<Services> services_ = make_services();
  testing::HeadlessApp app_;
};

inline nlohmann::json channel_ref(std::uint64_t id) { return nlohmann::json{{"__channel", id}}; }

}  // namespace zephyn::command::test
