// The setup hook in process: what it registers and announces, and where it stops.
#include "lib/setup.h"

#include <gtest/gtest.h>

#include "context/app_data.h"
#include "context/services.h"
#include "lib_harness.h"
#include "support/log_capture.h"

namespace zephyn {
namespace {

using nlohmann::json;
using testing::CoreHarness;

// Enough settings for init to succeed; ws_url is read back later through get_settings.
const char* kSettings =
    "database:\n  sqlite_file: x\nbackend:\n  base_url: http://h/api\n  ws_url: ws://h/ws\n";

// A 1×1 RGBA image, four bytes, which is enough for setup to find a default window icon.
shell::Image tiny_icon() {
  shell::Image icon;
  icon.width = icon.height = 1;
  icon.rgba =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4});
  return icon;
}

TEST(SetupApp, RegistersTheStateAnnouncesItAndMakesTheTray) {
  // LANGUAGE zh_CN makes the tray tooltip the Chinese one checked below.
  CoreHarness h(kSettings, {{"ZEPHYN_IM_BASIC_AUTH", "a:b"}, {"LANGUAGE", "zh_CN"}}, tiny_icon());
  std::vector<json> heard;
  // The listener is added before setup, so it catches the single app-state-ready event, whose
  // payload is null.
  h.app().listen("app-state-ready", [&](const shell::Event& e) { heard.push_back(e.payload); });
  ASSERT_TRUE(setup_app(h.app(), h.services()).ok());
  EXPECT_TRUE(is_app_state_ready(h.services()));
  EXPECT_EQ(heard, std::vector<json>{nullptr});
  auto data = h.services().app_data.get();
  ASSERT_TRUE(data);
  // Every shared part of AppData must be set once setup returns.
  EXPECT_TRUE(data->db && data->user_session && data->request_client && data->credentials &&
              data->backend_url && data->app_settings && data->message_save_lock &&
              data->ai_streams);
  auto tray = h.app().tray_by_id("tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip(), "Quillet");
  EXPECT_TRUE(tray->has_icon());
  // A page call through the same app reads the settings that setup registered.
  EXPECT_EQ(h.call("get_settings")["ok"]["backend"]["ws_url"], "ws://h/ws");
}

TEST(SetupApp, WithoutTheDefaultIconStopsAfterTheStateIsReady) {
  testing::LogCapture log;
  CoreHarness h(kSettings, {{"ZEPHYN_IM_BASIC_AUTH", "a:b"}});
  auto r = setup_app(h.app(), h.services());
  ASSERT_FALSE(r.ok());
  // The caller gets this text, while the log records the English message checked below.
  EXPECT_EQ(r.error(), "未找到默认窗口图标");
  EXPECT_EQ(log.count(logging::Level::Error,
                      "[zephyn_app_lib::desktops::tray] Default window icon not found"),
            1u);
  EXPECT_TRUE(h.services().app_data.get());  // registered before the icon check
  // No tray is made once the icon check fails.
  EXPECT_FALSE(h.app().tray_by_id("tray"));
}

TEST(SetupApp, AFailedInitialisationRegistersNothing) {
  testing::LogCapture log;
  // Empty settings text writes no configuration files, so init fails while loading them.
  CoreHarness h("", {}, tiny_icon());
  auto r = setup_app(h.app(), h.services());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to initialize app data: Failed to load configuration: ", 0), 0u)
      << r.error();
  EXPECT_EQ(log.count(logging::Level::Error,
                      "Failed to initialize application data: Failed to load configuration: "),
            1u);
  // Neither the state nor the tray is registered when init fails.
  EXPECT_FALSE(h.services().app_data.get());
  EXPECT_FALSE(h.app().tray_by_id("tray"));
}

TEST(Services, WhatTheSetupHandsOverIsRegisteredOnceTheFirstWins) {
  Registered<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(std::make_shared<int>(1)));
  // A second set returns false and keeps the first value.
  EXPECT_FALSE(slot.set(std::make_shared<int>(2)));
  EXPECT_EQ(*slot.get(), 1);
}

// One part of a type, found by its type; the parts go in reverse order of provision, AppData
// before all of them, so that one provided later may use an earlier one to its end.
TEST(Services, PartsAreFoundByTypeAndGoInReverseOrder) {
  std::vector<std::string> gone;
  struct Noted {
    std::vector<std::string>* gone;
    std::string name;
    ~Noted() { gone->push_back(name); }
  };
  struct First : Noted {};
  struct Second : Noted {};
  {
    Services services;
    EXPECT_EQ(services.find<First>(), nullptr);
    EXPECT_TRUE(services.provide(std::make_shared<First>(First{{&gone, "first"}})));
    EXPECT_TRUE(services.provide(std::make_shared<Second>(Second{{&gone, "second"}})));
    // provide refuses a second part of a type it already holds and keeps the first one.
    EXPECT_FALSE(services.provide(std::make_shared<First>(First{{&gone, "refused"}})));
    EXPECT_EQ(services.get<First>().name, "first");
    EXPECT_EQ(services.find<Second>()->name, "second");
    // The deleter records when AppData ends. clear() then drops the names already noted by the
    // moved-from temporaries and the refused part, so only what ends at scope exit is left.
    services.app_data.set(std::shared_ptr<AppData>(new AppData{}, [&gone](AppData* data) {
      gone.push_back("app data");
      delete data;
    }));
    gone.clear();
  }
  // AppData goes first, then the parts in reverse order of provision.
  EXPECT_EQ(gone, (std::vector<std::string>{"app data", "second", "first"}));
}

// A real-time client's synchronisation runs over the data it was made for, and fails with a
// kind once that data is gone instead of reaching freed state.
TEST(Services, ReconnectSyncRunsOverTheClientsDataWhileItLives) {
  Runtime runtime(1, 1);
  auto runs = std::make_shared<int>(0);
  // Counting the runs shows that the call made after the data is gone never reaches this function.
  ReconnectSync sync{[runs](AppData) -> Awaitable<AppResult<>> {
    ++*runs;
    co_return AppResult<>();
  }};
  auto data = std::make_shared<AppData>();
  // made must not keep data alive: once the test's pointer is reset, the same call fails instead
  // of running.
  MessageSync made = sync.over(data);
  CoreHarness h(kSettings, {});
  EXPECT_TRUE(testing::block_on(runtime.executor(), made(h.app())));
  EXPECT_EQ(*runs, 1);
  data.reset();
  auto late = testing::block_on(runtime.executor(), made(h.app()));
  ASSERT_FALSE(late);
  // The failure carries the NotInitialised kind and a fixed text, and the run count stays at one.
  EXPECT_EQ(late.error().kind(), AppError::Kind::NotInitialised);
  EXPECT_EQ(late.error().text(), "application data is not ready");
  EXPECT_EQ(*runs, 1);
}

TEST(Services, TwoApplicationsInOneProcessKeepTheirOwnWindowPayloads) {
  CoreHarness first;
  CoreHarness second;
  const json home{{"label", "home"}, {"once", false}};
  // Each harness has its own services, so a payload pushed through the first is not visible to the
  // second.
  EXPECT_EQ(first.call("push_window_payload", {{"label", "home"}, {"payload", {{"n", 1}}}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(second.call("get_window_payload", home), (json{{"ok", nullptr}}));
  EXPECT_EQ(first.call("get_window_payload", home), (json{{"ok", {{"n", 1}}}}));
}

}  // namespace
}  // namespace zephyn
