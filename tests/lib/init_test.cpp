// Start-up state: the request client's credentials, the first database and the settings,
// and the tray tooltip by language.
#include "lib/init.h"

#include <gtest/gtest.h>

#include "lib/setup.h"
#include "lib_harness.h"
#include "support/log_capture.h"

namespace zephyn {
namespace {

using testing::CoreHarness;

// Minimal test.yaml with a database name and a backend on port 9 of the loopback address; the init
// test reads this base_url back from the client it builds.
const char* kSettings =
    "database:\n  sqlite_file: x\nbackend:\n  base_url: http://127.0.0.1:9/api\n  ws_url: "
    "ws://h/ws\n";
// Expected exactly once when the credential falls back to base.yaml or is missing entirely, and
// never when the variable supplies a usable value.
const std::string kWarning =
    "ZEPHYN_IM_BASIC_AUTH not set; falling back to in-source default credentials (insecure). "
    "Override via env in production.";

TEST(BasicAuthorization, ComesFromTheVariableElseTheShippedSetting) {
  struct Case {
    std::map<std::string, std::string> env;
    bool settings;
    std::optional<std::string> header;
    bool warned;
  };
  // An empty variable still wins: it gives an empty header and no warning. No variable, or one
  // holding an invalid byte, falls back to base.yaml and warns. With no settings files there is no
  // header at all, yet the warning still appears.
  const std::vector<Case> cases{
      {{{"ZEPHYN_IM_BASIC_AUTH", "id:secret"}}, true, "aWQ6c2VjcmV0", false},
      {{{"ZEPHYN_IM_BASIC_AUTH", ""}}, true, "", false},
      {{}, true, "Y2ykNsLvXSYoETN=", true},  // "cid:csecret" from base.yaml
      {{{"ZEPHYN_IM_BASIC_AUTH", "bad\xff"}}, true, "Y2ykNsLvXSYoETN=", true},
      {{}, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so each warning count covers only that case's harness.
    testing::LogCapture log;
    CoreHarness h(c.settings ? kSettings : "", c.env);
    EXPECT_EQ(basic_authorization(h.app()), c.header);
    EXPECT_EQ(log.count(logging::Level::Warn, kWarning), c.warned ? 1u : 0u);
  }
}

TEST(InitAppData, OpensTheStartDatabaseAndBuildsAnEmptySession) {
  CoreHarness h(kSettings, {{"ZEPHYN_IM_BASIC_AUTH", "a:b"}});
  auto core = testing::run_on_runtime(h.app().runtime(), init_app_data(h.app()));
  ASSERT_TRUE(core.ok()) << core.error().text();
  // The database lands under the harness's XDG_DATA_HOME, in the identifier's folder, as db.sqlite
  // rather than under the configured sqlite_file name.
  EXPECT_TRUE(std::filesystem::exists(h.root() / "data/com.zephyn.pc/db.sqlite"));
  auto client = testing::run_on_runtime(
      h.app().runtime(), [](AppDataCore c) -> Awaitable<im_request_client::ImRequestClient> {
        co_return *co_await c.request_client->lock();
      }(*core));
  EXPECT_EQ(client.base_url(), "http://127.0.0.1:9/api");
  // The client reads its tokens from the credentials, which hold none yet.
  EXPECT_EQ(client.tokens, core->credentials);
  EXPECT_EQ(client.base, core->backend_url);
  EXPECT_FALSE(core->credentials->pair().first);
  EXPECT_FALSE(core->credentials->pair().second);
  // The variable's value a:b reaches the client as the encoded Authorization default header, next
  // to the JSON content type.
  EXPECT_EQ(client.http->default_headers(),
            (im_request_client::HeaderList{{"Content-Type", "application/json"},
                                           {"Authorization", "YTpi"}}));
  auto session =
      testing::run_on_runtime(h.app().runtime(), [](AppDataCore c) -> Awaitable<UserSession> {
        co_return *co_await c.user_session->lock();
      }(*core));
  const auto issued = core->credentials->issued();
  // Joining the three strings checks in one assertion that no token, refresh token or user id
  // exists right after start.
  EXPECT_EQ(issued.token + issued.refresh_token + session.uid, "");
}

TEST(InitAppData, MissingSettingsFailBeforeAnythingIsOpened) {
  CoreHarness h;
  auto core = testing::run_on_runtime(h.app().runtime(), init_app_data(h.app()));
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error().text().rfind("Failed to load configuration: ", 0), 0u)
      << core.error().text();
  // No data folder exists, so the settings failure stops init before any database folder is made.
  EXPECT_FALSE(std::filesystem::exists(h.root() / "data"));
}

TEST(TrayTooltip, IsChineseOnlyWhenTheFirstLanguageIs) {
  // Only the first language counts, matched on a zh prefix in any case: ZH-cn qualifies, zh-CN in
  // second place does not, and a lone z or an empty list gives the default tooltip.
  EXPECT_EQ(tray_tooltip({"zh-TW"}), "Quillet");
  EXPECT_EQ(tray_tooltip({"ZH-cn", "en"}), "Quillet");
  EXPECT_EQ(tray_tooltip({"zh"}), "Quillet");
  EXPECT_EQ(tray_tooltip({"en-US", "zh-CN"}), "Zephyn");
  EXPECT_EQ(tray_tooltip({}), "Zephyn");
  EXPECT_EQ(tray_tooltip({"z"}), "Zephyn");
}

}  // namespace
}  // namespace zephyn
