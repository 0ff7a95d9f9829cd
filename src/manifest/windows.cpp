#include "manifest/windows.h"

namespace zephyn::manifest {
namespace {

// What all five share: hidden at start, fixed size, no system frame.
// Every other flag keeps the WindowConfig default.
WindowConfig make(std::string_view label, std::string_view url, double w, double h) {
  WindowConfig c;
  c.label = label;
  c.url = url;
  c.width = w;
  c.height = h;
  c.visible = false;
  c.resizable = false;
  c.decorations = false;
  return c;
}

WindowConfig login() {
  auto c = make("login", "/login", 320, 448);
  c.title = "登录";
  c.center = true;
  c.transparent = true;
  return c;
}

WindowConfig popup(std::string_view label, std::string_view url, double w, double h) {
  auto c = make(label, url, w, h);
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  return c;
}

WindowConfig capture() {
  auto c = make("capture", "/capture", 800, 600);
  c.transparent = true;
  c.skip_taskbar = true;
  c.fullscreen = true;
  c.hidden_title = true;
  return c;
}

WindowConfig checkupdate() {
  auto c = make("checkupdate", "/checkupdate", 500, 150);
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.hidden_title = true;
  return c;
}

}  // namespace

std::span<const WindowConfig> window_configs() {
  // Built on first use, so no other static's start-up can see it half made.
  static const WindowConfig windows[] = {
      login(),
      popup("tray", "/tray", 130, 44),
      popup("notify", "/notify", 280, 140),
      capture(),
      checkupdate(),
  };
  return windows;
}

const WindowConfig* find_window_config(std::string_view label) {
  for (const auto& w : window_configs())
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace zephyn::manifest
