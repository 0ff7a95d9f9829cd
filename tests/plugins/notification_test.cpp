// The notification module on the headless back end (whose notifications a driver sees and
// clicks) and on a service that fails: argument refusals, the listing, clicks reaching the
// listener, channels and what they ask of the desktop.
#include <gtest/gtest.h>

#include "manifest/permissions.h"
#include "plugins/notification_module.h"
#include "shell/headless/headless_notifications.h"
#include "support/headless_app.h"

namespace zephyn {
namespace {

using nlohmann::json;

// A service that records what it is asked to show, and refuses titles "fail".
class RecordingService : public shell::NotificationService {
 public:
  // Refuses a notification whose summary is "fail" through done with the error text; otherwise it
  // records a copy and answers with the list's new length as the desktop id. So the first shown
  // notification gets 1 and the second gets 2.
  void show(shell::DesktopNotification n, Shown done) override {
    // This check comes before recording, so a refused notification never enters shown.
    if (n.summary == "fail")
      return done(Err(std::string("notification service is not available: gone")));
    shown.push_back(n);
    done(static_cast<std::uint32_t>(shown.size()));
  }
  // close and subscribe do nothing, so no closing or click ever comes back from this service.
  // Tests built on it only look at what the module asked to be shown.
  void close(std::uint32_t) override {}
  void subscribe(shell::NotificationSignals) override {}
  // Every notification shown, oldest first; its size is also the id handed back by show.
  std::vector<shell::DesktopNotification> shown;
};

// A square image of side pixels, 4 bytes per pixel, every byte 0x80; for side 128 that is 128 *
// 128 * 4 = 65536 bytes.
shell::Image solid_icon(std::uint32_t side) {
  shell::Image icon;
  icon.width = icon.height = side;
  icon.rgba = std::make_shared<std::vector<std::uint8_t>>(side * side * 4, 0x80);
  return icon;
}

class NotificationApp {
 public:
  // With no service given, the module receives nullptr; tests built this way read what was shown
  // through the headless back end's control requests instead.
  explicit NotificationApp(std::shared_ptr<shell::NotificationService> service = nullptr)
      : app_({}, [service](shell::AppContext& ctx, shell::AppBuilder& builder) {
          // Page calls are checked against the program's permission table, as the program's own
          // would be.
          ctx.permission_check = [](std::string_view key, std::string_view window,
                                    std::string_view webview, bool local) {
            return manifest::check_plugin_invocation(manifest::permission_table(), key, window,
                                                     webview, local);
          };
          // The 128-pixel icon is the program icon that NotificationDesktopForm expects to reach
          // the service as a 64 by 64 image.
          ctx.default_window_icon = solid_icon(128);
          builder.module(std::make_unique<NotificationModule>(service));
        }) {}

  // Prefixes the module's command namespace; the reply comes back as written, {"ok":...} or
  // {"error":...}.
  std::string call(const std::string& command, json args = json::object()) {
    return app_.call_text("plugin:notification|" + command, std::move(args));
  }
  // Messages delivered to the page channel whose id was given as "__channel" in a handler; tests
  // compare the whole vector against n expected messages.
  std::vector<std::string> channel(std::uint64_t id, std::size_t n) {
    return app_.channel_messages(id, n);
  }
  // The headless back end's record of what was shown, as its control request answers.
  std::string shown() { return control("notifications", json::object()); }
  // Three outcomes: no reply at all gives "unknown", a reply holding an error gives "error: " and
  // its text, otherwise the reply's JSON. For example, clicking a notification that is no longer
  // shown gives "error: no notification 1 is shown".
  std::string control(const std::string& name, const json& request) {
    auto reply = desktop()->control(app_.app(), name, request);
    if (!reply) return "unknown";
    return *reply ? shell::write_json(**reply) : "error: " + reply->error();
  }

 private:
  // Casts the back end's notification object to the headless type, whose control requests let the
  // test act as the desktop.
  std::shared_ptr<shell::HeadlessNotifications> desktop() {
    return std::dynamic_pointer_cast<shell::HeadlessNotifications>(
        app_.app().backend().notifications());
  }
  testing::HeadlessApp app_;
};

// One refused call: the command, its arguments as JSON text, and the exact error text expected
// back.
struct Refusal {
  const char* command;
  const char* args;
  const char* error;
};

TEST(NotificationRefusals, EachNamesTheArgumentAndNothingIsShown) {
  // Each case breaks one argument. The error names that argument when it is present but wrong, or
  // says a required key is missing when it is absent. create_channel takes its fields at the top
  // level, so its error names no argument.
  const Refusal cases[] = {
      {"notify", R"({})", "command plugin:notification|notify missing required key options"},
      {"notify", R"({"options":{"body":"b"}})",
       "invalid args `options` for command `plugin:notification|notify`: missing field `title`"},
      {"show", R"({"options":{"title":5}})",
       "invalid args `options` for command `plugin:notification|show`: invalid type: integer "
       "`5`, expected a string"},
      {"notify", R"({"options":{"title":"t","extra":[1]}})",
       "invalid args `options` for command `plugin:notification|notify`: `extra` must be an "
       "object"},
      {"notify", R"({"options":{"title":"t","id":"7"}})",
       "invalid args `options` for command `plugin:notification|notify`: invalid type: string "
       "\"7\", expected i32"},
      {"batch", R"({"notifications":[{"title":"a"},{"body":"b"}]})",
       "invalid args `notifications` for command `plugin:notification|batch`: missing field "
       "`title`"},
      {"register_listener", R"({"event":"actionPerformed"})",
       "command plugin:notification|register_listener missing required key handler"},
      {"register_listener", R"({"event":"actionPerformed","handler":5})",
       "invalid args `handler` for command `plugin:notification|register_listener`: expected a "
       "channel reference"},
      {"remove_active", R"({"notifications":[{"title":"x"}]})",
       "invalid args `notifications` for command `plugin:notification|remove_active`: missing "
       "field `id`"},
      {"cancel", R"({"notifications":["1"]})",
       "invalid args `notifications` for command `plugin:notification|cancel`: invalid type: "
       "string \"1\", expected i32"},
      {"create_channel", R"({"name":"n"})",
       "invalid args for command `plugin:notification|create_channel`: missing field `id`"},
      {"delete_channel", R"({})",
       "command plugin:notification|delete_channel missing required key id"},
      {"register_action_types", R"({"types":[{"id":"t"}]})",
       "invalid args `types` for command `plugin:notification|register_action_types`: missing "
       "field `actions`"},
  };
  NotificationApp app;
  for (const auto& c : cases) {
    // Names the case in any failure, since every case runs in the same app.
    SCOPED_TRACE(c.command + std::string(" ") + c.args);
    // The expected reply is built with the JSON library so that quotes and backslashes in the
    // error text are escaped as the app escapes them.
    EXPECT_EQ(app.call(c.command, json::parse(c.args)), (json{{"error", c.error}}.dump()));
  }
  // After every refusal the headless record is still empty: none of the refused calls reached the
  // desktop.
  EXPECT_EQ(app.shown(), "[]");
}

TEST(NotificationPermission, ALinuxDesktopAlwaysGrantsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"is_permission_granted", R"({"ok":true})"},
      {"request_permission", R"({"ok":"granted"})"},
      {"permission_state", R"({"ok":"granted"})"},
      {"check_permissions", R"({"ok":{"display":"granted"}})"},
      {"get_pending", R"({"ok":[]})"},
  };
  NotificationApp app;
  // Each command is called with no arguments and must give exactly the listed reply.
  for (const auto& [command, reply] : cases) EXPECT_EQ(app.call(command), reply) << command;
}

TEST(NotificationActions, AClickReachesTheListenerWithTheNotificationItCameFrom) {
  NotificationApp app;
  // Action type "msg" carries two actions; only its "reply" is clicked below.
  ASSERT_EQ(app.call("register_action_types",
                     json::parse(R"({"types":[{"id":"msg","actions":[{"id":"reply",
                                 "title":"Reply","input":true},{"id":"mute","title":"Mute"}]}]})")),
            R"({"ok":null})");
  // The reply is the new listener's id, 1 for the first listener.
  ASSERT_EQ(app.call("register_listener",
                     {{"event", "actionPerformed"}, {"handler", {{"__channel", 7}}}}),
            R"({"ok":1})");
  // No id is given, so the module assigns the lowest free one, 1.
  ASSERT_EQ(app.call("notify", json::parse(R"({"options":{"title":"Ann","body":"hi",
                         "actionTypeId":"msg","extra":{"roomId":"r1"}}})")),
            R"({"ok":null})");
  // The notification as the module keeps it: fields in a fixed order, null for each one not given.
  // The same text is expected from get_active, in the listener's message and in the headless
  // record.
  const std::string record =
      R"({"id":1,"title":"Ann","body":"hi","icon":null,"channelId":null,"actionTypeId":"msg",)"
      R"("group":null,"silent":null,"extra":{"roomId":"r1"}})";
  EXPECT_EQ(app.call("get_active"), "{\"ok\":[" + record + "]}");

  // Clicks "reply" on notification 1, acting as the desktop.
  EXPECT_EQ(app.control("notification_action", {{"id", 1}, {"action", "reply"}}), "null");
  // The listener gets the action's id together with the whole record of the notification clicked.
  EXPECT_EQ(app.channel(7, 1),
            std::vector<std::string>{R"({"actionId":"reply","notification":)" + record + "}"});
  // The desktop closes a notification once it was clicked.
  EXPECT_EQ(app.call("get_active"), R"({"ok":[]})");
  // The headless record is the same object with "closed":true added; substr drops the final brace
  // so the key lands inside the object.
  EXPECT_EQ(app.shown(), "[" + record.substr(0, record.size() - 1) + R"(,"closed":true}])");
  // A second click on the closed notification is refused.
  EXPECT_EQ(app.control("notification_action", {{"id", 1}}), "error: no notification 1 is shown");
}

TEST(NotificationActions, AClickOnTheBodyIsTheDefaultAction) {
  NotificationApp app;
  app.call("register_listener", {{"event", "actionPerformed"}, {"handler", {{"__channel", 3}}}});
  app.call("notify", {{"options", {{"title", "t"}, {"id", 42}}}});
  // Here the notification is named by the key "notification" rather than "id", and no action is
  // given. The message that arrives shows the click counted as the body's "default" action.
  app.control("notification_action", {{"notification", 42}});
  auto messages = app.channel(3, 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with(R"({"actionId":"default","notification":{"id":42,)"))
      << messages[0];
}

TEST(NotificationActive, NewestLastOneEntryPerIdAndClosedOnesLeave) {
  NotificationApp app;
  auto notify = [&](json options) { return app.call("notify", {{"options", options}}); };
  notify({{"title", "a"}});             // gets 1
  notify({{"title", "b"}, {"id", 7}});  // its own
  notify({{"title", "c"}});             // gets 2
  // Each active notification as its title followed by its id, space separated, in get_active's
  // order; "a" with id 1 becomes "a1 ".
  auto ids = [&] {
    std::string out;
    const json active = json::parse(app.call("get_active"))["ok"];
    for (const auto& n : active)
      out += n["title"].get<std::string>() + std::to_string(n["id"].get<int>()) + " ";
    return out;
  };
  // Notifications without an id take the lowest free one: "a" gets 1, then "c" gets 2, since 7 was
  // given explicitly.
  EXPECT_EQ(ids(), "a1 b7 c2 ");
  // The same id again replaces the shown one, which becomes the newest.
  notify({{"title", "b again"}, {"id", 7}});
  // Re-notifying id 7 drops the old entry and appends the new one at the end.
  EXPECT_EQ(ids(), "a1 c2 b again7 ");
  // remove_active takes objects carrying an id.
  EXPECT_EQ(app.call("remove_active", {{"notifications", {{{"id", 1}}}}}), R"({"ok":null})");
  EXPECT_EQ(ids(), "c2 b again7 ");
  // cancel takes plain ids.
  EXPECT_EQ(app.call("cancel", {{"notifications", {7}}}), R"({"ok":null})");
  EXPECT_EQ(ids(), "c2 ");
  notify({{"title", "d"}});  // 1 is free again
  EXPECT_EQ(ids(), "c2 d1 ");
  // With no list given, remove_active empties the whole list.
  EXPECT_EQ(app.call("remove_active"), R"({"ok":null})");
  EXPECT_EQ(ids(), "");
}

TEST(NotificationChannels, KeptInTheOrderMadeAndReplacedUnderTheSameId) {
  NotificationApp app;
  EXPECT_EQ(
      app.call("create_channel",
               {{"id", "msg"}, {"name", "Messages"}, {"importance", 4}, {"sound", "message"}}),
      R"({"ok":null})");
  app.call("create_channel", {{"id", "calls"}, {"name", "Calls"}});
  // Re-creating "msg" replaces the whole channel. Importance and sound from the first creation are
  // gone, lights is now set, and the channel keeps its first position ahead of "calls".
  app.call("create_channel", {{"id", "msg"}, {"name", "Chats"}, {"lights", true}});
  EXPECT_EQ(app.call("list_channels"),
            R"({"ok":[{"id":"msg","name":"Chats","description":null,"sound":null,"lights":true,)"
            R"("lightColor":null,"vibration":null,"importance":null,"visibility":null},)"
            R"({"id":"calls","name":"Calls","description":null,"sound":null,"lights":null,)"
            R"("lightColor":null,"vibration":null,"importance":null,"visibility":null}]})");
  // After deleting "msg", only "calls" remains.
  EXPECT_EQ(app.call("delete_channel", {{"id", "msg"}}), R"({"ok":null})");
  EXPECT_EQ(json::parse(app.call("list_channels"))["ok"].size(), 1u);
}

TEST(NotificationDesktopForm, ChannelsIconsAndSilenceBecomeTheServicesHints) {
  auto service = std::make_shared<RecordingService>();
  NotificationApp app(service);
  app.call("create_channel", {{"id", "loud"}, {"name", "L"}, {"importance", 4}, {"sound", "bell"}});
  app.call("create_channel", {{"id", "low"}, {"name", "Q"}, {"importance", 2}});
  app.call("create_channel", {{"id", "plain"}, {"name", "P"}, {"importance", 3}});
  struct Case {
    json options;
    std::optional<std::uint8_t> urgency;
    std::optional<std::string> sound;
    bool suppress;
    std::string icon;
    bool program_icon;
  };
  // Urgency follows the channel's importance: 4 gives 2, 3 gives 1, 2 gives 0. No channel, or an
  // unknown one, gives no urgency and no error. silent drops the channel's sound and sets
  // suppress. A named icon is sent instead of the program's image.
  const Case cases[] = {
      {{{"title", "t"}}, std::nullopt, std::nullopt, false, "", true},
      {{{"title", "t"}, {"channelId", "loud"}}, 2, "bell", false, "", true},
      {{{"title", "t"}, {"channelId", "loud"}, {"silent", true}}, 2, std::nullopt, true, "", true},
      {{{"title", "t"}, {"channelId", "low"}}, 0, std::nullopt, false, "", true},
      {{{"title", "t"}, {"channelId", "plain"}}, 1, std::nullopt, false, "", true},
      {{{"title", "t"}, {"channelId", "nobody"}}, std::nullopt, std::nullopt, false, "", true},
      {{{"title", "t"}, {"icon", "mail-unread"}},
       std::nullopt,
       std::nullopt,
       false,
       "mail-unread",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    ASSERT_EQ(app.call("notify", {{"options", c.options}}), R"({"ok":null})");
    // No title is "fail", so each notify appends exactly one entry and back() is this case's.
    const auto& n = service->shown.back();
    EXPECT_EQ(n.app_name, "Zephyn");
    EXPECT_EQ(n.desktop_entry, "com.zephyn.pc");
    EXPECT_EQ(n.urgency, c.urgency);
    EXPECT_EQ(n.sound_name, c.sound);
    EXPECT_EQ(n.suppress_sound, c.suppress);
    EXPECT_EQ(n.icon, c.icon);
    ASSERT_EQ(n.image.has_value(), c.program_icon);
    // The program's 128-pixel icon goes as 64 pixels.
    if (n.image) {
      // Packs both sides into one number so a failure shows both at once: 64 and 64 give 64064.
      EXPECT_EQ(n.image->width * 1000 + n.image->height, 64064u);
    }
  }
}

TEST(NotificationFailures, TheServicesTextReachesThePageAndNothingIsListed) {
  auto service = std::make_shared<RecordingService>();
  NotificationApp app(service);
  EXPECT_EQ(app.call("notify", {{"options", {{"title", "fail"}}}}),
            R"({"error":"notification service is not available: gone"})");
  // The batch's first notification, "ok", is shown; the second is refused. The whole batch replies
  // with that refusal, yet "ok" stays listed.
  EXPECT_EQ(app.call("batch", {{"notifications", {{{"title", "ok"}}, {{"title", "fail"}}}}}),
            R"({"error":"notification service is not available: gone"})");
  // An empty batch succeeds and shows nothing.
  EXPECT_EQ(app.call("batch", {{"notifications", json::array()}}), R"({"ok":null})");
  // The one that was shown is listed; the refused one is not.
  const json active = json::parse(app.call("get_active"))["ok"];
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["title"], "ok");
}

TEST(NotificationIcon, LargeIconsAreAveragedDownAndSmallOnesKept) {
  shell::Image icon;
  icon.width = 4;
  icon.height = 2;
  // Left half black, right half white, fully opaque.
  icon.rgba = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{
      0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255,  //
      0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255});
  // The largest side is limited to 2, so the 4 by 2 icon becomes 2 by 1. Each output pixel
  // averages a 2 by 2 block: the left block is all black (0,0,0,255) and the right block all
  // white.
  const shell::Image small = notification_icon(icon, 2);
  ASSERT_EQ(small.width, 2u);
  ASSERT_EQ(small.height, 1u);
  EXPECT_EQ(*small.rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
  // Already within the limit of 4, the icon is returned unscaled, sharing the very same pixel
  // buffer; the pointers are compared, not the bytes.
  EXPECT_EQ(notification_icon(icon, 4).rgba, icon.rgba);
}

}  // namespace
}  // namespace zephyn
