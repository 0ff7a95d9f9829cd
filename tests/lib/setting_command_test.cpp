// The settings commands: the reply's text, the update of both URLs without waiting for a
// backend call, its masked log line, and which `settings` arguments are accepted.
#include "command/setting_command.h"

#include <gtest/gtest.h>

#include <future>

#include "lib_harness.h"
#include "support/app_data_builder.h"
#include "support/async_test.h"
#include "support/log_capture.h"

namespace zephyn::command {
namespace {

using nlohmann::json;
using testing::run_on_runtime;

// AppData with the given settings, tokens t and r for user u1, and a request client whose base is
// the settings' backend URL.
AppData state_with(configuration::Settings settings) {
  auto client = im_request_client::make_im_request_client(settings.backend.base_url, "auth");
  return testing::AppDataBuilder()
      .settings(std::move(settings))
      .tokens("u1", "t", "r")
      .client(std::move(client))
      .build();
}

// Two optional sections are filled with secret-looking values that the update log must never show;
// the other optional sections stay absent.
configuration::Settings sample() {
  configuration::Settings s;
  s.database.sqlite_file = "db";
  s.backend = {"http://old/api", "ws://old/ws"};
  s.tencent = configuration::Tencent{"tencent-api-key", "tencent-secret-id", "map-key-value"};
  s.ice_server = configuration::IceServer{{"stun:a", "turn:b"}, "user", "ice-credential"};
  return s;
}

TEST(GetSettings, WritesEveryValueInFieldOrderWithAbsentSectionsNull) {
  Runtime runtime(1, 1);
  // Sections appear in declaration order, and absent optional sections are written as null rather
  // than left out.
  EXPECT_EQ(
      run_on_runtime(runtime, read_settings(state_with(sample()))),
      R"({"database":{"sqlite_file":"db"},"backend":{"base_url":"http://old/api","ws_url":"ws://old/ws"},)"
      R"("youdao":null,"tencent":{"api_key":"tencent-api-key","secret_id":"tencent-secret-id",)"
      R"("map_key":"map-key-value"},"minio":null,)"
      R"("ice_server":{"urls":["stun:a","turn:b"],"username":"user","credential":"ice-credential"}})");
}

TEST(UpdateSettings, MovesBothUrlsAndTheClientBaseAndLogsTheSettingsMasked) {
  testing::LogCapture log;
  Runtime runtime(1, 1);
  AppData data = state_with(sample());
  // An empty base URL is accepted and stored as given; nothing checks it for being non-empty.
  run_on_runtime(runtime, apply_settings_update(data, {"", "ws://new/ws"}));

  auto settings = run_on_runtime(runtime, [](AppData d) -> Awaitable<configuration::Settings> {
    co_return *co_await d.app_settings->lock();
  }(data));
  auto expected = sample();
  expected.backend = {"", "ws://new/ws"};
  // Only backend differs from the sample; every other section is left untouched by the update.
  EXPECT_EQ(settings, expected);
  auto client =
      run_on_runtime(runtime, [](AppData d) -> Awaitable<im_request_client::ImRequestClient> {
        co_return *co_await d.request_client->lock();
      }(data));
  // The client's base follows the update, even to the empty string.
  EXPECT_EQ(client.base_url(), "");
  EXPECT_EQ(data.credentials->pair(),
            std::make_pair(std::optional<std::string>("t"),
                           std::optional<std::string>("r")));  // tokens and headers stay

  // One info line carries the prefix. base_url appears in it unmasked, while the loop below proves
  // each secret value is hidden.
  EXPECT_EQ(log.count(logging::Level::Info,
                      "[zephyn_app_lib::command::setting_command] update settings: "),
            1u);
  EXPECT_TRUE(log.contains(R"(base_url: "")"));
  for (const char* secret :
       {"tencent-api-key", "tencent-secret-id", "map-key-value", "ice-credential"}) {
    EXPECT_FALSE(log.contains(secret)) << secret;
  }
}

// A backend call holds the request client for as long as the backend takes: neither command
// waits for it, and the call keeps the address it started with.
TEST(SettingsCommands, AnswerWhileABackendCallHoldsTheClient) {
  Runtime runtime(1, 1);
  AppData data = state_with(sample());
  // The test thread holds the client lock throughout; if either command waited for this lock, the
  // ten-second waits below would time out.
  auto held = data.request_client->lock_blocking();
  auto update = testing::start_on(runtime.executor(),
                                  apply_settings_update(data, {"http://new/api", "ws://new/ws"}));
  ASSERT_EQ(update.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto read = testing::start_on(runtime.executor(), read_settings(data));
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(read.get().find(R"("backend":{"base_url":"http://new/api","ws_url":"ws://new/ws"})"),
            std::string::npos);
  // The lock is still held, yet the client now reports the new base, so the update changed the
  // address without taking this lock.
  EXPECT_EQ(held->base_url(), "http://new/api");
}

TEST(UpdateSettings, AcceptsAnObjectOrAPairAndRefusesAnythingElse) {
  struct Case {
    json settings;
    bool ok;
  };
  // Extra keys are ignored. Both keys must be present and be strings. A two-element array maps to
  // base then ws. A one-element array, a bare string or null are refused.
  const std::vector<Case> cases{
      {{{"baseUrl", "b"}, {"wsUrl", "w"}}, true},
      {{{"baseUrl", "b"}, {"wsUrl", "w"}, {"other", 1}}, true},
      {json::array({"b", "w"}), true},
      {{{"baseUrl", "b"}}, false},
      {{{"baseUrl", nullptr}, {"wsUrl", "w"}}, false},
      {{{"baseUrl", 1}, {"wsUrl", "w"}}, false},
      {json::array({"b"}), false},
      {"b", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // The helper takes the whole args object plus the command and argument names, which it uses in
    // its error text.
    auto r = zephyn::json::arg<UpdateSettingsParams>(json{{"settings", c.settings}},
                                                     "update_settings", "settings");
    ASSERT_EQ(r.ok(), c.ok) << c.settings.dump() << (r.ok() ? "" : " " + r.error());
    if (r.ok()) {
      EXPECT_EQ(r->base_url, "b");
      EXPECT_EQ(r->ws_url, "w");
    } else {
      // Every refusal begins with the fixed prefix naming the argument and the command.
      EXPECT_EQ(r.error().rfind("invalid args `settings` for command `update_settings`: ", 0), 0u)
          << r.error();
    }
  }
}

}  // namespace
}  // namespace zephyn::command
