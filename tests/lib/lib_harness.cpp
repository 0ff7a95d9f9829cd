#include "lib_harness.h"

#include <unistd.h>

#include <fstream>

#include "im_request_client/http_client.h"
#include "lib/dispatcher.h"

namespace zephyn::testing {

namespace fs = std::filesystem;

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
  std::map<std::string, std::string> all = {
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"ZEPHYN_RESOURCE_DIR", (root_ / "resources").string()}};
  for (auto& [k, v] : env) all[k] = v;
  app_ = std::make_unique<HeadlessApp>(
      std::move(all),
      [&](shell::AppContext& ctx, shell::AppBuilder& builder) {
        ctx.default_window_icon = std::move(icon);
        builder.invoke_handler(command_handler(services_));
      },
      "login", &runtime_);
}

CoreHarness::~CoreHarness() { app_.reset(); }

}  // namespace zephyn::testing
