// Accelerator texts as pages write them: every class of key, the modifier aliases, letter case
// and spaces, and the refusals with their reasons.
#include "shell/accelerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephyn::shell {
namespace {

TEST(Accelerator, ParsesEveryKeyClassAndModifierAliasToOneForm) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  const std::vector<Case> cases{
      // Modifiers and their aliases, in any case and order; CommandOrControl is Control here.
      {"Ctrl+Shift+K", "Control+Shift+k"},
      {"shift+control+k", "Control+Shift+k"},
      {"CmdOrCtrl+k", "Control+k"},
      {"CommandOrControl+K", "Control+k"},
      {"COMMANDORCTRL+k", "Control+k"},
      {"Alt+F4", "Alt+F4"},
      {"Option+F4", "Alt+F4"},
      {"Super+Space", "Super+space"},
      {"Meta+space", "Super+space"},
      {"Command+a", "Super+a"},
      {"Cmd+a", "Super+a"},
      {"Ctrl+Alt+Shift+Super+Z", "Control+Alt+Shift+Super+z"},
      {" Ctrl + K ", "Control+k"},
      // Letters, digits, function keys up to F24.
      {"A", "a"},
      {"KeyQ", "q"},
      {"7", "7"},
      {"Digit0", "0"},
      {"F1", "F1"},
      {"f24", "F24"},
      // Named keys.
      {"Tab", "Tab"},
      {"Enter", "Return"},
      {"Return", "Return"},
      {"Escape", "Escape"},
      {"Esc", "Escape"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"Up", "Up"},
      {"ArrowLeft", "Left"},
      {"Numpad5", "KP_5"},
      // Punctuation by name and by character; "+" itself after the modifiers.
      {"Ctrl+Comma", "Control+comma"},
      {"Ctrl+,", "Control+comma"},
      {"Ctrl+/", "Control+slash"},
      {"Ctrl+[", "Control+bracketleft"},
      {"Ctrl+=", "Control+equal"},
      {"Ctrl++", "Control+plus"},
      {"Ctrl+Plus", "Control+plus"},
      {"Backquote", "grave"},
      // Media keys.
      {"MediaPlayPause", "XF86AudioPlay"},
      {"MediaTrackNext", "XF86AudioNext"},
      {"AudioVolumeMute", "XF86AudioMute"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->canonical(), c.canonical) << c.text;
  }
}

TEST(Accelerator, RefusesTextsThatNameNoSingleKey) {
  struct Case {
    std::string text;
    std::string why;
  };
  const std::vector<Case> cases{
      {"", "it is empty"},
      {"   ", "it is empty"},
      {"Ctrl+Shift", "no key after the modifiers"},
      {"Ctrl+Foo", "unknown key \"Foo\""},
      {"F25", "unknown key \"F25\""},
      {"Hyper+K", "unknown key \"Hyper\""},
      {"Ctrl++K", "empty key name"},
      {"Ctrl+", "empty key name"},
      {"+K", "empty key name"},
      {"A+B", "more than one key (\"A\" and \"B\")"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_FALSE(a) << c.text << " parsed as " << a->canonical();
    EXPECT_EQ(a.error(), c.why) << c.text;
  }
  EXPECT_EQ(invalid_shortcut_text("Ctrl+Foo", "unknown key \"Foo\""),
            "invalid shortcut \"Ctrl+Foo\": unknown key \"Foo\"");
}

}  // namespace
}  // namespace zephyn::shell
