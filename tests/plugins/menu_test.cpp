// Menus and tray icons a page makes, on the headless back end: the tree the driver sees after
// each kind of change, what activating an item sends (a check item flips first), menus set on
// windows and popped up by a tray icon, and everything going with the page's resources.
#include "plugins/menu.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/headless/headless_backend.h"
#include "shell/headless/headless_menus.h"
#include "support/headless_app.h"

namespace zephyn {
namespace {

using nlohmann::json;

// Fixture for every test below: a headless app with one window labelled "main", a permission check
// that lets every command through, and the menu and tray modules built on the shared helper. Tests
// send page commands through h_ and read the driver's view through host().
class Menus : public ::testing::Test {
 protected:
  Menus()
      : h_(
            {},
            [this](shell::AppContext& ctx, shell::AppBuilder& builder) {
              // Any arguments get an empty success Result, so no command is refused for permission
              // and each refusal the tests see comes from the modules themselves.
              ctx.permission_check = [](auto...) -> Result<void, std::string> { return {}; };
              builder.core_module(menu_module(helper_));
              builder.core_module(tray_module(helper_));
            },
            "main") {}

  // Prefixes the menu plugin's name and returns the parsed reply, which holds either "ok" or
  // "error".
  json call(const std::string& command, json args) {
    return h_.call("plugin:menu|" + command, std::move(args));
  }
  // Returns the same reply as raw text, so tests can compare it byte for byte, key order and
  // number format included.
  std::string call_text(const std::string& command, json args) {
    return h_.call_text("plugin:menu|" + command, std::move(args));
  }
  // [rid, id] of a new item.
  json make(const std::string& kind, json options, std::optional<int> channel = std::nullopt) {
    json args{{"kind", kind}, {"options", std::move(options)}};
    if (channel) args["handler"] = {{"__channel", *channel}};
    // A refusal is recorded as a test failure and turns into a null result rather than aborting,
    // so the caller's own assertions still report.
    auto reply = call("new", args);
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", json());
  }
  // The dynamic_cast on a reference throws std::bad_cast if the back end's menus are not the
  // headless ones, instead of handing back a null.
  shell::HeadlessMenus& host() {
    return dynamic_cast<shell::HeadlessMenus&>(*h_.app().backend().menus());
  }
  // The driver's control request; its reply as written.
  std::string control(const std::string& name, json request = json::object()) {
    request["control"] = name;
    auto reply = host().control(h_.app(), name, request);
    // An empty outer result means the menu host does not handle this name. Otherwise the inner
    // result is either JSON, which is dumped, or an error message, which gets an "error: " prefix.
    if (!reply) return "(not a menu control)";
    return *reply ? (*reply)->dump() : "error: " + reply->error();
  }

  // Declared before h_ so it is already constructed when h_'s setup lambda passes it to both
  // module factories; swapping the two fields would hand the modules an unconstructed helper.
  media_ipc::MediaHelper helper_;
  testing::HeadlessApp h_;
};

TEST_F(Menus, TheTreeFollowsEveryChange) {
  // Three items, since the separator counts as one; appending Quit below brings it to four.
  const json file =
      make("Submenu", {{"id", "file"},
                       {"text", "&File"},
                       {"items",
                        {{{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}},
                         {{"item", "Separator"}},
                         {{"id", "mute"}, {"text", "Mute"}, {"checked", false}}}}});
  // Items may be given as the rid of an existing item instead of as options, so bar holds the very
  // file submenu built above.
  const json bar = make("Menu", {{"id", "bar"}, {"items", {file[0]}}});
  const json quit = make("Predefined", {{"item", "Quit"}});
  // Appended items are passed as [rid, kind] pairs.
  ASSERT_EQ(
      call_text("append",
                {{"rid", file[0]}, {"kind", "Submenu"}, {"items", {{quit[0], "Predefined"}}}}),
      R"({"ok":null})");
  ASSERT_EQ(call_text("set_text", {{"rid", file[0]}, {"kind", "Submenu"}, {"text", "Fi&le"}}),
            R"({"ok":null})");
  // Each entry is an [rid, kind] pair in menu order: open, separator, mute, quit.
  const auto items = call("items", {{"rid", file[0]}, {"kind", "Submenu"}})["ok"];
  ASSERT_EQ(items.size(), 4u) << items.dump();
  ASSERT_EQ(
      call_text("set_enabled", {{"rid", items[0][0]}, {"kind", "MenuItem"}, {"enabled", false}}),
      R"({"ok":null})");
  ASSERT_EQ(call_text("set_checked", {{"rid", items[2][0]}, {"kind", "Check"}, {"checked", true}}),
            R"({"ok":null})");
  // Positions count from zero, so 1 is the separator; the reply returns the removed item's pair,
  // and it reports as Predefined.
  EXPECT_EQ(call_text("remove_at", {{"rid", file[0]}, {"kind", "Submenu"}, {"position", 1}}),
            "{\"ok\":[" + items[1][0].dump() + ",\"Predefined\"]}");
  // get searches below bar into file and finds mute there, returning the same rid as the items
  // listing.
  EXPECT_EQ(call_text("get", {{"rid", bar[0]}, {"kind", "Menu"}, {"id", "mute"}}),
            "{\"ok\":[" + items[2][0].dump() + ",\"Check\"]}");
  // An id found nowhere is an ok null, not an error.
  EXPECT_EQ(call_text("get", {{"rid", bar[0]}, {"kind", "Menu"}, {"id", "nothing"}}),
            R"({"ok":null})");
  EXPECT_EQ(call_text("is_checked", {{"rid", items[2][0]}, {"kind", "Check"}}), R"({"ok":true})");
  EXPECT_EQ(call_text("text", {{"rid", file[0]}, {"kind", "Submenu"}}), R"({"ok":"Fi&le"})");

  ASSERT_EQ(call_text("set_as_window_menu", {{"rid", bar[0]}, {"kind", "Menu"}}), R"({"ok":null})");
  // The view maps each window label to the id of its menu; of the menus made here only bar is
  // listed at the top, with file nested inside it.
  const json view = json::parse(control("menus"));
  EXPECT_EQ(view["windows"], json({{"main", "bar"}}));
  ASSERT_EQ(view["menus"].size(), 1u) << view.dump();
  // The separator is gone, and the state changes all show. Quit was made without an id, so it
  // carries a generated one (quit[1]), and the predefined item supplies its text and its
  // "Control+q" accelerator. "checked" appears only on Check items and "accelerator" only where
  // one is set.
  EXPECT_EQ(
      view["menus"][0],
      json::parse(
          R"({"id":"bar","kind":"Menu","text":"","enabled":true,"items":[
              {"id":"file","kind":"Submenu","text":"Fi&le","enabled":true,"items":[
                {"id":"open","kind":"MenuItem","text":"Open","enabled":false,"accelerator":"CmdOrCtrl+O"},
                {"id":"mute","kind":"Check","text":"Mute","enabled":true,"checked":true},
                {"id":")" +
          quit[1].get<std::string>() +
          R"(","kind":"Predefined","text":"Quit Zephyn","enabled":true,"accelerator":"Control+q","item":"Quit"}]}]})"));
}

TEST_F(Menus, ActivatingAnItemSendsItsIdToTheNearestHandler) {
  // own has its own handler on channel 2; tray-menu's handler on channel 1 serves mute and also
  // deep, which sits one submenu further down.
  const json own = make("MenuItem", {{"id", "own"}, {"text", "Own"}}, 2);
  const json check = make("Check", {{"id", "mute"}, {"text", "Mute"}});
  const json sub = make(
      "Submenu", {{"id", "sub"}, {"text", "Sub"}, {"items", {{{"id", "deep"}, {"text", "Deep"}}}}});
  make("Menu", {{"id", "tray-menu"}, {"items", {own[0], check[0], sub[0]}}}, 1);
  // Each activation replies JSON null; mute is activated twice.
  for (const char* id : {"own", "mute", "deep", "mute"})
    EXPECT_EQ(control("activate_menu_item", {{"id", id}}), "null") << id;
  // own's activation goes only to its own channel, not also to the menu's.
  EXPECT_EQ(h_.channel_messages(2, 1), std::vector<std::string>{R"({"id":"own"})"});
  EXPECT_EQ(h_.channel_messages(1, 3),
            (std::vector<std::string>{R"({"id":"mute"})", R"({"id":"deep"})", R"({"id":"mute"})"}));
  // Flipped twice: off again.
  EXPECT_EQ(call_text("is_checked", {{"rid", check[0]}, {"kind", "Check"}}), R"({"ok":false})");
  // Activating an unknown id is an error, not a silent no-op.
  EXPECT_EQ(control("activate_menu_item", {{"id", "nothing"}}),
            "error: menu item not found: nothing");
}

TEST_F(Menus, RefusalsOfBadItemsAndIds) {
  const json item = make("MenuItem", {{"text", "A"}});
  const json menu = make("Menu", json::object());
  struct Case {
    std::string command;
    json args;
    std::string reply;
  };
  // In order: an unknown kind, an accelerator with an unknown key, an unknown predefined item, a
  // Menu nested where only a Submenu may go, items added to a plain item, and a real rid named
  // with the wrong kind. The last two get the same "invalid" message.
  const std::vector<Case> cases{
      {"new",
       {{"kind", "Gadget"}},
       R"({"error":"invalid args `kind` for command `plugin:menu|new`: expected a menu item kind"})"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Nope"}}}},
       R"({"error":"invalid accelerator \"Ctrl+Nope\": unknown key \"Nope\""})"},
      {"new",
       {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}},
       R"({"error":"unknown predefined menu item \"Teleport\""})"},
      {"new",
       {{"kind", "Submenu"}, {"options", {{"items", {menu[0]}}}}},
       R"({"error":"a Menu cannot go inside another menu; make it a Submenu"})"},
      {"append",
       {{"rid", item[0]}, {"kind", "MenuItem"}, {"items", json::array()}},
       R"({"error":"a MenuItem holds no items"})"},
      {"text",
       {{"rid", item[0]}, {"kind", "Check"}},
       "{\"error\":\"resource id " + item[0].dump() + " is invalid\"}"},
      {"text",
       {{"rid", 999999}, {"kind", "MenuItem"}},
       R"({"error":"resource id 999999 is invalid"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_text(c.command, c.args), c.reply) << c.args.dump();
}

// A submenu may sit in many places of one tree. A ladder of 40 levels, each holding the one
// below twice, has 2^40 paths to its bottom: a search or a check that walked every path would
// never end.
TEST_F(Menus, SharedSubmenusAreSearchedOnceAndNoMenuEndsUpInsideItself) {
  const json deep = make("MenuItem", {{"id", "deep"}, {"text", "Deep"}});
  std::vector<json> ladder{make("Submenu", {{"id", "sub-0"}, {"items", {deep[0]}}})};
  for (int level = 1; level < 40; ++level) {
    const json below = ladder.back()[0];
    // Level n holds level n-1 twice with a fresh item "mark" between them, so every level from 1
    // up owns one mark item. All of them share the id "mark" but each has its own rid.
    ladder.push_back(make("Submenu", {{"id", "sub-" + std::to_string(level)},
                                      {"items", {below, {{"id", "mark"}}, below}}}));
  }
  const json top = ladder.back();
  // A diamond: two submenus holding the same one.
  const json d = make("Submenu", {{"id", "d"}, {"items", {{{"id", "x"}}}}});
  const json b = make("Submenu", {{"id", "b"}, {"items", {d[0]}}});
  const json c = make("Submenu", {{"id", "c"}, {"items", {d[0]}}});
  const json a = make("Menu", {{"id", "a"}, {"items", {b[0], c[0]}}});
  // x is found in d directly; a later case finds the same rid from a, through b.
  const json x = call("get", {{"rid", d[0]}, {"kind", "Submenu"}, {"id", "x"}})["ok"];
  const json mark = call("get", {{"rid", top[0]}, {"kind", "Submenu"}, {"id", "mark"}})["ok"];
  ASSERT_TRUE(x.is_array() && mark.is_array()) << x.dump() << mark.dump();
  // Depth first, the first mark is the one of the lowest level that has one.
  ASSERT_EQ(call("items", {{"rid", ladder[1][0]}, {"kind", "Submenu"}})["ok"][1], mark);

  // Formats a made item as the text "[rid,\"Kind\"]" that get replies with.
  auto pair = [](const json& made, const char* kind) {
    return "[" + made[0].dump() + ",\"" + kind + "\"]";
  };
  struct Case {
    std::string command;
    json args;
    std::string reply;
  };
  const std::string refused = R"({"error":"a menu cannot hold itself"})";
  // Searches first, then cycle refusals. The batch append of d and ladder[5] is refused as a
  // whole: the get that follows shows that d, the harmless first item, did not reach ladder[0]
  // either. The last append is refused only because top has just come to hold d.
  const std::vector<Case> cases{
      {"get",
       {{"rid", top[0]}, {"kind", "Submenu"}, {"id", "deep"}},
       "{\"ok\":" + pair(deep, "MenuItem") + "}"},
      {"get", {{"rid", top[0]}, {"kind", "Submenu"}, {"id", "missing"}}, R"({"ok":null})"},
      {"get",
       {{"rid", top[0]}, {"kind", "Submenu"}, {"id", "sub-3"}},
       "{\"ok\":" + pair(ladder[3], "Submenu") + "}"},
      {"get",
       {{"rid", top[0]}, {"kind", "Submenu"}, {"id", "mark"}},
       "{\"ok\":" + mark.dump() + "}"},
      {"get", {{"rid", a[0]}, {"kind", "Menu"}, {"id", "x"}}, "{\"ok\":" + x.dump() + "}"},
      {"get", {{"rid", a[0]}, {"kind", "Menu"}, {"id", "deep"}}, R"({"ok":null})"},
      // Below itself, at the bottom of the ladder, through one of a batch, or around a diamond.
      {"append", {{"rid", top[0]}, {"kind", "Submenu"}, {"items", {top[0]}}}, refused},
      {"append", {{"rid", ladder[0][0]}, {"kind", "Submenu"}, {"items", {top[0]}}}, refused},
      {"append",
       {{"rid", ladder[0][0]}, {"kind", "Submenu"}, {"items", {d[0], ladder[5][0]}}},
       refused},
      {"prepend", {{"rid", d[0]}, {"kind", "Submenu"}, {"items", {b[0]}}}, refused},
      {"get", {{"rid", ladder[0][0]}, {"kind", "Submenu"}, {"id", "x"}}, R"({"ok":null})"},
      // Held once more is no cycle.
      {"append",
       {{"rid", top[0]}, {"kind", "Submenu"}, {"items", {ladder[0][0], d[0]}}},
       R"({"ok":null})"},
      {"get", {{"rid", top[0]}, {"kind", "Submenu"}, {"id", "x"}}, "{\"ok\":" + x.dump() + "}"},
      {"append", {{"rid", d[0]}, {"kind", "Submenu"}, {"items", {top[0]}}}, refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_text(c.command, c.args), c.reply) << c.command << " " << c.args.dump();
}

// The items of a new menu are numbered before the menu, in their order, one after the other;
// so are those of a menu too big for its message to be freed where it was read.
TEST_F(Menus, NewItemsAreNumberedInOrderBeforeTheirMenu) {
  // 5000 items make a request large enough to exercise the path that the comment above the test
  // describes.
  for (int count : {3, 5000}) {
    json items = json::array();
    for (int i = 0; i < count; ++i) items.push_back({{"id", "i" + std::to_string(i)}});
    const json menu = make("Submenu", {{"id", "m"}, {"items", items}});
    // The rid of the first item; all the others are counted from it.
    const auto first =
        call("get", {{"rid", menu[0]}, {"kind", "Submenu"}, {"id", "i0"}})["ok"][0].get<int>();
    // The items take first to first+count-1 and the menu the next number: with count 3 and first
    // 10, items get 10, 11 and 12 and the menu 13.
    EXPECT_EQ(menu.dump(), "[" + std::to_string(first + count) + ",\"m\"]") << count;
    std::string listed = "{\"ok\":[";
    for (int i = 0; i < count; ++i)
      listed += (i ? ",[" : "[") + std::to_string(first + i) + ",\"MenuItem\"]";
    EXPECT_EQ(call_text("items", {{"rid", menu[0]}, {"kind", "Submenu"}}), listed + "]}") << count;
  }
}

// Items leave a menu from its front (closed oldest first, as when the page goes), from inside
// and from several holdings at once; what is left keeps its order.
TEST_F(Menus, ItemsLeaveAMenuFromAnyPlaceInOrder) {
  json options = json::array();
  for (int i = 0; i < 9; ++i) options.push_back({{"id", "i" + std::to_string(i)}});
  const json menu = make("Submenu", {{"id", "m"}, {"items", options}});
  std::vector<json> rid;
  std::map<std::string, std::string> id_of;
  for (int i = 0; i < 9; ++i) {
    const std::string id = "i" + std::to_string(i);
    rid.push_back(call("get", {{"rid", menu[0]}, {"kind", "Submenu"}, {"id", id}})["ok"][0]);
    // Maps an rid's JSON text back to its item id, so each step's listing can be written as a line
    // of ids.
    id_of[rid.back().dump()] = id;
  }
  // Arguments for plugin:resources|close, which ends the item's resource itself.
  auto close = [&](int i) { return json{{"rid", rid[i]}}; };
  auto on_menu = [&](json more) {
    more["rid"] = menu[0];
    more["kind"] = "Submenu";
    return more;
  };
  const std::string none = R"({"ok":null})";
  // The reply of a remove_at that took item i out of the menu.
  auto removed = [&](int i) { return "{\"ok\":[" + rid[i].dump() + ",\"MenuItem\"]}"; };
  struct Step {
    std::string command;
    json args;
    std::string reply;
    std::string left;
  };
  // Closing an item takes out every holding of it (close(6) removes three i6). remove takes out a
  // single holding. insert puts the item at the zero-based position. A remove_at at position 3 of
  // a three-item menu answers ok null and changes nothing.
  const std::vector<Step> steps{
      {"plugin:resources|close", close(0), none, "i1 i2 i3 i4 i5 i6 i7 i8"},
      {"plugin:resources|close", close(1), none, "i2 i3 i4 i5 i6 i7 i8"},
      {"plugin:resources|close", close(2), none, "i3 i4 i5 i6 i7 i8"},
      {"plugin:resources|close", close(3), none, "i4 i5 i6 i7 i8"},
      {"plugin:menu|remove_at", on_menu({{"position", 1}}), removed(5), "i4 i6 i7 i8"},
      {"plugin:menu|prepend", on_menu({{"items", {rid[5]}}}), none, "i5 i4 i6 i7 i8"},
      {"plugin:menu|insert", on_menu({{"position", 3}, {"items", {rid[6]}}}), none,
       "i5 i4 i6 i6 i7 i8"},
      {"plugin:resources|close", close(4), none, "i5 i6 i6 i7 i8"},
      {"plugin:resources|close", close(5), none, "i6 i6 i7 i8"},
      {"plugin:menu|remove", on_menu({{"item", rid[6]}}), none, "i6 i7 i8"},
      {"plugin:menu|append", on_menu({{"items", {rid[6], rid[7], rid[6]}}}), none,
       "i6 i7 i8 i6 i7 i6"},
      {"plugin:resources|close", close(6), none, "i7 i8 i7"},
      {"plugin:menu|remove_at", on_menu({{"position", 1}}), removed(8), "i7 i7"},
      {"plugin:menu|insert", on_menu({{"position", 1}, {"items", {rid[8]}}}), none, "i7 i8 i7"},
      {"plugin:menu|remove_at", on_menu({{"position", 3}}), none, "i7 i8 i7"},
  };
  for (const auto& step : steps) {
    // Commands come from two plugins, so they are sent whole through h_ rather than through
    // call_text.
    ASSERT_EQ(h_.call_text(step.command, step.args), step.reply) << step.args.dump();
    const json items = call("items", {{"rid", menu[0]}, {"kind", "Submenu"}})["ok"];
    std::string left;
    // Rebuilds the menu's contents as ids separated by spaces, in the order items lists them.
    for (const auto& pair : items) left += (left.empty() ? "" : " ") + id_of[pair[0].dump()];
    EXPECT_EQ(left, step.left) << step.command << " " << step.args.dump();
  }
}

TEST_F(Menus, ATrayIconOfThePageWithItsMenuAndEvents) {
  const json menu = make("Menu", {{"id", "tm"}, {"items", {{{"id", "show"}, {"text", "Show"}}}}});
  // The tray icon gets the menu by its rid and its event handler on channel 9.
  auto made = h_.call("plugin:tray|new",
                      {{"options", {{"id", "badge"}, {"tooltip", "3 unread"}, {"menu", menu[0]}}},
                       {"handler", {{"__channel", 9}}}});
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  // The reply is [rid, id], like that of a menu item.
  EXPECT_EQ(made["ok"][1], "badge");
  auto tray = h_.app().tray_by_id("badge");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip(), "3 unread");
  // Looking the icon up by its id gives back the rid the page already holds.
  EXPECT_EQ(h_.call_text("plugin:tray|get_by_id", {{"id", "badge"}}),
            "{\"ok\":" + made["ok"][0].dump() + "}");
  EXPECT_EQ(h_.call_text("plugin:tray|set_tooltip", {{"rid", made["ok"][0]}, {"tooltip", "none"}}),
            R"({"ok":null})");
  EXPECT_EQ(tray->tooltip(), "none");
  EXPECT_EQ(h_.call_text("plugin:tray|set_icon_as_template",
                         {{"rid", made["ok"][0]}, {"asTemplate", true}}),
            R"({"ok":null})");

  // An event made as the back end would make one; the app routes it to the icon's handler by its
  // id.
  shell::TrayIconEvent click;
  click.kind = shell::TrayIconEvent::Kind::Click;
  click.id = "badge";
  click.position = {10.5, 20};
  click.button = shell::MouseButton::Right;
  click.button_state = shell::MouseButtonState::Down;
  h_.app().handle_tray_event(click);
  // The event reaches the page as JSON, the integral y of 20 written as 20.0.
  EXPECT_EQ(
      h_.channel_messages(9, 1),
      std::vector<std::string>{
          R"({"type":"Click","id":"badge","position":{"x":10.5,"y":20.0},"button":"Right","buttonState":"Down"})"});

  // Closed by the page, the icon leaves the panel; so do the others when the webview goes.
  EXPECT_EQ(h_.call_text("plugin:resources|close", {{"rid", made["ok"][0]}}), R"({"ok":null})");
  // Once closed, the app no longer knows the id, and the page's lookup answers ok null.
  EXPECT_FALSE(h_.app().tray_by_id("badge"));
  EXPECT_EQ(h_.call_text("plugin:tray|get_by_id", {{"id", "badge"}}), R"({"ok":null})");
}

}  // namespace
}  // namespace zephyn
