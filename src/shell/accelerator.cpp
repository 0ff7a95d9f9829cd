/*
 * Parses shortcut text such as "Ctrl+Shift+K" into modifier bits and a single key name, and prints
 * it back in one canonical form. parse_accelerator splits the text at '+', then trims and
 * lower-cases each part. A modifier word is ORed into the bitmask; any other word is looked up in
 * the named-key table, which maps page-style names (web key and code names, single characters,
 * digits, numpad, function and media keys) to the names stored in Accelerator::key. Matching
 * ignores case and surrounding whitespace, and exactly one key is required.
 */
#include "shell/accelerator.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zephyn::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint8_t> modifier_of(const std::string& token) {
  static const std::unordered_map<std::string, std::uint8_t> table{
      {"shift", kShift},
      {"control", kControl},
      {"ctrl", kControl},
      {"alt", kAlt},
      {"option", kAlt},
      {"super", kSuper},
      {"meta", kSuper},
      {"command", kSuper},
      {"cmd", kSuper},
      // The "command" key of other systems is Control here.
      {"commandorcontrol", kControl},
      {"commandorctrl", kControl},
      {"cmdorctrl", kControl},
      {"cmdorcontrol", kControl},
  };
  auto it = table.find(token);
  // A word that is no modifier falls through to the key lookup in parse_accelerator.
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Named keys, by the lower-cased names pages use (the web's key and code names among them).
const std::unordered_map<std::string, std::string>& named_keys() {
  // Built once on first use; after that the lookup only reads the table.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t{
        {"space", "space"},
        {"tab", "Tab"},
        {"enter", "Return"},
        {"return", "Return"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"del", "Delete"},
        {"insert", "Insert"},
        {"ins", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"},
        {"up", "Up"},
        {"down", "Down"},
        {"left", "Left"},
        {"right", "Right"},
        {"arrowup", "Up"},
        {"arrowdown", "Down"},
        {"arrowleft", "Left"},
        {"arrowright", "Right"},
        {"printscreen", "Print"},
        {"pause", "Pause"},
        // Punctuation by name and by its character.
        {"comma", "comma"},
        {",", "comma"},
        {"period", "period"},
        {".", "period"},
        {"minus", "minus"},
        {"-", "minus"},
        {"equal", "equal"},
        {"=", "equal"},
        {"plus", "plus"},
        {"+", "plus"},
        {"semicolon", "semicolon"},
        {";", "semicolon"},
        {"quote", "apostrophe"},
        {"'", "apostrophe"},
        {"backquote", "grave"},
        {"`", "grave"},
        {"slash", "slash"},
        {"/", "slash"},
        {"backslash", "backslash"},
        {"\\", "backslash"},
        {"bracketleft", "bracketleft"},
        {"[", "bracketleft"},
        {"bracketright", "bracketright"},
        {"]", "bracketright"},
        {"numpadadd", "KP_Add"},
        {"numpadsubtract", "KP_Subtract"},
        {"numpadmultiply", "KP_Multiply"},
        {"numpaddivide", "KP_Divide"},
        {"numpaddecimal", "KP_Decimal"},
        {"numpadenter", "KP_Enter"},
        // Media keys.
        {"mediaplaypause", "XF86AudioPlay"},
        {"mediaplay", "XF86AudioPlay"},
        {"mediapause", "XF86AudioPause"},
        {"mediastop", "XF86AudioStop"},
        {"mediatracknext", "XF86AudioNext"},
        {"medianexttrack", "XF86AudioNext"},
        {"mediatrackprevious", "XF86AudioPrev"},
        {"mediaprevioustrack", "XF86AudioPrev"},
        {"audiovolumeup", "XF86AudioRaiseVolume"},
        {"volumeup", "XF86AudioRaiseVolume"},
        {"audiovolumedown", "XF86AudioLowerVolume"},
        {"volumedown", "XF86AudioLowerVolume"},
        {"audiovolumemute", "XF86AudioMute"},
        {"volumemute", "XF86AudioMute"},
    };
    // Each letter answers to both its character and its code name; for example "k" and "keyk" both
    // give "k".
    for (char c = 'a'; c <= 'z'; ++c) {
      t.emplace(std::string(1, c), std::string(1, c));
      t.emplace(std::string("key") + c, std::string(1, c));
    }
    for (char c = '0'; c <= '9'; ++c) {
      t.emplace(std::string(1, c), std::string(1, c));
      t.emplace(std::string("digit") + c, std::string(1, c));
      // Digits answer to three names; for example "7", "digit7" and "numpad7" give "7", "7" and
      // "KP_7".
      t.emplace(std::string("numpad") + c, std::string("KP_") + c);
    }
    // Function keys f1 to f24 map to F1 to F24.
    for (int n = 1; n <= 24; ++n) t.emplace(fmt::format("f{}", n), fmt::format("F{}", n));
    return t;
  }();
  return table;
}

// The text split at each "+"; a "+" where a part would begin and nothing follows is the plus
// key itself ("Ctrl++").
std::vector<std::string_view> parts_of(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    // Traces: "Ctrl++" finds '+' at 4 and pushes "Ctrl" with start 5. The next '+' is at 5, equal
    // to start and the last character, so "+" is pushed as the key. A lone "+" gives {"+"} the
    // same way. "a++b" fails this test because the second '+' is not last, so it yields an empty
    // part.
    if (plus == start && plus + 1 == text.size()) {
      parts.push_back(text.substr(plus));
      return parts;
    }
    if (plus == std::string_view::npos) {
      // The remainder is pushed even when empty; "Ctrl+" yields {"Ctrl", ""}, which the parser
      // rejects.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

}  // namespace

std::string Accelerator::canonical() const {
  std::string out;
  // The order is fixed whatever the input order was; for example Shift|Control with key "a" prints
  // "Control+Shift+a".
  for (auto [bit, name] : std::array<std::pair<std::uint8_t, const char*>, 4>{
           {{kControl, "Control"}, {kAlt, "Alt"}, {kShift, "Shift"}, {kSuper, "Super"}}}) {
    if (modifiers & bit) {
      out += name;
      out += '+';
    }
  }
  return out + key;
}

Result<Accelerator, std::string> parse_accelerator(std::string_view text) {
  // Whitespace-only text is rejected before splitting, so it gets "it is empty" rather than "empty
  // key name".
  if (trim(text).empty()) return Err(std::string("it is empty"));
  Accelerator out;
  std::optional<std::string_view> key_token;
  for (std::string_view raw : parts_of(text)) {
    const std::string_view token = trim(raw);
    // An empty part comes from a trailing or doubled '+', as in "Ctrl+" or "a++b".
    if (token.empty()) return Err(std::string("empty key name"));
    const std::string name = lower(token);
    if (auto m = modifier_of(name)) {
      // Repeated or synonym modifiers OR into the same bit, so "ctrl+control+a" equals "ctrl+a".
      out.modifiers |= *m;
      continue;
    }
    auto key = named_keys().find(name);
    // Unknown names are reported before duplicates, and the message quotes the trimmed text as
    // typed, not the lower-cased name.
    if (key == named_keys().end()) return Err(fmt::format("unknown key \"{}\"", token));
    if (key_token)
      return Err(fmt::format("more than one key (\"{}\" and \"{}\")", *key_token, token));
    key_token = token;
    out.key = key->second;
  }
  // Text of modifiers only, such as "Ctrl+Shift", has no key and is rejected.
  if (!key_token) return Err(std::string("no key after the modifiers"));
  return out;
}

std::string invalid_shortcut_text(std::string_view text, std::string_view why) {
  // Only formats the message; `why` is expected to be one of parse_accelerator's error texts.
  return fmt::format("invalid shortcut \"{}\": {}", text, why);
}

}  // namespace zephyn::shell
