// An application with the platform modules a test gives it, its home and XDG folders in a
// temporary folder, page calls checked against the program's permission table (or, for a
// command no capability grants today, let through).
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "manifest/permissions.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace zephyn::testing {

class ModuleApp {
 public:
  using Modules = std::function<void(shell::AppBuilder&)>;

  // `grant_all`: every "plugin:" call is let through, as a capability granting it would.
  explicit ModuleApp(const Modules& modules, bool grant_all = false,
                     std::string_view prefix = "zephyn-plugins")
      : dir_(prefix) {
    for (const char* sub : {"tmp", "home", "config", "data", "cache"})
      std::filesystem::create_directories(dir_ / sub);
    app_ = std::make_unique<HeadlessApp>(
        std::map<std::string, std::string>{{"HOME", (dir_ / "home").string()},
                                           {"TMPDIR", (dir_ / "tmp").string()},
                                           {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                           {"XDG_DATA_HOME", (dir_ / "data").string()},
                                           {"XDG_CACHE_HOME", (dir_ / "cache").string()}},
        [&](shell::AppContext& ctx, shell::AppBuilder& builder) {
          if (grant_all) {
            ctx.permission_check = [](std::string_view, std::string_view, std::string_view,
                                      bool) -> Result<void, std::string> { return {}; };
          } else {
            ctx.permission_check = [](std::string_view key, std::string_view window,
                                      std::string_view webview, bool local) {
              return manifest::check_plugin_invocation(manifest::permission_table(), key, window,
                                                       webview, local);
            };
          }
          modules(builder);
        });
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  // $XDG_CONFIG_HOME/com.zephyn.pc
  std::filesystem::path app_config() const { return dir_ / "config/com.zephyn.pc"; }
  shell::App& app() { return app_->app(); }

  // A call from the window "login"; {"ok": ...} or {"error": ...}.
  nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    return app_->call(cmd, std::move(args));
  }
  // The same reply as written: {"ok":<value>} or {"error":"<text>"}.
  std::string call_text(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    return app_->call_text(cmd, std::move(args));
  }

  // The bytes of a reply given as bytes; nullopt for any other reply.
  std::optional<std::string> call_bytes(const std::string& cmd,
                                        nlohmann::json args = nlohmann::json::object()) {
    return app_->call_bytes(cmd, std::move(args));
  }

  // Sends a call without waiting for it; the future holds the reply as call_text writes it.
  std::future<std::string> send(const std::string& cmd, nlohmann::json args,
                                const std::string& window = "login") {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto future = reply->get_future();
    shell::Invocation inv;
    inv.command = cmd;
    inv.args = std::move(args);
    inv.window_label = inv.webview_label = window;
    inv.origin = shell::Origin::local();
    inv.responder = shell::Responder(cmd, [reply](shell::InvokeReply r) {
      reply->set_value(r.ok() ? "{\"ok\":" + shell::write_json(*r) + "}"
                              : nlohmann::json{{"error", r.error()}}.dump());
    });
    app().handle_invocation(std::move(inv));
    return future;
  }

 private:
  TempDir dir_;
  std::unique_ptr<HeadlessApp> app_;  // after the folder: goes before it
};

}  // namespace zephyn::testing
