// An application on the headless back end, in process, for the desktop layer's tests.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/async_runtime.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "shell/headless/headless_window.h"
#include "support/temp_dir.h"

namespace zephyn::shell {

// Every command granted to local pages; remote ones refused as the permission check refuses them.
inline AppContext all_granted() {
  AppContext ctx;
  ctx.permission_check = [](std::string_view key, std::string_view, std::string_view,
                            bool local) -> Result<void, std::string> {
    if (local) return {};
    return Err(command_not_allowed_text(key));
  };
  return ctx;
}

inline WindowConfig window(std::string label, bool visible = false) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = "/" + c.label;
  c.visible = visible;
  return c;
}

// A built application whose back end writes its lines into a list.
class Harness {
 public:
  using json = nlohmann::json;

  explicit Harness(AppBuilder builder, AppContext context = {}) {
    if (context.info.identifier.empty()) context.info = {"Test", "9.9.9", "com.zephyn.test"};
    if (!context.env) context.env = env_reader(data_dir());
    auto backend = std::make_unique<HeadlessBackend>([this](const std::string& line) {
      std::lock_guard lock(mu_);
      raw_lines_.push_back(line);
      lines_.push_back(json::parse(line));
    });
    backend_ = backend.get();
    auto built = builder.build(std::move(context), runtime_, std::move(backend));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    if (built.ok()) {
      exit_code_ = built->exit_code;
      app_ = std::move(built->app);
    }
  }

  // Tasks still running hold the application: they stop before it goes.
  ~Harness() { runtime_.stop(); }

  static std::string data_dir() {
    static const zephyn::testing::TempDir dir("zephyn-shell-test");
    return dir.path().string();
  }

  static Paths::EnvReader env_reader(std::string data_home) {
    return [data_home](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return data_home;
      if (name == "HOME") return std::string("/nonexistent-home");
      return std::nullopt;
    };
  }

  App& app() { return *app_; }
  HeadlessBackend& backend() { return *backend_; }
  std::optional<int> exit_code() const { return exit_code_; }
  std::vector<json> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> raw_lines() {
    std::lock_guard lock(mu_);
    return raw_lines_;
  }

  // Sends a page call and returns its reply line.
  json call(const std::string& cmd, json args = json::object(), std::string window = "main",
            bool local = true) {
    auto r = invoke(cmd, std::move(args), std::move(window), local);
    return r.ok() ? json{{"ok", *r}} : json{{"error", r.error()}};
  }

  // The reply as the page gets it: "ok <value as written>" or "error <text>".
  std::string reply_text(const std::string& cmd, json args = json::object(),
                         std::string window = "main") {
    auto r = invoke(cmd, std::move(args), std::move(window), true);
    return r.ok() ? "ok " + write_json(*r) : "error " + r.error();
  }

  // Messages posted on the page's channels, as written: "<channel> <message>".
  std::vector<std::string> channel_messages() {
    std::lock_guard lock(mu_);
    return channel_messages_;
  }

  InvokeReply invoke(const std::string& cmd, json args, std::string window, bool local) {
    std::promise<InvokeReply> reply;
    Invocation inv;
    inv.command = cmd;
    inv.args = std::move(args);
    inv.window_label = inv.webview_label = std::move(window);
    inv.origin = local ? Origin::local() : Origin::remote("https://elsewhere.example");
    inv.responder = Responder(cmd, [&](InvokeReply r) { reply.set_value(std::move(r)); });
    inv.channel_sink = [this](std::uint64_t channel, const json& message) {
      std::lock_guard lock(mu_);
      channel_messages_.push_back(std::to_string(channel) + " " + write_json(message));
      return true;
    };
    app_->handle_invocation(std::move(inv));
    return reply.get_future().get();
  }

 private:
  std::mutex mu_;
  std::vector<json> lines_;
  std::vector<std::string> raw_lines_;
  std::vector<std::string> channel_messages_;
  HeadlessBackend* backend_ = nullptr;
  Runtime runtime_;  // outlives the application, which posts to it
  std::unique_ptr<App> app_;
  std::optional<int> exit_code_;
};

}  // namespace zephyn::shell
