// The window module's commands on the headless back end: what each answers, what it changes,
// what it refuses, and the events a change sends.
#include <gtest/gtest.h>

#include "shell/bundle.h"
#include "shell/display_server.h"
#include "shell/shell_harness.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

// "main" at (10, 20), 800 x 600, resizable; "fixed" cannot be resized.
void add_windows(App& app) {
  // The position (10, 20) and the size 800 x 600 are what leaving full screen has to restore.
  WindowConfig main = window("main");
  main.x = 10;
  main.y = 20;
  // ASSERT_TRUE here returns only from this helper, so a test that calls it carries on after a
  // failure.
  ASSERT_TRUE(app.create_window(main).ok());
  WindowConfig fixed = window("fixed");
  // "fixed" exists so the maximize scenario can show that a non-resizable window does not
  // maximize.
  fixed.resizable = false;
  ASSERT_TRUE(app.create_window(fixed).ok());
}

// One command sent as the page would send it, with the exact reply text expected.
struct Step {
  std::string command;  // without "plugin:window|"
  json args;
  std::string reply;  // as the page gets it
};

// A named run of steps. The name tags failures through SCOPED_TRACE.
struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

// Each scenario is a list of commands and the replies a page would read. Without a label, commands
// act on "main". Replies must match exactly, so a change to error wording breaks this test.
TEST(WindowCommands, AnswerChangeAndRefuseAsAPageSeesIt) {
  const std::string null = "ok null";
  // Full screen reports the headless monitor, 1920 x 1080 at (0, 0), then gives back 800 x 600 at
  // (10, 20). A 1000 x 700 minimum grows the window and holds a later 300 x 200 request at 1000 x
  // 700 until null lifts it. monitor_from_point finds x 1919 and misses both 1920 and -1, so the
  // right edge is exclusive.
  const std::vector<Scenario> scenarios{
      {"full screen covers the monitor and gives the old place back",
       {{"is_fullscreen", {}, "ok false"},
        {"set_fullscreen", {{"value", true}}, null},
        {"is_fullscreen", {}, "ok true"},
        {"inner_size", {}, R"(ok {"height":1080,"width":1920})"},
        {"outer_position", {}, R"(ok {"x":0,"y":0})"},
        {"set_fullscreen", {{"value", false}}, null},
        {"is_fullscreen", {}, "ok false"},
        {"inner_size", {}, R"(ok {"height":600,"width":800})"},
        {"outer_position", {}, R"(ok {"x":10,"y":20})"},
        {"set_fullscreen",
         {{"value", "yes"}},
         "error invalid args `value` for command `plugin:window|set_fullscreen`: expected a "
         "boolean"}}},
      {"a minimum size grows the window and holds it until lifted",
       {{"set_min_size",
         json::parse(R"({"value":{"type":"Logical","data":{"width":1000,"height":700}}})"), null},
        {"inner_size", {}, R"(ok {"height":700,"width":1000})"},
        {"set_size",
         json::parse(R"({"value":{"type":"Logical","data":{"width":300,"height":200}}})"), null},
        {"inner_size", {}, R"(ok {"height":700,"width":1000})"},
        {"set_min_size", json::parse(R"({"value":null})"), null},
        {"set_size",
         json::parse(R"({"value":{"type":"Physical","data":{"width":300,"height":200}}})"), null},
        {"inner_size", {}, R"(ok {"height":200,"width":300})"},
        {"set_min_size", json::parse(R"({"value":{"type":"Logical","data":{"width":"wide"}}})"),
         "error invalid args `value` for command `plugin:window|set_min_size`: expected a size or "
         "null"},
        {"set_min_size",
         json::parse(R"({"value":{"type":"Physical","data":{"width":-1,"height":5}}})"),
         "error a minimum size must be finite and not negative"}}},
      {"a disabled window says so",
       {{"is_enabled", {}, "ok true"},
        {"set_enabled", {{"value", false}}, null},
        {"is_enabled", {}, "ok false"},
        {"set_enabled", {{"value", true}}, null},
        {"is_enabled", {}, "ok true"}}},
      {"attention requests take 1, 2 or null",
       {{"request_user_attention", {{"value", 1}}, null},
        {"request_user_attention", {{"value", 2}}, null},
        {"request_user_attention", {{"value", nullptr}}, null},
        {"request_user_attention",
         {{"value", 3}},
         "error invalid args `value` for command `plugin:window|request_user_attention`: expected "
         "1, 2 or null"}}},
      {"a window's theme, and the desktop's when it has none",
       {{"theme", {}, R"(ok "light")"},
        {"set_theme", {{"value", "dark"}}, null},
        {"theme", {}, R"(ok "dark")"},
        {"set_theme", {{"value", nullptr}}, null},
        {"theme", {}, R"(ok "light")"},
        {"set_theme",
         {{"value", "blue"}},
         "error invalid args `value` for command `plugin:window|set_theme`: expected \"light\", "
         "\"dark\" or null"}}},
      {"maximize toggles on a resizable window, and not on a fixed one",
       {{"internal_toggle_maximize", {}, null},
        {"is_maximized", {}, "ok true"},
        {"internal_toggle_maximize", {}, null},
        {"is_maximized", {}, "ok false"},
        {"internal_toggle_maximize", {{"label", "fixed"}}, null},
        {"is_maximized", {{"label", "fixed"}}, "ok false"},
        {"internal_toggle_maximize", {{"label", "nobody"}}, "error window not found: nobody"}}},
      {"the badge takes a count or null",
       {{"set_badge_count", {{"value", 3}}, null},
        {"set_badge_count", {{"value", nullptr}}, null},
        {"set_badge_count",
         {{"value", -2}},
         "error invalid args `value` for command `plugin:window|set_badge_count`: expected a count "
         "or null"},
        {"set_badge_count",
         {{"label", "nobody"}, {"value", 1}},
         "error window not found: nobody"}}},
      {"monitors by point, and the pointer",
       {{"monitor_from_point",
         {{"x", 1919}, {"y", 0}},
         R"(ok {"name":"headless","position":{"x":0,"y":0},"scaleFactor":1.0,"size":{"height":1080,"width":1920}})"},
        {"monitor_from_point", {{"x", 1920}, {"y", 5}}, null},
        {"monitor_from_point", {{"x", -1}, {"y", 5}}, null},
        {"cursor_position", {}, R"(ok {"x":0,"y":0})"}}},
      {"mobile-only commands stay out",
       {{"activity_name", {}, "error window.activity_name is not available on this platform"},
        {"scene_identifier",
         {},
         "error window.scene_identifier is not available on this platform"}}},
  };
  for (const auto& scenario : scenarios) {
    // Every failure inside this iteration is reported with the scenario's name.
    SCOPED_TRACE(scenario.name);
    // A fresh harness per scenario keeps one scenario's full screen, theme or minimum size out of
    // the next.
    Harness h(AppBuilder{}, all_granted());
    add_windows(h.app());
    for (const auto& step : scenario.steps) {
      // A step written with {} holds a json null, so it is sent as an empty object, the argument
      // shape the commands take.
      EXPECT_EQ(h.reply_text("plugin:window|" + step.command,
                             step.args.is_null() ? json::object() : step.args),
                step.reply)
          << step.command << " " << step.args.dump();
    }
  }
}

// What the window state shows after the commands, as a driver reads it.
TEST(WindowCommands, TheWindowStateShowsWhatTheCommandsSet) {
  Harness h(AppBuilder{}, all_granted());
  add_windows(h.app());
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"set_enabled", {{"value", false}}},
           {"request_user_attention", {{"value", 1}}},
           {"set_theme", {{"value", "dark"}}},
           {"set_min_size", json::parse(R"({"value":{"width":900,"height":650}})")}}) {
    // Each command is sent without a label, so all of them change "main".
    ASSERT_EQ(h.reply_text("plugin:window|" + command, args), "ok null") << command;
  }
  auto state = std::dynamic_pointer_cast<HeadlessWindow>(h.app().get_window("main"))->state_json();
  EXPECT_EQ(state["enabled"], false);
  // Attention value 1 appears in the state as "critical". Value 2 reads back as Informational in
  // the focus test.
  EXPECT_EQ(state["userAttention"], "critical");
  EXPECT_EQ(state["theme"], "dark");
  // The minimum size is given here without the type/data wrapper and is kept as doubles. The
  // window grows from 800 x 600 to 900 x 650 to meet it.
  EXPECT_EQ(state["minSize"], json::parse(R"({"width":900.0,"height":650.0})"));
  EXPECT_EQ(state["width"], 900);
  EXPECT_EQ(state["height"], 650);
}

// Theme changes are events of their window, sent once per change; the application's theme
// sets every window, and later windows too.
TEST(WindowCommands, ThemeChangesReachTheirWindowAndTheApplicationsListeners) {
  std::vector<std::string> channel_lines;
  AppBuilder builder;
  Harness* harness = nullptr;
  builder.setup([&](App& app) -> Result<void, std::string> {
    add_windows(app);
    Harness& h = *harness;
    // Listener ids start at 1, and the handler's messages go out on channel 7.
    EXPECT_EQ(h.reply_text("plugin:app|register_listener",
                           {{"event", "theme-changed"}, {"handler", {{"__channel", 7}}}}),
              "ok 1");
    // Traced: main turns dark (event). Repeating it changes nothing. The app theme dark changes
    // only "fixed". The app theme null turns both windows back to light, including main's own
    // dark. After the listener is removed, "fixed" turning dark is still an event but no longer a
    // channel message.
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"plugin:window|set_theme", {{"value", "dark"}}},
             {"plugin:window|set_theme", {{"value", "dark"}}},   // no change, no event
             {"plugin:app|set_app_theme", {{"theme", "dark"}}},  // "fixed" changes
             {"plugin:app|set_app_theme", {{"theme", nullptr}}},
             {"plugin:app|remove_listener", {{"event", "theme-changed"}, {"id", 1}}},
             {"plugin:window|set_theme", {{"label", "fixed"}, {"value", "dark"}}}}) {
      EXPECT_EQ(h.reply_text(command, args), "ok null") << command << args.dump();
    }
    // The listener has already been removed, so a second removal names the missing id.
    EXPECT_EQ(h.reply_text("plugin:app|remove_listener", {{"event", "theme-changed"}, {"id", 1}}),
              "error no listener 1 for event `theme-changed`");
    // Posted from setup so it runs on the loop. set_app_theme(Dark) turns only "main" dark again,
    // because "fixed" is already dark, and the new window starts dark.
    app.backend().post([&app] {
      // A window made now shows the application's theme (none: the desktop's).
      (void)app.set_app_theme(Theme::Dark);
      WindowConfig later = window("later");
      EXPECT_TRUE(app.create_window(later).ok());
      EXPECT_EQ(app.get_window("later")->theme(), Theme::Dark);
      app.backend().post([&app] { app.exit(0); });
    });
    return {};
  });
  Harness h(std::move(builder), all_granted());
  harness = &h;
  ASSERT_EQ(h.app().run(), 0);
  std::vector<std::string> events;
  // Event lines are picked out of the raw output by the event name alone.
  for (const auto& line : h.raw_lines()) {
    if (line.find("\"theme-changed\"") != std::string::npos) events.push_back(line);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"event":"theme-changed","payload":"dark","target":"main"})",
                        R"({"event":"theme-changed","payload":"dark","target":"fixed"})",
                        R"({"event":"theme-changed","payload":"light","target":"main"})",
                        R"({"event":"theme-changed","payload":"light","target":"fixed"})",
                        R"({"event":"theme-changed","payload":"dark","target":"fixed"})",
                        R"({"event":"theme-changed","payload":"dark","target":"main"})",
                    }));
  // Only the four changes made before remove_listener reach channel 7, each as the label with the
  // new theme.
  EXPECT_EQ(h.channel_messages(), (std::vector<std::string>{
                                      R"(7 {"label":"main","theme":"dark"})",
                                      R"(7 {"label":"fixed","theme":"dark"})",
                                      R"(7 {"label":"main","theme":"light"})",
                                      R"(7 {"label":"fixed","theme":"light"})",
                                  }));
}

// Focus answers an attention request, as a desktop clears the urgency of a window the user
// came to.
TEST(WindowCommands, FocusAnswersAnAttentionRequest) {
  Harness h(AppBuilder{}, all_granted());
  add_windows(h.app());
  // Value 2 corresponds to UserAttention::Informational, as the next check shows.
  ASSERT_EQ(h.reply_text("plugin:window|request_user_attention", {{"value", 2}}), "ok null");
  auto main = h.app().get_window("main");
  EXPECT_EQ(main->user_attention(), UserAttention::Informational);
  // Focusing the window clears the pending request, so user_attention becomes empty.
  h.backend().focus_window("main");
  EXPECT_EQ(main->user_attention(), std::nullopt);
}

TEST(WindowCommands, TheCursorIsWhereTheDriverPutIt) {
  Harness h(AppBuilder{}, all_granted());
  add_windows(h.app());
  // The driver's control line is only read inside run(), so exit is posted after it and run()
  // returns once the line has been handled. A negative y is kept as given.
  h.backend().inbox()->push_line(R"({"id":1,"control":"cursor","x":640,"y":-3})");
  h.backend().post([&h] { h.app().exit(0); });
  ASSERT_EQ(h.app().run(), 0);
  EXPECT_EQ(h.reply_text("plugin:window|cursor_position"), R"(ok {"x":640,"y":-3})");
}

TEST(BundleType, OnlyPackagePathsAreDeb) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"/usr/bin/zephyn", "deb"},
      {"/usr/lib/zephyn/zephyn", "deb"},
      {"/opt/zephyn/zephyn", "deb"},
      {"/usr/local/bin/zephyn", std::nullopt},
      {"/usr/bin/../local/bin/zephyn", std::nullopt},
      {"/home/me/zephyn/build/release/bin/zephyn", std::nullopt},
      {"/usr/binary/zephyn", std::nullopt},
  };
  // "/usr/binary" is refused where "/usr/bin" is accepted, so prefixes match whole path
  // components. The ".." path, which leads under /usr/local, is refused as well.
  for (const auto& [path, expected] : cases) EXPECT_EQ(bundle_type(path), expected) << path;
}

TEST(DisplayServer, X11IsPreferredWhenADisplayIsSetAndTheUserChoseNoBackEnd) {
  using Env = std::map<std::string, std::string>;
  // DISPLAY set without GDK_BACKEND gives "x11,*", even when Wayland is present. A GDK_BACKEND
  // chosen by the user, Wayland alone, or a DISPLAY with no value gives no preference.
  const std::vector<std::pair<Env, std::optional<std::string>>> cases{
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, "x11,*"},
      {{{"DISPLAY", ":0"}}, "x11,*"},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "wayland"}},
       std::nullopt},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
  };
  for (const auto& [env, expected] : cases) {
    // preferred_gdk_backends reads variables through this callback. Here it answers from the
    // case's map, and a missing key gives nullopt.
    auto read = [&env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The case's variables are printed as JSON when it fails.
    EXPECT_EQ(preferred_gdk_backends(read), expected) << json(env).dump();
  }
}

}  // namespace
}  // namespace zephyn::shell
