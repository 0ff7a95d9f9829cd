// A platform module: registered under a name, started in registration order while the
// application is built, and answering the page's "plugin:<name>|<command>" calls.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/ipc.h"

namespace zephyn::shell {

class App;

// What a module sees while it starts.
class ModuleContext {
 public:
  ModuleContext(App& app, const nlohmann::json* config) : app_(app), config_(config) {}

  App& app() const { return app_; }
  // The module's entry of the manifest's module configuration, if it has one.
  const nlohmann::json* config() const { return config_; }
  // Ends the build: the process exits with this status before the event loop runs
  // (the single-instance module does this in a second start).
  void request_exit(int code) { exit_code_ = code; }
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  App& app_;
  const nlohmann::json* config_;
  std::optional<int> exit_code_;
};

class Module {
 public:
  virtual ~Module() = default;
  virtual std::string_view name() const = 0;
  // A failure ends the build with the module's text.
  virtual Result<void, std::string> init(ModuleContext& ctx) { return {}; }
  // Handles one call that the permission check has let through. Replies exactly once,
  // through inv.responder, on this thread or later from another one.
  virtual void invoke(App& app, Invocation& inv, std::string_view command) = 0;
  // Whether this platform answers `command` instead of "not available on this platform".
  virtual bool provides(std::string_view command) const { return true; }
};

// A module whose calls are answered with "not available on this platform".
class UnavailableModule : public Module {
 public:
  explicit UnavailableModule(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  void invoke(App& app, Invocation& inv, std::string_view command) override;
  bool provides(std::string_view) const override { return false; }

 private:
  std::string name_;
};

}  // namespace zephyn::shell
