// Child web views on the headless back end: made inside a window, moved, sized, listed,
// closed with their window or alone, and the inspector only when the settings allow it.
#include <gtest/gtest.h>

#include "shell/shell_harness.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

// Builds create_webview arguments for a child of window "main": the given label, a fixed url and a
// 300 x 200 rectangle at (x, y), which is (10, 20) unless other coordinates are passed.
json child(std::string label, double x = 10, double y = 20) {
  return {{"windowLabel", "main"},
          {"options",
           {{"label", std::move(label)},
            {"url", "https://maps.example/"},
            {"x", x},
            {"y", y},
            {"width", 300},
            {"height", 200}}}};
}

// The position is set in Logical units and the size in Physical units, and both read back with the
// same numbers. Replies show "height" before "width" because nlohmann::json objects keep their
// keys sorted.
TEST(WebviewCommands, AChildViewIsMadeMovedSizedListedAndClosed) {
  Harness h(AppBuilder{}, all_granted());
  ASSERT_TRUE(h.app().create_window(window("main")).ok());
  const std::vector<std::pair<std::string, json>> steps{
      {"create_webview", child("map")},
      {"set_webview_position",
       json::parse(R"({"label":"map","value":{"type":"Logical","data":{"x":40,"y":50}}})")},
      {"set_webview_size",
       json::parse(
           R"({"label":"map","value":{"type":"Physical","data":{"width":320,"height":240}}})")},
  };
  // ASSERT stops at the first step that fails, and the streamed command name shows which step it
  // was.
  for (const auto& [command, args] : steps)
    ASSERT_EQ(h.reply_text("plugin:webview|" + command, args), "ok null") << command;

  EXPECT_EQ(h.reply_text("plugin:webview|webview_position", {{"label", "map"}}),
            R"(ok {"x":40,"y":50})");
  EXPECT_EQ(h.reply_text("plugin:webview|webview_size", {{"label", "map"}}),
            R"(ok {"height":240,"width":320})");
  // The list holds the window's own webview, labelled like its window, as well as the child views.
  EXPECT_EQ(h.reply_text("plugin:webview|get_all_webviews"),
            R"(ok [{"label":"main","windowLabel":"main"},{"label":"map","windowLabel":"main"}])");
  // The cast expects the headless back end. In its state, "webviews" holds only the child views,
  // with devtools starting false, and not the window's own view.
  auto state = std::dynamic_pointer_cast<HeadlessWindow>(h.app().get_window("main"))->state_json();
  EXPECT_EQ(
      write_json(state["webviews"]),
      R"([{"devtools":false,"height":240,"label":"map","url":"https://maps.example/","width":320,"window":"main","x":40,"y":50}])");

  // A resource of the child's page goes with it.
  auto& resources = h.app().resources("map");
  // The resource is registered under the child's label, so it belongs to that view's page.
  const ResourceId rid = resources.add(std::make_shared<Image>());
  ASSERT_TRUE(resources.get<Image>(rid));
  EXPECT_EQ(h.reply_text("plugin:webview|webview_close", {{"label", "map"}}), "ok null");
  // Looked up again under the same label after the close, the id no longer resolves.
  EXPECT_FALSE(h.app().resources("map").get<Image>(rid));
  EXPECT_EQ(h.reply_text("plugin:webview|get_all_webviews"),
            R"(ok [{"label":"main","windowLabel":"main"}])");
  // Once the view is closed, commands naming its label answer that it is not found.
  EXPECT_EQ(h.reply_text("plugin:webview|set_webview_size",
                         json::parse(R"({"label":"map","value":{"width":1,"height":1}})")),
            "error webview not found: map");
}

TEST(WebviewCommands, RefusalsNameWhatIsWrong) {
  Harness h(AppBuilder{}, all_granted());
  ASSERT_TRUE(h.app().create_window(window("main")).ok());
  // "map" has to exist before the loop so that the duplicate-label case has something to collide
  // with.
  ASSERT_EQ(h.reply_text("plugin:webview|create_webview", child("map")), "ok null");
  json elsewhere = child("other");
  elsewhere["windowLabel"] = "nobody";
  json no_size = child("small");
  // A zero width fails the positive-size rule, while x and y stay finite.
  no_size["options"]["width"] = 0;
  json no_url = child("nourl");
  no_url["options"].erase("url");
  // "main" is refused for the same reason as "map", because the window's own webview carries the
  // window's label. An empty object is refused for lacking windowLabel.
  const std::vector<std::pair<json, std::string>> cases{
      {child("map"), "error a webview with label `map` already exists"},
      {child("main"), "error a webview with label `main` already exists"},
      {elsewhere, "error window not found: nobody"},
      {no_size, "error a webview needs a finite position and a positive size"},
      {no_url, "error webview option `url` is required"},
      {json::object(),
       "error command plugin:webview|create_webview missing required key windowLabel"},
  };
  // EXPECT rather than ASSERT lets every case run, and the dumped args identify the case that
  // failed.
  for (const auto& [args, reply] : cases)
    EXPECT_EQ(h.reply_text("plugin:webview|create_webview", args), reply) << args.dump();
  // A window may not take a child view's label either.
  WindowConfig taken = window("map");
  auto made = h.app().create_window(taken);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "a webview with label `map` already exists");
  // Only child views move. The view of window "main" is refused because it fills the window.
  EXPECT_EQ(h.reply_text("plugin:webview|set_webview_position",
                         json::parse(R"({"label":"main","value":{"x":1,"y":1}})")),
            "error the webview of window `main` fills its window and does not move");
}

TEST(WebviewCommands, ChildViewsGoWithTheirWindow) {
  AppBuilder builder;
  Harness* harness = nullptr;
  builder.setup([&](App& app) -> Result<void, std::string> {
    EXPECT_TRUE(app.create_window(window("main")).ok());
    Harness& h = *harness;
    EXPECT_EQ(h.reply_text("plugin:webview|create_webview", child("map")), "ok null");
    auto& resources = app.resources("map");
    const ResourceId rid = resources.add(std::make_shared<Image>());
    // No label is given, so the calling window is destroyed, and its child "map" should go with
    // it.
    EXPECT_EQ(h.reply_text("plugin:window|destroy"), "ok null");
    // The checks are posted, not made here, so they run from the loop after the destroy. rid is
    // captured by value because the setup frame ends first.
    app.backend().post([&app, rid] {
      EXPECT_FALSE(app.child_webview("map"));
      EXPECT_FALSE(app.resources("map").get<Image>(rid));
      // The label is free again.
      EXPECT_TRUE(app.create_window(window("map")).ok());
      // exit(0) ends run(), which the test expects to return 0.
      app.exit(0);
    });
    return {};
  });
  Harness h(std::move(builder), all_granted());
  harness = &h;
  ASSERT_EQ(h.app().run(), 0);
}

TEST(WebviewCommands, TheInspectorOpensOnlyWhenTheSettingsAllowIt) {
  Harness h(AppBuilder{}, all_granted());
  ASSERT_TRUE(h.app().create_window(window("main")).ok());
  ASSERT_EQ(h.reply_text("plugin:webview|create_webview", child("map")), "ok null");
  // The disabled setting refuses both the window's own view and the child view.
  for (const char* label : {"main", "map"}) {
    EXPECT_EQ(h.reply_text("plugin:webview|internal_toggle_devtools", {{"label", label}}),
              "error developer tools are disabled")
        << label;
  }
  h.app().set_devtools_enabled(true);
  EXPECT_EQ(h.reply_text("plugin:webview|internal_toggle_devtools", {{"label", "map"}}), "ok null");
  // With no label, the calling window's own view is toggled, and its state shows up in the
  // top-level "devtools".
  EXPECT_EQ(h.reply_text("plugin:webview|internal_toggle_devtools"), "ok null");  // the caller's
  auto state = std::dynamic_pointer_cast<HeadlessWindow>(h.app().get_window("main"))->state_json();
  EXPECT_EQ(state["devtools"], true);
  // webviews[0] is "map", the only child.
  EXPECT_EQ(state["webviews"][0]["devtools"], true);
  // A second toggle turns the inspector off again, so the command flips the flag rather than
  // setting it.
  EXPECT_EQ(h.reply_text("plugin:webview|internal_toggle_devtools", {{"label", "map"}}), "ok null");
  state = std::dynamic_pointer_cast<HeadlessWindow>(h.app().get_window("main"))->state_json();
  EXPECT_EQ(state["webviews"][0]["devtools"], false);
}

}  // namespace
}  // namespace zephyn::shell
