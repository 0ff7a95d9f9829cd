#include "manifest/windows.h"

namespace zephyn::manifest {
namespace {

// Only what differs between the five; every other flag keeps the WindowConfig default, which
// is the value all five share.
constexpr WindowConfig make(std::string_view label, std::string_view url, double w, double h) {
  WindowConfig c;
  c.label = label;
  c.url = url;
  c.width = w;
  c.height = h;
  return c;
}

constexpr WindowConfig login() {
  auto c = make("login", "/login", 320, 448);
  c.title = "登录";
  c.center = true;
  c.transparent = true;
  return c;
}

constexpr WindowConfig popup(std::string_view label, std::string_view url, double w, double h) {
  auto c = make(label, url, w, h);
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  return c;
}

constexpr WindowConfig capture() {
  auto c = make("capture", "/capture", 800, 600);
  c.transparent = true;
  c.skip_taskbar = true;
  c.fullscreen = true;
  c.hidden_title = true;
  return c;
}

constexpr WindowConfig checkupdate() {
  auto c = make("checkupdate", "/checkupdate", 500, 150);
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.hidden_title = true;
  return c;
}

const WindowConfig kWindows[] = {
    login(),
    popup("tray", "/tray", 130, 44),
    popup("notify", "/notify", 280, 140),
    capture(),
    checkupdate(),
};

}  // namespace

std::span<const WindowConfig> window_configs() { return kWindows; }

const WindowConfig* find_window_config(std::string_view label) {
  for (const auto& w : kWindows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace zephyn::manifest
