// Notifications over a real message bus: dbus-daemon started by the test, a notification
// server of the test's own on it, and the module's D-Bus service talking to it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "manifest/permissions.h"
#include "plugins/notification_module.h"
#include "shell/dbus_notifications.h"
#include "support/headless_app.h"
#include "support/notification_server.h"
#include "support/session_bus.h"
#include "support/silent_bus.h"
#include "support/temp_dir.h"

namespace zephyn {
namespace {

using nlohmann::json;

class BusApp {
 public:
  explicit BusApp(const std::string& address)
      : app_({}, [address](shell::AppContext& ctx, shell::AppBuilder& builder) {
          ctx.permission_check = [](std::string_view key, std::string_view window,
                                    std::string_view webview, bool local) {
            return manifest::check_plugin_invocation(manifest::permission_table(), key, window,
                                                     webview, local);
          };
          builder.module(
              std::make_unique<NotificationModule>(shell::make_dbus_notification_service(address)));
        }) {}
  std::string call(const std::string& command, json args = json::object()) {
    return app_.call_text("plugin:notification|" + command, std::move(args));
  }
  std::vector<std::string> channel(std::uint64_t id, std::size_t n) {
    return app_.channel_messages(id, n);
  }

 private:
  testing::HeadlessApp app_;
};

TEST(NotificationBus, TheServerGetsTheNotificationAndItsClickComesBack) {
  testing::TestSessionBus bus;
  testing::NotificationServer server(bus.address());
  BusApp app(bus.address());
  app.call("register_action_types",
           json::parse(R"({"types":[{"id":"msg","actions":[{"id":"reply","title":"Reply"}]}]})"));
  app.call("create_channel", {{"id", "chat"}, {"name", "Chat"}, {"importance", 4}});
  app.call("register_listener", {{"event", "actionPerformed"}, {"handler", {{"__channel", 5}}}});
  ASSERT_EQ(app.call("notify", {{"options",
                                 {{"title", "Ann — 新消息"},
                                  {"body", "see you at 5 😀"},
                                  {"actionTypeId", "msg"},
                                  {"channelId", "chat"}}}}),
            R"({"ok":null})");

  auto got = server.wait_for_notifies(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "Zephyn");
  EXPECT_EQ(got[0].summary, "Ann — 新消息");
  EXPECT_EQ(got[0].body, "see you at 5 😀");
  EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", "", "reply", "Reply"}));
  EXPECT_EQ(got[0].replaces_id, 0u);
  EXPECT_EQ(got[0].expire_timeout, -1);
  EXPECT_EQ(got[0].hints["urgency"], "0x02");
  EXPECT_EQ(got[0].hints["desktop-entry"], "'com.zephyn.pc'");

  server.invoke_action(got[0].id, "reply");
  EXPECT_EQ(app.channel(5, 1),
            std::vector<std::string>{
                R"({"actionId":"reply","notification":{"id":1,"title":"Ann — 新消息",)"
                R"("body":"see you at 5 😀","icon":null,"channelId":"chat","actionTypeId":"msg",)"
                R"("group":null,"silent":null,"extra":null}})"});

  // The same id again replaces the shown one on the desktop.
  app.call("notify", {{"options", {{"title", "Ann"}, {"id", 1}}}});
  got = server.wait_for_notifies(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].replaces_id, got[0].id);

  // Closed by the desktop: it leaves the list.
  server.close(got[1].id, 2);
  app.call("notify", {{"options", {{"title", "later"}, {"id", 9}}}});
  got = server.wait_for_notifies(3);
  ASSERT_EQ(got.size(), 3u);
  // The closing was sent before the third Notify was answered, on the same connection.
  const json active = json::parse(app.call("get_active"))["ok"];
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["id"], 9);

  // Closed by the page: the desktop is asked to close it.
  app.call("cancel", {{"notifications", {9}}});
  EXPECT_EQ(server.wait_for_close_calls(1), std::vector<std::uint32_t>{got[2].id});
}

TEST(NotificationBus, WithoutAServerTheCallFailsWithTheBusesReason) {
  testing::TestSessionBus bus;
  BusApp app(bus.address());
  EXPECT_EQ(app.call("notify", {{"options", {{"title", "t"}}}}),
            R"({"error":"notification service is not available: The name )"
            R"(org.freedesktop.Notifications was not provided by any .service files"})");
  EXPECT_EQ(app.call("get_active"), R"({"ok":[]})");
}

TEST(NotificationBus, ABusThatNeverAnswersFailsEveryCallAtItsDeadline) {
  // A socket that takes the connection and then says nothing; named to the service, or as the
  // session bus. Each call fails on its own: a later one does not wait for the first attempt.
  testing::SilentBus silent;
  for (const std::string& named : {silent.address(), std::string()}) {
    if (named.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);
    BusApp app(named);
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(app.call("notify", {{"options", {{"title", "t"}}}}),
                R"({"error":"notification service is not available: the bus did not answer )"
                R"(within 2 s"})")
          << (named.empty() ? "session bus" : named) << ", call " << call;
    }
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(NotificationBus, NoBusAtAllIsReportedWithTheConnectionsReason) {
  testing::TempDir dir("zephyn-no-bus");
  BusApp app("unix:path=" + (dir / "nothing-here").string());
  const json reply = json::parse(app.call("notify", {{"options", {{"title", "t"}}}}));
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with(
      "notification service is not available: Could not connect: "))
      << reply;
}

}  // namespace
}  // namespace zephyn
