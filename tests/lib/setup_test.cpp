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

const char* kSettings =
    "database:\n  sqlite_file: x\nbackend:\n  base_url: http://h/api\n  ws_url: ws://h/ws\n";

shell::Image tiny_icon() {
  shell::Image icon;
  icon.width = icon.height = 1;
  icon.rgba =
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4});
  return icon;
}

TEST(SetupApp, RegistersTheStateAnnouncesItAndMakesTheTray) {
  CoreHarness h(kSettings, {{"ZEPHYN_IM_BASIC_AUTH", "a:b"}, {"LANGUAGE", "zh_CN"}}, tiny_icon());
  std::vector<json> heard;
  h.app().listen("app-state-ready", [&](const shell::Event& e) { heard.push_back(e.payload); });
  ASSERT_TRUE(setup_app(h.app(), h.services()).ok());
  EXPECT_TRUE(is_app_state_ready(h.services()));
  EXPECT_EQ(heard, std::vector<json>{nullptr});
  auto data = h.services().app_data.get();
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->db && data->user_session && data->request_client && data->credentials &&
              data->backend_url && data->app_settings && data->message_save_lock &&
              data->ai_streams);
  auto tray = h.app().tray_by_id("tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip(), "Quillet");
  EXPECT_TRUE(tray->has_icon());
  EXPECT_EQ(h.call("get_settings")["ok"]["backend"]["ws_url"], "ws://h/ws");
}

TEST(SetupApp, WithoutTheDefaultIconStopsAfterTheStateIsReady) {
  testing::LogCapture log;
  CoreHarness h(kSettings, {{"ZEPHYN_IM_BASIC_AUTH", "a:b"}});
  auto r = setup_app(h.app(), h.services());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "未找到默认窗口图标");
  EXPECT_EQ(log.count(logging::Level::Error,
                      "[zephyn_app_lib::desktops::tray] Default window icon not found"),
            1u);
  EXPECT_TRUE(h.services().app_data.get());  // registered before the icon check
  EXPECT_FALSE(h.app().tray_by_id("tray"));
}

TEST(SetupApp, AFailedInitialisationRegistersNothing) {
  testing::LogCapture log;
  CoreHarness h("", {}, tiny_icon());
  auto r = setup_app(h.app(), h.services());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to initialize app data: Failed to load configuration: ", 0), 0u)
      << r.error();
  EXPECT_EQ(log.count(logging::Level::Error,
                      "Failed to initialize application data: Failed to load configuration: "),
            1u);
  EXPECT_FALSE(h.services().app_data.get());
  EXPECT_FALSE(h.app().tray_by_id("tray"));
}

TEST(Services, WhatTheSetupHandsOverIsRegisteredOnceTheFirstWins) {
  Registered<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(std::make_shared<int>(1)));
  EXPECT_FALSE(slot.set(std::make_shared<int>(2)));
  EXPECT_EQ(*slot.get(), 1);
}

TEST(Services, TwoApplicationsInOneProcessKeepTheirOwnWindowPayloads) {
  CoreHarness first;
  CoreHarness second;
  const json home{{"label", "home"}, {"once", false}};
  EXPECT_EQ(first.call("push_window_payload", {{"label", "home"}, {"payload", {{"n", 1}}}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(second.call("get_window_payload", home), (json{{"ok", nullptr}}));
  EXPECT_EQ(first.call("get_window_payload", home), (json{{"ok", {{"n", 1}}}}));
}

}  // namespace
}  // namespace zephyn
