// Helpers for the core's tests: an application on the headless back end with a temporary
// resource and data folder, page calls with their replies, and coroutines run to the end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/async.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"

namespace zephyn::testing {

class CoreHarness {
 public:
  // `settings_yaml`: the environment file "test.yaml"; empty: no settings files at all.
  explicit CoreHarness(std::string settings_yaml = {}, std::map<std::string, std::string> env = {},
                       std::optional<shell::Image> icon = std::nullopt);
  ~CoreHarness();

  shell::App& app() { return *app_; }
  const std::filesystem::path& root() const { return root_; }

  // A page call from the window "login"; returns {"ok": ...} or {"error": ...}.
  nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                      bool local = true);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<shell::App> app_;
};

// Runs a coroutine on the shared runtime and waits for its result.
template <class T>
T run_on_runtime(Awaitable<T> work) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  boost::asio::co_spawn(
      Runtime::shared().executor(),
      [](Awaitable<T> w, std::shared_ptr<std::promise<T>> p) -> Awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(w);
            p->set_value();
          } else {
            p->set_value(co_await std::move(w));
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      }(std::move(work), done),
      boost::asio::detached);
  return future.get();
}

}  // namespace zephyn::testing
