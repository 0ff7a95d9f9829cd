// Helpers for the core's tests: an application on the headless back end with a temporary
// resource and data folder, page calls with their replies, and coroutines run to the end.
#pragma once

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/async.h"
#include "lib/setup.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "support/async_test.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace zephyn::testing {

class CoreHarness {
 public:
  // `settings_yaml`: the environment file "test.yaml"; empty: no settings files at all.
  explicit CoreHarness(std::string settings_yaml = {}, std::map<std::string, std::string> env = {},
                       std::optional<shell::Image> icon = std::nullopt);
  ~CoreHarness();

  shell::App& app() { return app_->app(); }
  Services& services() { return *services_; }
  const std::filesystem::path& root() const { return root_; }

  // A page call from the window "login"; returns {"ok": ...} or {"error": ...}.
  nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                      bool local = true) {
    return app_->call(cmd, std::move(args), local);
  }
  // The same call, answered later: the future gives the reply as written.
  std::future<std::string> call_later(const std::string& cmd,
                                      nlohmann::json args = nlohmann::json::object()) {
    return app_->call_later(cmd, std::move(args));
  }

 private:
  TempDir dir_{"zephyn-core-test"};
  std::filesystem::path root_ = dir_.path();
  Runtime runtime_;  // outlives the services, whose tasks' strands are its own
  std::shared_ptr<Services> services_ = make_services();
  std::unique_ptr<HeadlessApp> app_;
};

// Runs a coroutine on `runtime` and waits for its result.
template <class T>
T run_on_runtime(Runtime& runtime, Awaitable<T> work) {
  return block_on(runtime.executor(), std::move(work));
}

}  // namespace zephyn::testing
