// Keyboard accelerators as pages write them ("CmdOrCtrl+Shift+K", "alt+F4", "Super+Space"):
// modifiers and one key joined by "+", in any letter case. Global shortcuts and menu items
// share them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zephyn::shell {

enum Modifier : std::uint8_t {
  kShift = 1,
  kControl = 2,
  kAlt = 4,
  kSuper = 8,
};

struct Accelerator {
  std::uint8_t modifiers = 0;  // Modifier bits
  // The key as the X keysym name of its unshifted symbol ("k", "F4", "space", "Page_Up",
  // "XF86AudioPlay"); GTK and Xlib both read these names.
  std::string key;

  // One form per combination: "Control+Shift+k". Two accelerators are the same shortcut when
  // their forms are equal.
  std::string canonical() const;
  bool operator==(const Accelerator&) const = default;
};

// The accelerator, or why the text is none: "it is empty", "empty key name", "unknown key
// \"Foo\"", "no key after the modifiers", "more than one key (\"A\" and \"B\")".
Result<Accelerator, std::string> parse_accelerator(std::string_view text);

// `invalid shortcut "<text>": <why>`.
std::string invalid_shortcut_text(std::string_view text, std::string_view why);

}  // namespace zephyn::shell
