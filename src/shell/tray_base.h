// What every back end's tray icon shares: the state the page set (tooltip, title, menu,
// visibility, whether it has an icon) under one lock, its getters, and which menu a press
// pops up. A back end shows the changes through a few hooks, called after the state is noted.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "shell/tray.h"

namespace zephyn::shell {

class TrayBase : public Tray {
 public:
  const std::string& id() const override { return id_; }
  std::optional<std::string> tooltip() const override;
  Result<void, std::string> set_tooltip(std::optional<std::string> tooltip) override;
  // The icon counts as set only once the back end has shown it.
  Result<void, std::string> set_icon(std::optional<Image> icon) override;
  Result<void, std::string> set_visible(bool visible) override;
  Result<void, std::string> set_title(std::optional<std::string> title) override;
  Result<void, std::string> set_menu(std::shared_ptr<MenuItem> menu) override;
  void set_show_menu_on_left_click(bool on) override;
  bool has_icon() const override;

  // The menu a press of `button` pops up: the right button's, the left's when asked for; none
  // once the menu is closed.
  std::shared_ptr<MenuItem> menu_for(MouseButton button) const;

  struct State {
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    std::shared_ptr<MenuItem> menu;
    bool menu_on_left_click = false;
    bool has_icon = false;
    bool visible = true;
  };
  State state() const;

 protected:
  // Takes the options' texts, menu and flag; the icon is the back end's to show and note.
  explicit TrayBase(const TrayOptions& options);

  // Shows a change on the platform; the state already holds it.
  virtual Result<void, std::string> show_tooltip(const std::optional<std::string>&) { return {}; }
  virtual Result<void, std::string> show_icon(const std::optional<Image>&) { return {}; }
  virtual Result<void, std::string> show_visible(bool) { return {}; }
  virtual Result<void, std::string> show_title(const std::optional<std::string>&) { return {}; }

  void note_icon(bool has_icon);

 private:
  const std::string id_;
  mutable std::mutex mu_;
  State state_;
};

}  // namespace zephyn::shell
