// A headless application with the real dispatcher for command-level tests of the sign-in
// listener and the AI stream: page calls with channels, replies and channel messages in
// their written form, and native listeners for emitted events.
#pragma once

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"

namespace zephyn::command::test {

class CommandApp {
 public:
  CommandApp() {
    shell::AppContext ctx;
    ctx.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
    ctx.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    shell::AppBuilder builder;
    builder.invoke_handler(&dispatch_command);
    auto built = builder.build(std::move(ctx),
                               std::make_unique<shell::HeadlessBackend>([](const std::string&) {}));
    if (built.ok()) app_ = std::move(built->app);
  }

  shell::App& app() { return *app_; }

  // Calls `cmd` from the program's own page; the channel argument "onEvent", when present,
  // is channel 7. Returns the written reply: {"ok": value} or {"error": text}.
  std::string call(const std::string& cmd, nlohmann::json args) {
    auto reply = std::make_shared<std::promise<shell::InvokeReply>>();
    auto future = reply->get_future();
    shell::Invocation inv;
    inv.command = cmd;
    inv.args = std::move(args);
    inv.window_label = inv.webview_label = "home";
    inv.origin = shell::Origin::local();
    inv.responder =
        shell::Responder(cmd, [reply](shell::InvokeReply r) { reply->set_value(std::move(r)); });
    inv.channel_sink = [this](std::uint64_t id, const nlohmann::json& message) {
      std::lock_guard lk(mu_);
      channel_[id].push_back(shell::write_json(message));
      cv_.notify_all();
      return true;
    };
    app_->handle_invocation(std::move(inv));
    auto r = future.get();
    if (!r.ok()) return nlohmann::json{{"error", r.error()}}.dump();
    return "{\"ok\":" + shell::write_json(*r) + "}";
  }

  // Waits until channel `id` has received n messages, and returns them.
  std::vector<std::string> channel_messages(std::uint64_t id, std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return channel_[id].size() >= n; });
    return channel_[id];
  }

 private:
  std::unique_ptr<shell::App> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<std::string>> channel_;
};

inline nlohmann::json channel_ref(std::uint64_t id) { return nlohmann::json{{"__channel", id}}; }

}  // namespace zephyn::command::test
