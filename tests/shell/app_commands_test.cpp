// The app module's commands and the launcher badge: listeners of application events, the
// bundle type, and the badge's signal as a dock sees it on a session bus of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "shell/shell_harness.h"
#include "support/test_bus.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

// Grants every permission and sets the app's identifier, which the badge signal names in its
// application URI.
AppContext zephyn_granted() {
  AppContext ctx = shell::all_granted();
  ctx.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  return ctx;
}

// The setup hook reaches the harness through a pointer that is set once the harness is built and
// before run() is called.
TEST(AppCommands, ListenersHearWindowsComeAndGoUntilRemoved) {
  AppBuilder builder;
  Harness* harness = nullptr;
  builder.setup([&](App& app) -> Result<void, std::string> {
    Harness& h = *harness;
    // Listener ids count from 1 in registration order. The handler's __channel number is the
    // prefix of each message sent to that listener.
    EXPECT_EQ(h.reply_text("plugin:app|register_listener",
                           {{"event", "window-created"}, {"handler", {{"__channel", 3}}}}),
              "ok 1");
    EXPECT_EQ(h.reply_text("plugin:app|register_listener",
                           {{"event", "window-destroyed"}, {"handler", {{"__channel", 4}}}}),
              "ok 2");
    EXPECT_TRUE(app.create_window(window("home")).ok());
    EXPECT_EQ(h.reply_text("plugin:window|destroy", {{"label", "home"}}), "ok null");
    // Posted to run later on the loop. Once listener 1 is removed, creating update sends nothing
    // on channel 3, so only the two home messages are recorded.
    app.backend().post([&app, &h] {
      EXPECT_EQ(
          h.reply_text("plugin:app|remove_listener", {{"event", "window-created"}, {"id", 1}}),
          "ok null");
      EXPECT_TRUE(app.create_window(window("update")).ok());
      app.exit(0);
    });
    return {};
  });
  Harness h(std::move(builder), zephyn_granted());
  harness = &h;
  ASSERT_EQ(h.app().run(), 0);
  EXPECT_EQ(h.channel_messages(), (std::vector<std::string>{R"(3 "home")", R"(4 "home")"}));
}

TEST(AppCommands, RefusalsAndTheBundleTypeOfABuildTree) {
  Harness h(AppBuilder{}, zephyn_granted());
  // Each case gives a command, its arguments and the exact reply text. Missing or mistyped keys
  // name the key, an unknown listener id is refused, and a theme other than light, dark or null is
  // refused.
  const std::vector<std::tuple<std::string, json, std::string>> cases{
      // The test runs from its build folder, which no package installed.
      {"bundle_type", json::object(), "ok null"},
      {"register_listener",
       {{"event", "theme-changed"}},
       "error command plugin:app|register_listener missing required key handler"},
      {"register_listener",
       {{"event", "theme-changed"}, {"handler", 5}},
       "error invalid args `handler` for command `plugin:app|register_listener`: expected a "
       "channel reference"},
      {"register_listener",
       {{"handler", {{"__channel", 1}}}},
       "error command plugin:app|register_listener missing required key event"},
      {"remove_listener",
       {{"event", "theme-changed"}, {"id", 9}},
       "error no listener 9 for event `theme-changed`"},
      {"set_app_theme",
       {{"theme", "sepia"}},
       "error invalid args `theme` for command `plugin:app|set_app_theme`: expected \"light\", "
       "\"dark\" or null"},
  };
  for (const auto& [command, args, reply] : cases)
    EXPECT_EQ(h.reply_text("plugin:app|" + command, args), reply) << command << args.dump();
}

using zephyn::testing::TestBus;

TEST(LauncherBadge, TheUpdateSignalCarriesTheCountAndWhetherToShowIt) {
  TestBus bus;
  // TestBus runs a dbus-daemon of its own; an empty address means it failed to start.
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // Before the program's first badge: its bus connection is made then.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  GMainContext* context = g_main_context_new();
  // Pushed as this thread's default context so the subscription made next delivers to it, and the
  // loop below can iterate it until three signals have arrived.
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* dock = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(dock) << (error ? error->message : "");
  std::vector<std::string> seen;
  // Matches Update signals on the launcher-entry interface from any sender and any object path.
  g_dbus_connection_signal_subscribe(
      dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        // Prints the parameters in GVariant text form, the strings the test compares.
        gchar* text = g_variant_print(parameters, FALSE);
        static_cast<std::vector<std::string>*>(data)->push_back(text);
        g_free(text);
      },
      &seen, nullptr);
  // A call answered after the match rule was sent: the bus has taken the rule by then.
  GVariant* id = g_dbus_connection_call_sync(dock, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_TRUE(id) << (error ? error->message : "");
  g_variant_unref(id);

  Harness h(AppBuilder{}, zephyn_granted());
  ASSERT_TRUE(h.app().create_window(window("main")).ok());
  // Badge values 4, null and 0: null and 0 both send count 0 with count-visible false.
  for (const json& value : {json(4), json(nullptr), json(0)})
    ASSERT_EQ(h.reply_text("plugin:window|set_badge_count", {{"value", value}}), "ok null");
  while (seen.size() < 3) g_main_context_iteration(context, TRUE);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "('application://com.zephyn.pc.desktop', {'count': <int64 4>, "
                      "'count-visible': <true>})",
                      "('application://com.zephyn.pc.desktop', {'count': <int64 0>, "
                      "'count-visible': <false>})",
                      "('application://com.zephyn.pc.desktop', {'count': <int64 0>, "
                      "'count-visible': <false>})",
                  }));
  // Released in reverse order of setup: the connection first, then the thread-default context.
  g_object_unref(dock);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace zephyn::shell
