#include "lib_harness.h"

#include <unistd.h>

#include <fstream>

#include "im_request_client/http_client.h"
#include "lib/dispatcher.h"

namespace zephyn::testing {

namespace fs = std::filesystem;
using nlohmann::json;

CoreHarness::CoreHarness(std::string settings_yaml, std::map<std::string, std::string> env,
                         std::optional<shell::Image> icon) {
  // The HTTP library's one-time start allocates per-thread state in the thread that runs
  // it; here that is the test's main thread rather than a runtime worker that outlives
  // the leak check.
  (void)im_request_client::HttpClient::create({});
  if (!settings_yaml.empty()) {
    fs::create_directories(root_ / "resources/configuration");
    std::ofstream(root_ / "resources/configuration/base.yaml")
        << "active_config: test\nim_basic_auth: \"cid:csecret\"\n";
    std::ofstream(root_ / "resources/configuration/test.yaml") << settings_yaml;
  }
  env_ = {{"HOME", (root_ / "home").string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"ZEPHYN_RESOURCE_DIR", (root_ / "resources").string()}};
  for (auto& [k, v] : env) env_[k] = v;

  shell::AppContext ctx;
  ctx.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  ctx.default_window_icon = std::move(icon);
  ctx.env = [env = env_](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  shell::AppBuilder builder;
  builder.invoke_handler(&dispatch_command);
  auto built = builder.build(std::move(ctx),
                             std::make_unique<shell::HeadlessBackend>([](const std::string&) {}));
  if (built.ok()) app_ = std::move(built->app);
}

CoreHarness::~CoreHarness() { app_.reset(); }

json CoreHarness::call(const std::string& cmd, json args, bool local) {
  auto reply = std::make_shared<std::promise<shell::InvokeReply>>();
  auto future = reply->get_future();
  shell::Invocation inv;
  inv.command = cmd;
  inv.args = std::move(args);
  inv.window_label = inv.webview_label = "login";
  inv.origin = local ? shell::Origin::local() : shell::Origin::remote("https://elsewhere.example");
  inv.responder =
      shell::Responder(cmd, [reply](shell::InvokeReply r) { reply->set_value(std::move(r)); });
  app_->handle_invocation(std::move(inv));
  auto r = future.get();
  return r.ok() ? json{{"ok", json::parse(shell::write_json(*r))}} : json{{"error", r.error()}};
}

}  // namespace zephyn::testing
