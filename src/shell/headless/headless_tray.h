// The headless back end's tray icon: its state as the control requests show it, and the
// rectangle a driver gave with its last tray event.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/menu.h"
#include "shell/tray_base.h"

namespace zephyn::shell {

class HeadlessTray : public TrayBase {
 public:
  explicit HeadlessTray(const TrayOptions& o) : TrayBase(o) { note_icon(o.icon.has_value()); }
  Result<std::optional<TrayRect>, std::string> rect() const override {
    std::lock_guard lock(mu_);
    return rect_;
  }
  // The rectangle a driver gave with its last tray event.
  void set_rect(std::optional<TrayRect> rect) {
    std::lock_guard lock(mu_);
    rect_ = std::move(rect);
  }
  nlohmann::json state_json() const {
    const State s = state();
    nlohmann::json out{
        {"id", id()},
        {"tooltip", s.tooltip ? nlohmann::json(*s.tooltip) : nlohmann::json(nullptr)},
        {"hasIcon", s.has_icon},
        {"visible", s.visible}};
    // What only icons made by a page have, when they have it.
    if (s.title) out["title"] = *s.title;
    if (s.menu && !s.menu->closed()) {
      out["menu"] = s.menu->id();
      out["menuOnLeftClick"] = s.menu_on_left_click;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::optional<TrayRect> rect_;
};

}  // namespace zephyn::shell
