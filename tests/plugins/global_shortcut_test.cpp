// The global-shortcut module on the headless back end: registrations, the messages a press
// sends, the refusals (bad text, twice, held by another program: nothing half-taken), and the
// shortcuts of a page that goes.
#include "plugins/global_shortcut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/headless/headless_shortcuts.h"
#include "support/headless_app.h"

namespace zephyn {
namespace {

using nlohmann::json;

// Each test gets a fresh headless application with only the global-shortcut module added.
class Shortcuts : public ::testing::Test {
 protected:
  Shortcuts()
      : h_(
            {},
            [](shell::AppContext& ctx, shell::AppBuilder& builder) {
              // Every permission check passes, so each refusal below comes from the module itself.
              ctx.permission_check = [](auto...) -> Result<void, std::string> { return {}; };
              builder.module(global_shortcut_module());
            },
            "main") {}

  // Prefixes the module's command name and returns the reply as JSON text.
  std::string call(const std::string& command, json args = json::object()) {
    return h_.call_text("plugin:global-shortcut|" + command, std::move(args));
  }
  // The handler object carries `__channel`, the channel each press of these shortcuts is reported
  // on.
  std::string register_on(std::uint64_t channel, json shortcuts) {
    return call("register",
                {{"shortcuts", std::move(shortcuts)}, {"handler", {{"__channel", channel}}}});
  }
  // The driver's control request; its reply as written.
  std::string control(const std::string& name, const std::string& shortcut) {
    // A dynamic_cast to a reference throws std::bad_cast if the back end's shortcuts are not the
    // headless kind.
    auto& headless =
        dynamic_cast<shell::HeadlessShortcuts&>(*h_.app().backend().global_shortcuts());
    auto reply = headless.control(h_.app(), name, {{"control", name}, {"shortcut", shortcut}});
    // When reply tests false, the driver did not take this name. A failed reply is written as
    // "error: " plus its message; otherwise the value is written as JSON, such as true, false or
    // null.
    if (!reply) return "(not a control of shortcuts)";
    return *reply ? shell::write_json(**reply) : "error: " + reply->error();
  }

  testing::HeadlessApp h_;
};

TEST_F(Shortcuts, APressedShortcutSendsPressedThenReleasedAsRegistered) {
  // Channel 3 gets two shortcuts and channel 4 gets one through register_all. The ids number the
  // registrations in order, 1 to 3, across both calls.
  ASSERT_EQ(register_on(3, {"CmdOrCtrl+Shift+K", "alt+F4"}), R"({"ok":null})");
  ASSERT_EQ(
      call("register_all", {{"shortcuts", {"MediaPlayPause"}}, {"handler", {{"__channel", 4}}}}),
      R"({"ok":null})");
  // Another spelling of the same combination presses it.
  EXPECT_EQ(control("press_shortcut", "Ctrl+Shift+K"), "true");
  EXPECT_EQ(control("press_shortcut", "Option+f4"), "true");
  EXPECT_EQ(control("press_shortcut", "MediaPlayPause"), "true");
  EXPECT_EQ(control("press_shortcut", "Ctrl+K"), "false") << "not registered: not ours";
  // The messages keep the spelling given at registration, not the pressed one. Each press gives
  // Pressed then Released, and the unregistered Ctrl+K sent nothing.
  EXPECT_EQ(
      h_.channel_messages(3, 4),
      (std::vector<std::string>{R"({"shortcut":"CmdOrCtrl+Shift+K","id":1,"state":"Pressed"})",
                                R"({"shortcut":"CmdOrCtrl+Shift+K","id":1,"state":"Released"})",
                                R"({"shortcut":"alt+F4","id":2,"state":"Pressed"})",
                                R"({"shortcut":"alt+F4","id":2,"state":"Released"})"}));
  EXPECT_EQ(
      h_.channel_messages(4, 2),
      (std::vector<std::string>{R"({"shortcut":"MediaPlayPause","id":3,"state":"Pressed"})",
                                R"({"shortcut":"MediaPlayPause","id":3,"state":"Released"})"}));

  // is_registered matches regardless of case and of the order of the modifiers.
  EXPECT_EQ(call("is_registered", {{"shortcut", "shift+ctrl+k"}}), R"({"ok":true})");
  // Unregistering Ctrl+F9, which was never registered, does not make the call fail.
  EXPECT_EQ(call("unregister", {{"shortcuts", {"Control+Shift+K", "Ctrl+F9"}}}), R"({"ok":null})");
  EXPECT_EQ(call("is_registered", {{"shortcut", "Ctrl+Shift+K"}}), R"({"ok":false})");
  EXPECT_EQ(control("press_shortcut", "Ctrl+Shift+K"), "false");
  // unregister_all frees the shortcuts of both channels.
  EXPECT_EQ(call("unregister_all"), R"({"ok":null})");
  EXPECT_EQ(call("is_registered", {{"shortcut", "Alt+F4"}}), R"({"ok":false})");
  EXPECT_EQ(call("is_registered", {{"shortcut", "MediaPlayPause"}}), R"({"ok":false})");
  // Given back, a combination can be taken again.
  EXPECT_EQ(register_on(3, {"Alt+F4"}), R"({"ok":null})");
}

TEST_F(Shortcuts, ARefusedRegistrationTakesNothing) {
  // This program holds Ctrl+1, and another holds Super+T through the driver's take_shortcut, so
  // that duplicates and foreign holdings can both be tried.
  ASSERT_EQ(register_on(1, {"Ctrl+1"}), R"({"ok":null})");
  ASSERT_EQ(control("take_shortcut", "Super+T"), "null");
  struct Case {
    json shortcuts;
    std::string reply;
  };
  // Every list starts with the valid Ctrl+2 and then has something that fails, so a refusal that
  // left Ctrl+2 registered would show in the loop.
  const std::vector<Case> cases{
      {{"Ctrl+2", "Ctrl+Nope"},
       R"({"error":"invalid shortcut \"Ctrl+Nope\": unknown key \"Nope\""})"},
      {{"Ctrl+2", ""}, R"({"error":"invalid shortcut \"\": it is empty"})"},
      {{"Ctrl+2", "control+1"}, R"({"error":"shortcut \"control+1\" is already registered"})"},
      {{"Ctrl+2", "Ctrl+3", "ctrl+2"}, R"({"error":"shortcut \"ctrl+2\" is already registered"})"},
      {{"Ctrl+2", "Meta+t"}, R"({"error":"shortcut \"Meta+t\" is taken by another program"})"},
      {"Ctrl+2",
       R"({"error":"invalid args `shortcuts` for command `plugin:global-shortcut|register`: invalid type: string \"Ctrl+2\", expected a sequence"})"},
  };
  // Meta+t is refused as taken elsewhere, so Meta and Super name the same key here. A repeat
  // inside one list is refused like a shortcut registered before.
  for (const auto& c : cases) {
    EXPECT_EQ(register_on(2, c.shortcuts), c.reply) << c.shortcuts.dump();
    EXPECT_EQ(call("is_registered", {{"shortcut", "Ctrl+2"}}), R"({"ok":false})")
        << "half-registered by " << c.shortcuts.dump();
  }
  // is_registered checks the text too, and gives the same refusal as register.
  EXPECT_EQ(call("is_registered", {{"shortcut", "Ctrl+Nope"}}),
            R"({"error":"invalid shortcut \"Ctrl+Nope\": unknown key \"Nope\""})");
  // Without `handler` the reply names the missing key.
  EXPECT_EQ(call("register", {{"shortcuts", {"Ctrl+2"}}}),
            R"({"error":"command plugin:global-shortcut|register missing required key handler"})");
}

TEST_F(Shortcuts, AWebviewThatGoesGivesItsShortcutsBack) {
  // The window takes the label "main", the one passed when the harness was built.
  shell::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(h_.app().create_window(main).ok());
  ASSERT_EQ(register_on(1, {"Ctrl+Q"}), R"({"ok":null})");
  shell::WindowEvent gone;
  gone.label = "main";
  gone.kind = shell::WindowEventKind::Destroyed;
  // The Destroyed event for that label releases what was registered, so pressing Ctrl+Q afterwards
  // reaches no handler.
  h_.app().handle_window_event(gone);
  EXPECT_EQ(control("press_shortcut", "Ctrl+Q"), "false");
  // The page made again under that label takes it anew.
  EXPECT_EQ(register_on(2, {"Ctrl+Q"}), R"({"ok":null})");
}

}  // namespace
}  // namespace zephyn
