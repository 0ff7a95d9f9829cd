// Calls to the desktop layer's own modules that fail more than one check: the page gets the
// refusal of the check that comes first, so these pin that order.
#include <gtest/gtest.h>

#include "shell/shell_harness.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

struct Case {
  std::string command;
  json args;
  std::string reply;  // as the page gets it
};

TEST(CoreModuleRefusals, TheFirstFailingCheckIsTheReply) {
  const std::string win = "error window not found: nobody";
  const std::string view = "error webview not found: nobody";
  const std::vector<Case> cases{
      // The window or web view is found before any argument is read.
      {"window|set_fullscreen", {{"label", "nobody"}, {"value", "yes"}}, win},
      {"window|set_size", {{"label", "nobody"}}, win},
      {"window|set_min_size", {{"label", "nobody"}, {"value", 5}}, win},
      {"window|request_user_attention", {{"label", "nobody"}, {"value", 3}}, win},
      {"window|set_badge_count", {{"label", "nobody"}, {"value", -2}}, win},
      {"window|set_theme", {{"label", "nobody"}, {"value", "blue"}}, win},
      {"webview|set_webview_position", {{"label", "nobody"}, {"value", "x"}}, view},
      {"webview|set_webview_size", {{"label", "nobody"}}, view},
      {"webview|internal_toggle_devtools", {{"label", "nobody"}}, view},
      // A label that is no string names the caller's own window.
      {"window|set_title",
       {{"label", 5}, {"value", 5}},
       "error invalid args `value` for command `plugin:window|set_title`: expected a string"},
      // A size or position that is absent is refused as a missing key.
      {"window|set_position", json::object(),
       "error command plugin:window|set_position missing required key value"},
      {"window|monitor_from_point",
       {{"y", 1}},
       "error command plugin:window|monitor_from_point missing required key x"},
      {"window|monitor_from_point",
       {{"x", "a"}, {"y", 1}},
       "error invalid args `x` for command `plugin:window|monitor_from_point`: expected numbers "
       "`x` and `y`"},
      {"window|create", json::object(),
       "error command plugin:window|create missing required key options"},
      // The argument is read before the view is asked whether it can move.
      {"webview|set_webview_position",
       {{"value", "x"}},
       "error invalid args `value` for command `plugin:webview|set_webview_position`: expected a "
       "position"},
      {"webview|set_webview_position",
       {{"value", {{"x", 1}, {"y", 2}}}},
       "error the webview of window `main` fills its window and does not move"},
      {"webview|create_webview",
       {{"windowLabel", 5}},
       "error invalid args `windowLabel` for command `plugin:webview|create_webview`: expected a "
       "string"},
      {"webview|create_webview",
       {{"windowLabel", "main"}},
       "error command plugin:webview|create_webview missing required key options"},
      // Arguments are read in the order the command lists them.
      {"event|emit_to",
       {{"event", 5}, {"target", 5}},
       "error invalid args `event` for command `plugin:event|emit_to`: expected a string"},
      {"event|listen", {{"event", "a b"}}, "error invalid event name `a b`"},
      {"app|register_listener",
       {{"event", 5}},
       "error invalid args `event` for command `plugin:app|register_listener`: expected a string"},
      {"app|remove_listener",
       {{"event", 5}, {"id", -1}},
       "error invalid args `event` for command `plugin:app|remove_listener`: expected a string"},
      {"app|remove_listener",
       {{"event", "e"}, {"id", -1}},
       "error invalid args `id` for command `plugin:app|remove_listener`: expected a handler id"},
      {"app|remove_listener", {{"event", "e"}, {"id", 7}}, "error no listener 7 for event `e`"},
      {"path|resolve_directory",
       {{"directory", 5}, {"path", 5}},
       "error invalid args `directory` for command `plugin:path|resolve_directory`: expected a "
       "string"},
      {"path|resolve_directory",
       {{"directory", "Nowhere"}, {"path", 5}},
       "error unknown directory \"Nowhere\""},
      {"path|basename",
       {{"path", 5}, {"ext", 5}},
       "error invalid args `path` for command `plugin:path|basename`: expected a string"},
      {"path|join",
       {{"paths", {"a", 5}}},
       "error invalid args `paths` for command `plugin:path|join`: expected an array of strings"},
      {"path|dirname", {{"path", "a"}}, "error path has no parent"},
      {"path|extname", {{"path", "a"}}, "error path has no extension"},
      {"resources|close", {{"rid", 99}}, "error resource id 99 is invalid"},
      {"image|size",
       {{"rid", "x"}},
       "error invalid args `rid` for command `plugin:image|size`: expected a resource id"},
      {"tray|get_by_id", json::object(),
       "error command plugin:tray|get_by_id missing required key id"},
  };
  Harness h(AppBuilder{}, all_granted());
  ASSERT_TRUE(h.app().create_window(window("main")).ok());
  for (const auto& c : cases) {
    EXPECT_EQ(h.reply_text("plugin:" + c.command, c.args), c.reply)
        << c.command << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace zephyn::shell
