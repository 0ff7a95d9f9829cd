// Desktop behaviour on zephyn-headless: what closing and focusing windows does, logout, the
// tray icon's clicks and hovering, window payloads, the main window's height and the scale.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/headless_program.h"

namespace zephyn::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture for one desktop program per client: settings are written before each test, and the
// static helpers wrap its control and invoke calls so the tests read as window steps.
class DesktopHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, so every client that start_ready launches reads these settings: a
    // local backend URL, no web socket and a test database file.
    program_.write_settings(kBaseSettings,
                            test_settings("http://127.0.0.1:9/api", kNoWebSocket, "test.sqlite"));
  }

  // Each call launches a new client. That is why the first test, which starts one per case, begins
  // each case with fresh windows and no one signed in.
  std::unique_ptr<HeadlessClient> start_ready() { return program_.start_ready(); }

  // The "ok" field of window_state. Tests take a null here to mean that no window has the label,
  // as home and update show after logout.
  static json state(HeadlessClient& c, const std::string& label) {
    return c.control("window_state", {{"window", label}})["ok"];
  }
  // Windows are made hidden, with the URL "/label". Because the ASSERT sits inside a helper, a
  // failure ends only this helper, and the calling test goes on.
  static void create(HeadlessClient& c, const std::string& label) {
    auto r = c.control("create_window",
                       {{"options", {{"label", label}, {"url", "/" + label}, {"visible", false}}}});
    ASSERT_EQ(r["ok"], label) << r.dump();
  }
  // The reply is not checked, so callers read the result back through state.
  static void set_state(HeadlessClient& c, const std::string& label, json flags) {
    c.control("set_window_state", {{"window", label}, {"state", std::move(flags)}});
  }
  static json close(HeadlessClient& c, const std::string& label) {
    return c.control("close_window", {{"window", label}});
  }
  static json tray(HeadlessClient& c, json fields) { return c.control("tray_event", fields); }
  // Falls back to the whole reply when it has no "ok", so an error reply fails the comparison and
  // shows its error text in the message.
  static json ok(const json& reply) { return reply.contains("ok") ? reply["ok"] : reply; }

  // The messages logged under `target`, as "LEVEL message", in order.
  static std::vector<std::string> logged(HeadlessClient& c, const std::string& target,
                                         const std::string& prefix = "") {
    // Keeps only log events whose message contains "][target] ". For a level 3 line
    // "…][zephyn_app_lib] [LOGOUT] Found 7 windows" this yields "INFO [LOGOUT] Found 7 windows".
    std::vector<std::string> out;
    const std::string tag = "][" + target + "] ";
    for (const auto& l : c.lines()) {
      if (!l.contains("event") || l["event"] != "log://log") continue;
      const std::string line = l["payload"]["message"];
      const auto at = line.find(tag);
      if (at == std::string::npos) continue;
      const std::string message = line.substr(at + tag.size());
      // This keeps only messages that start with prefix. The default empty prefix keeps every
      // message under the target.
      if (message.rfind(prefix, 0) != 0) continue;
      const int level = l["payload"]["level"];
      // Level 4 becomes WARN and level 3 becomes INFO. Any other level becomes OTHER, so a stray
      // level makes the expected vectors differ.
      out.push_back(std::string(level == 4 ? "WARN " : level == 3 ? "INFO " : "OTHER ") + message);
    }
    return out;
  }

  // A few round trips through the runtime: a session task started before them has run.
  static void settle(HeadlessClient& c) {
    // Three answered invokes, each of which must carry "ok".
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.invoke("get_user_tokens").contains("ok"));
  }

  HeadlessProgram program_{"zephyn-desktop"};
};

TEST_F(DesktopHeadless, ClosingLoginOrUpdateEndsTheProgramOnlyWhenNothingElseKeepsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> create;  // windows the front end made
    std::vector<std::string> closed;  // closed first, in this order
    const char* uid;                  // set with update_token; null: never set
    std::string close;                // the window whose close is judged
    bool exits;
  };
  // Login and notify closed beforehand count as ignored windows. A window the front end created,
  // notify or login still open, or a signed-in user keeps the program alive.
  const Case cases[] = {
      {"login alone", {}, {}, nullptr, "login", true},
      {"login with home", {"home"}, {}, nullptr, "login", false},
      {"login with update", {"update"}, {}, nullptr, "login", false},
      {"update, nobody signed in, only ignored windows",
       {"update"},
       {"login", "notify"},
       nullptr,
       "update",
       true},
      {"update, blank uid, only ignored windows",
       {"update"},
       {"login", "notify"},
       "\u3000 \t\u2003",
       "update",
       true},
      {"update, nobody signed in, notify still there",
       {"update"},
       {"login"},
       nullptr,
       "update",
       false},
      {"update, nobody signed in, login still there",
       {"update"},
       {"notify"},
       nullptr,
       "update",
       false},
      {"update, signed in", {"update"}, {"login", "notify"}, "u-42", "update", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto c = start_ready();
    for (const auto& label : t.create) create(*c, label);
    // A null uid skips update_token. The whitespace-only uid is set, yet it is expected to end the
    // program like no sign-in at all.
    if (t.uid) {
      auto r = c->invoke("update_token",
                         {{"req", {{"uid", t.uid}, {"token", "t"}, {"refreshToken", "r"}}}});
      ASSERT_TRUE(r.contains("ok")) << r.dump();
    }
    for (const auto& label : t.closed) ASSERT_EQ(ok(close(*c, label)), true);
    EXPECT_EQ(ok(close(*c, t.close)), true) << "the window itself always closes";
    // A case that exits must end with status 0 without finish; the others are settled, still
    // answer a windows query, and only then finish.
    if (t.exits) {
      EXPECT_EQ(c->wait_exit(), 0) << "ends by itself, standard input still open";
    } else {
      settle(*c);
      EXPECT_TRUE(ok(c->control("windows")).is_array()) << "still running";
      EXPECT_EQ(c->finish(), 0);
    }
  }
}

TEST_F(DesktopHeadless, GainingFocusHidesThePopUpsAndThePopUpsHideWhenTheyLoseIt) {
  struct Case {
    const char* window;
    bool gains;
    bool tray_visible, notify_visible;  // afterwards
  };
  // Gaining focus on tray hides notify, gaining it on notify hides tray, and gaining it on any
  // other window hides both. A pop-up that loses focus hides only itself, and home losing focus
  // hides neither.
  const Case cases[] = {
      {"tray", true, true, false},   {"notify", true, false, true}, {"home", true, false, false},
      {"home", false, true, true},   {"tray", false, false, true},  {"notify", false, true, false},
      {"login", true, false, false},
  };
  auto c = start_ready();
  create(*c, "home");
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.window) + (t.gains ? " gains" : " loses"));
    // Every case starts from all four windows visible and unfocused, so the results never depend
    // on the case before.
    for (const char* label : {"login", "tray", "notify", "home"}) {
      set_state(*c, label, {{"focused", false}, {"visible", true}});
    }
    // For a loss case the window is marked focused first, so the loss follows a focused state.
    if (!t.gains) set_state(*c, t.window, {{"focused", true}});
    c->control("focus", {{"window", t.window}, {"focused", t.gains}});
    EXPECT_EQ(state(*c, "tray")["visible"], t.tray_visible);
    EXPECT_EQ(state(*c, "notify")["visible"], t.notify_visible);
    EXPECT_EQ(state(*c, "home")["visible"], true) << "other windows are left alone";
  }
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(DesktopHeadless, LogoutClosesWindowsByLabelRecreatesNotifyAndDropsTheirPayloads) {
  auto c = start_ready();
  create(*c, "home");
  create(*c, "update");
  // Together with notify and the two windows created above, this makes the seven windows the
  // logout log counts.
  for (const char* label : {"login", "tray", "capture", "checkupdate", "home"}) {
    set_state(*c, label, {{"visible", true}});
  }
  // One of the labels belongs to no window, to show that payloads are dropped only for windows
  // that logout closes.
  for (const char* label : {"home", "notify", "login", "never-a-window"}) {
    c->invoke("push_window_payload", {{"label", label}, {"payload", label}});
  }

  ASSERT_TRUE(c->emit("logout", nullptr, "home").contains("ok"));
  // Blocks until the completion line is logged, so the log and window checks below see the whole
  // logout.
  ASSERT_TRUE(c->wait_for([](const json& l) {
    return l.contains("event") && l["event"] == "log://log" &&
           l["payload"]["message"].get<std::string>().find("[LOGOUT] Logout completed") !=
               std::string::npos;
  }));
  // Windows are marked in listing order. The preserved ones are hidden before any window is
  // closed, and login and tray are skipped, not closed.
  EXPECT_EQ(logged(*c, "zephyn_app_lib", "[LOGOUT]"),
            (std::vector<std::string>{
                "INFO [LOGOUT] Starting to close windows and preserve capture/checkupdate windows",
                "INFO [LOGOUT] Found 7 windows",
                "INFO [LOGOUT] Skipping window: login",
                "INFO [LOGOUT] Skipping window: tray",
                "INFO [LOGOUT] Marking window for closure: notify",
                "INFO [LOGOUT] Marking window for preservation: capture",
                "INFO [LOGOUT] Marking window for preservation: checkupdate",
                "INFO [LOGOUT] Marking window for closure: home",
                "INFO [LOGOUT] Marking window for closure: update",
                "INFO [LOGOUT] Hiding window (preserving): capture",
                "INFO [LOGOUT] Hiding window (preserving): checkupdate",
                "INFO [LOGOUT] Closing window: notify",
                "INFO [LOGOUT] Successfully closed window: notify",
                "INFO [LOGOUT] Closing window: home",
                "INFO [LOGOUT] Successfully closed window: home",
                "INFO [LOGOUT] Closing window: update",
                "INFO [LOGOUT] Successfully closed window: update",
                "INFO [LOGOUT] Logout completed - windows closed and capture/checkupdate windows "
                "preserved",
            }));

  std::vector<std::string> destroyed, created;
  for (const auto& l : c->lines()) {
    if (l.contains("window") && l["window"] == "destroyed") destroyed.push_back(l["label"]);
    if (l.contains("window") && l["window"] == "created") created.push_back(l["label"]);
  }
  EXPECT_EQ(destroyed, (std::vector<std::string>{"notify", "home", "update"}));
  // Notify is destroyed and then created again, so the last created event is notify.
  EXPECT_EQ(created.back(), "notify") << "made again after the others were closed";
  EXPECT_TRUE(state(*c, "home").is_null());
  EXPECT_TRUE(state(*c, "update").is_null());
  const json notify = state(*c, "notify");
  ASSERT_TRUE(notify.is_object());
  EXPECT_EQ(notify["visible"], false);
  EXPECT_EQ(notify["alwaysOnTop"], true) << "from its declaration";
  EXPECT_EQ(notify["width"], 280);
  EXPECT_EQ(state(*c, "capture")["visible"], false);
  EXPECT_EQ(state(*c, "checkupdate")["visible"], false);
  EXPECT_EQ(state(*c, "login")["visible"], true) << "left as it was";
  EXPECT_EQ(state(*c, "tray")["visible"], true) << "left as it was";

  auto payload = [&](const char* label) {
    return ok(c->invoke("get_window_payload", {{"label", label}, {"once", false}}));
  };
  // Home and notify lost their payloads with their windows. Login was skipped and never-a-window
  // was never closed, so both keep theirs.
  EXPECT_EQ(payload("home"), nullptr);
  EXPECT_EQ(payload("notify"), nullptr);
  EXPECT_EQ(payload("login"), "login");
  EXPECT_EQ(payload("never-a-window"), "never-a-window");

  EXPECT_TRUE(ok(c->control("windows")).is_array()) << "logout does not end the program";
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(DesktopHeadless, LeftClickBringsTheMainOrSignInWindowForward) {
  auto c = start_ready();
  // Both the press and the release of the left button restore, show and focus login, which is
  // reset before each of them.
  for (const char* s : {"down", "up"}) {
    set_state(*c, "login", {{"visible", false}, {"minimized", true}, {"focused", false}});
    ASSERT_TRUE(tray(*c, {{"kind", "click"}, {"button", "left"}, {"state", s}}).contains("ok"));
    const json login = state(*c, "login");
    EXPECT_EQ(login["visible"], true) << s;
    EXPECT_EQ(login["minimized"], false) << s;
    EXPECT_EQ(login["focused"], true) << s;
  }
  // Once home exists, a left press brings home forward instead of login.
  create(*c, "home");
  set_state(*c, "login", {{"visible", false}, {"focused", false}});
  set_state(*c, "home", {{"minimized", true}});
  tray(*c, {{"kind", "click"}, {"button", "left"}, {"state", "down"}});
  EXPECT_EQ(state(*c, "home")["visible"], true);
  EXPECT_EQ(state(*c, "home")["minimized"], false);
  EXPECT_EQ(state(*c, "home")["focused"], true);
  EXPECT_EQ(state(*c, "login")["visible"], false) << "only one window is brought forward";
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(DesktopHeadless, RightPressPlacesTheTrayPopUpAtTheClickInsideTheScreen) {
  // The pop-up's top-left is the click rounded half away from zero, raised by its 44 px height,
  // then clamped into the 1920 × 1080 monitor. For example 1900.5 rounds to 1901, but 1901 + 130
  // passes 1920, so x = 1790. And 20.5 gives 21 − 44 = −23, clamped to 0.
  struct Case {
    const char* name;
    double x, y;
    int expected_x, expected_y;
  };
  // The headless monitor is 1920 x 1080; the pop-up is 130 x 44.
  const Case cases[] = {
      {"nearest pixel", 1000.4, 800.6, 1000, 757},
      {"halves away from zero", 1000.5, 800.5, 1001, 757},
      {"right edge", 1900.5, 500, 1790, 456},
      {"top edge", 300, 20.5, 300, 0},
      {"outside the monitor", -50, 2000, 0, 1036},
  };
  auto c = start_ready();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // Hidden and unfocused before each press, so visible and focused come from the press itself.
    set_state(*c, "tray", {{"visible", false}, {"focused", false}});
    tray(*c, {{"kind", "click"},
              {"button", "right"},
              {"state", "down"},
              {"position", {{"x", t.x}, {"y", t.y}}}});
    const json popup = state(*c, "tray");
    EXPECT_EQ(popup["x"], t.expected_x);
    EXPECT_EQ(popup["y"], t.expected_y);
    EXPECT_EQ(popup["visible"], true);
    EXPECT_EQ(popup["focused"], true);
    EXPECT_EQ(popup["alwaysOnTop"], true);
  }

  // Events that leave the pop-up where it is.
  set_state(*c, "tray", {{"visible", false}, {"focused", false}});
  const json before = state(*c, "tray");
  // A right release, a middle press, a double-click and a move each carry a position, yet leave
  // the pop-up's state exactly as it was.
  for (const json& ignored : {
           json{{"kind", "click"}, {"button", "right"}, {"state", "up"}},
           json{{"kind", "click"}, {"button", "middle"}, {"state", "down"}},
           json{{"kind", "double-click"}, {"button", "right"}},
           json{{"kind", "move"}},
       }) {
    json e = ignored;
    e["position"] = {{"x", 10}, {"y", 500}};
    tray(*c, e);
    EXPECT_EQ(state(*c, "tray"), before) << ignored.dump();
  }

  // Without its window, a right press only warns.
  ASSERT_EQ(ok(close(*c, "tray")), true);
  tray(*c, {{"kind", "click"}, {"button", "right"}, {"state", "down"}});
  // A further round trip, so the tray event has been handled by the time the log lines are read.
  c->control("windows");
  EXPECT_EQ(logged(*c, "zephyn_app_lib::desktops::tray"),
            (std::vector<std::string>{"WARN Tray window not found"}));
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(DesktopHeadless, HoveringTheIconIsAnnouncedToNotifyWithTheIconRectangle) {
  auto c = start_ready();
  // A fresh counter on each call: the predicate holds on the nth notify_ line it is given, counted
  // from 0.
  auto event_line = [&](std::size_t nth) {
    std::size_t seen = 0;
    return c->wait_for_raw([&](const json& l) {
      return l.contains("event") && l["event"].get<std::string>().rfind("notify_", 0) == 0 &&
             seen++ == nth;
    });
  };
  // A rect without a unit is sent as Physical integer values.
  tray(*c,
       {{"kind", "enter"}, {"rect", {{"x", 1800}, {"y", 1040}, {"width", 24}, {"height", 24}}}});
  EXPECT_EQ(event_line(0),
            R"({"event":"notify_enter","payload":{"position":{"Physical":{"x":1800,"y":1040}},)"
            R"("size":{"Physical":{"width":24,"height":24}}},"target":"notify"})");
  // An enter without a rect still reaches notify, with a null payload.
  tray(*c, {{"kind", "enter"}});
  EXPECT_EQ(event_line(1), R"({"event":"notify_enter","payload":null,"target":"notify"})");
  // The logical unit gives Logical values written as floats, so 520 comes back as 520.0.
  tray(*c,
       {{"kind", "enter"},
        {"rect", {{"unit", "logical"}, {"x", 900.5}, {"y", 520}, {"width", 12}, {"height", 12}}}});
  EXPECT_EQ(event_line(2),
            R"({"event":"notify_enter","payload":{"position":{"Logical":{"x":900.5,"y":520.0}},)"
            R"("size":{"Logical":{"width":12.0,"height":12.0}}},"target":"notify"})");
  tray(*c, {{"kind", "leave"}});
  EXPECT_EQ(event_line(3), R"({"event":"notify_leave","payload":null,"target":"notify"})");
  // One success line for each of the three enters. The leave adds nothing under this target.
  EXPECT_EQ(logged(*c, "zephyn_app_lib::desktops::tray"),
            (std::vector<std::string>(3, "INFO notify_enter event sent successfully")));
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(DesktopHeadless, WindowPayloadsAreReplacedReadTakenAndDroppedWithTheirWindow) {
  auto c = start_ready();
  auto push = [&](const char* label, json payload) {
    return ok(c->invoke("push_window_payload", {{"label", label}, {"payload", payload}}));
  };
  auto get = [&](const char* label, bool once) {
    return ok(c->invoke("get_window_payload", {{"label", label}, {"once", once}}));
  };
  const json first = {{"room", "r1"}, {"ids", {1, 2}}};
  // A push answers with the payload it replaced, or null when there was none.
  EXPECT_EQ(push("a", first), nullptr);
  EXPECT_EQ(get("a", false), first);
  EXPECT_EQ(get("a", false), first);
  // With once set, the read also removes the payload, so the next take gets null.
  EXPECT_EQ(get("a", true), first);
  EXPECT_EQ(get("a", true), nullptr);

  EXPECT_EQ(push("b", 1), nullptr);
  EXPECT_EQ(push("b", 2), 1) << "the replaced payload comes back";
  EXPECT_EQ(get("b", false), 2);

  EXPECT_EQ(push("Home", "upper"), nullptr);
  EXPECT_EQ(get("home", false), nullptr) << "labels differ in case";
  // Because the stored value was null, replacing it also answers null.
  EXPECT_EQ(push("n", nullptr), nullptr);
  EXPECT_EQ(push("n", 5), nullptr) << "a stored null is replaced like any payload";

  // Two concurrent takers: one gets the payload, the other null.
  push("race", "prize");
  // Both takes are sent before either reply is awaited, so they are in flight together.
  c->send(
      {{"id", "t1"}, {"cmd", "get_window_payload"}, {"args", {{"label", "race"}, {"once", true}}}});
  c->send(
      {{"id", "t2"}, {"cmd", "get_window_payload"}, {"args", {{"label", "race"}, {"once", true}}}});
  std::vector<json> got;
  for (const char* id : {"t1", "t2"}) {
    auto reply = c->wait_for([&](const json& l) { return l.contains("id") && l["id"] == id; });
    ASSERT_TRUE(reply);
    got.push_back((*reply)["ok"]);
  }
  // Sorting makes the check blind to which request won; nlohmann orders null before strings.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<json>{nullptr, "prize"}));

  // A window's payload goes with it; the map is untouched by a refused call.
  push("chat", "for chat");
  // The payload is pushed before the window exists and stays stored until that window closes.
  create(*c, "chat");
  ASSERT_EQ(ok(close(*c, "chat")), true);
  EXPECT_EQ(get("chat", false), nullptr);
  // A string where once expects a boolean is refused. The check below shows the refusal left b's
  // payload untouched.
  EXPECT_EQ(c->invoke("get_window_payload", {{"label", "b"}, {"once", "yes"}})["error"]
                .get<std::string>()
                .rfind("invalid args `once` for command `get_window_payload`: ", 0),
            0u);
  EXPECT_EQ(c->invoke("push_window_payload", {{"label", "b"}})["error"],
            "invalid args `payload` for command `push_window_payload`: command "
            "push_window_payload missing required key payload");
  EXPECT_EQ(get("b", false), 2);
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(DesktopHeadless, SetHeightGrowsTheMainWindowAndNeverShrinksIt) {
  auto c = start_ready();
  // Without a home window the command fails with this error text.
  EXPECT_EQ(c->invoke("set_height", {{"height", 800}})["error"], "未找到 home 窗口");
  create(*c, "home");  // 800 x 600
  auto size = [&] {
    const json s = state(*c, "home");
    return std::vector<int>{s["width"], s["height"]};
  };
  // 500 is below the current 600, so the height stays as it is.
  EXPECT_EQ(ok(c->invoke("set_height", {{"height", 500}})), nullptr);
  EXPECT_EQ(size(), (std::vector<int>{800, 600}));
  EXPECT_EQ(ok(c->invoke("set_height", {{"height", 750}})), nullptr);
  EXPECT_EQ(size(), (std::vector<int>{800, 750}));

  struct Bad {
    json args;
    const char* error_start;
  };
  // The refused heights are a missing key, a negative value, 4294967296 (past the 32-bit unsigned
  // range), a string and a fraction.
  const Bad bad[] = {
      {json::object(),
       "invalid args `height` for command `set_height`: command set_height missing required key "
       "height"},
      {{{"height", -1}}, "invalid args `height` for command `set_height`: "},
      {{{"height", 4294967296}}, "invalid args `height` for command `set_height`: "},
      {{{"height", "900"}}, "invalid args `height` for command `set_height`: "},
      {{{"height", 900.5}}, "invalid args `height` for command `set_height`: "},
  };
  for (const auto& b : bad) {
    const std::string error = c->invoke("set_height", b.args)["error"];
    EXPECT_EQ(error.rfind(b.error_start, 0), 0u) << b.args.dump() << ": " << error;
  }
  // None of the refused calls changed the size.
  EXPECT_EQ(size(), (std::vector<int>{800, 750}));
  EXPECT_EQ(c->finish(), 0);
}

TEST_F(DesktopHeadless, ScaleInfoWithoutADisplay) {
  auto c = start_ready();
  // The exact reply text, id included, with the fixed values the program gives when there is no
  // display.
  EXPECT_EQ(c->invoke_raw("get_windows_scale_info"),
            R"({"id":1,"ok":{"system_dpi":96,"system_scale":1.0,"text_scale":1.0,)"
            R"("has_text_scaling":false}})");
  EXPECT_EQ(c->finish(), 0);
}

}  // namespace
}  // namespace zephyn::testing
