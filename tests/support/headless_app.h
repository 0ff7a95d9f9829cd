// An application on the headless back end for command-level tests, called the way a page
// calls it: the program's identity, the environment the test gives it (and nothing of the
// process's own), page calls answered through the real invocation path, and the messages of
// their channels in written form. What differs from test to test (the dispatcher or one
// module, settings files, an icon) is added by the caller before the application is built.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/async_runtime.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "support/patience.h"

namespace zephyn::testing {

class HeadlessApp {
 public:
  using Setup = std::function<void(shell::AppContext&, shell::AppBuilder&)>;

  // `env`: every variable the application sees. `window`: the window page calls come from.
  // `runtime`: the one the application runs on, which must outlive it; none: one of its own.
  explicit HeadlessApp(std::map<std::string, std::string> env = {}, const Setup& setup = {},
                       std::string window = "login", Runtime* runtime = nullptr)
      : window_(std::move(window)) {
    runtime_ = runtime ? runtime : &own_runtime_.emplace();
    shell::AppContext ctx;
    ctx.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
    ctx.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    shell::AppBuilder builder;
    if (setup) setup(ctx, builder);
    auto built = builder.build(std::move(ctx), *runtime_,
                               std::make_unique<shell::HeadlessBackend>([](const std::string&) {}));
    if (!built.ok()) throw std::runtime_error("the application was not built: " + built.error());
    app_ = std::move(built->app);
  }

  // Tasks still running hold the application: they stop before it goes.
  ~HeadlessApp() { runtime_->stop(); }

  shell::App& app() { return *app_; }
  Runtime& runtime() { return *runtime_; }

  // Calls `cmd` from a page of the program's own origin (or, with `local` false, from one
  // elsewhere) and returns the reply as written: {"ok":<value>} or {"error":"<text>"}.
  std::string call_text(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                        bool local = true) {
    auto r = invoke(cmd, std::move(args), local);
    if (!r.ok()) return nlohmann::json{{"error", r.error()}}.dump();
    return "{\"ok\":" + shell::write_json(*r) + "}";
  }

  // The bytes of a reply the command gave as bytes (what a page gets as a Uint8Array); nullopt
  // for an error or a reply of any other kind.
  std::optional<std::string> call_bytes(const std::string& cmd,
                                        nlohmann::json args = nlohmann::json::object()) {
    auto r = invoke(cmd, std::move(args), true);
    const auto* bytes = r.ok() ? shell::reply_bytes(*r) : nullptr;
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  // The same reply as a value: {"ok": value} or {"error": text}.
  nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                      bool local = true) {
    return nlohmann::json::parse(call_text(cmd, std::move(args), local));
  }

  // The same call from the page of `window`, answered later: for a command that waits for
  // something else (a dialog) while the test goes on. The future gives the reply as written.
  std::future<std::string> call_later(const std::string& cmd,
                                      nlohmann::json args = nlohmann::json::object(),
                                      const std::string& window = "login") {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto future = reply->get_future();
    shell::Invocation inv = invocation(cmd, std::move(args), true, window);
    inv.responder = shell::Responder(cmd, [reply](shell::InvokeReply r) {
      reply->set_value(r.ok() ? "{\"ok\":" + shell::write_json(*r) + "}"
                              : nlohmann::json{{"error", r.error()}}.dump());
    });
    app_->handle_invocation(std::move(inv));
    return future;
  }

  // Waits until channel `id` has received n messages (at most kPatience), and returns them.
  std::vector<std::string> channel_messages(std::uint64_t id, std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kPatience, [&] { return channel_[id].size() >= n; });
    return channel_[id];
  }

 private:
  shell::InvokeReply invoke(const std::string& cmd, nlohmann::json args, bool local) {
    auto reply = std::make_shared<std::promise<shell::InvokeReply>>();
    auto future = reply->get_future();
    shell::Invocation inv = invocation(cmd, std::move(args), local, window_);
    inv.responder =
        shell::Responder(cmd, [reply](shell::InvokeReply r) { reply->set_value(std::move(r)); });
    app_->handle_invocation(std::move(inv));
    return future.get();
  }

  shell::Invocation invocation(const std::string& cmd, nlohmann::json args, bool local,
                               const std::string& window) {
    shell::Invocation inv;
    inv.command = cmd;
    inv.args = std::move(args);
    inv.window_label = inv.webview_label = window;
    inv.origin =
        local ? shell::Origin::local() : shell::Origin::remote("https://elsewhere.example");
    inv.channel_sink = [this](std::uint64_t id, const nlohmann::json& message) {
      std::lock_guard lk(mu_);
      channel_[id].push_back(shell::write_json(message));
      cv_.notify_all();
      return true;
    };
    return inv;
  }

  std::string window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::vector<std::string>> channel_;
  std::optional<Runtime> own_runtime_;  // outlives the application, which posts to it
  Runtime* runtime_ = nullptr;
  std::unique_ptr<shell::App> app_;  // last: goes first, before the channel state it writes to
};

}  // namespace zephyn::testing
