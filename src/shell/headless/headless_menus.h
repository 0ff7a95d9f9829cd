// Menus on the headless back end: window menu bars and pop-ups are recorded, and the driver
// sees every menu's tree (`menus`) and chooses items (`activate_menu_item`).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "shell/headless/headless_controls.h"
#include "shell/menu.h"

namespace zephyn::shell {

class HeadlessMenus : public MenuHost, public HeadlessControls {
 public:
  using LineWriter = std::function<void(const nlohmann::json&)>;
  explicit HeadlessMenus(LineWriter write) : write_(std::move(write)) {}

  Result<void, std::string> set_window_menu(const std::string& window, MenuItemPtr menu) override;
  Result<void, std::string> set_app_menu(MenuItemPtr menu) override;
  Result<void, std::string> popup(MenuItemPtr menu, const std::string& window,
                                  std::optional<LogicalPosition> at) override;
  // A tray icon's menu popped up by a press on it.
  void popped_up_from_tray(const MenuItem& menu, const std::string& tray);

  std::optional<ControlReply> control(App& app, std::string_view name,
                                      const nlohmann::json& request) override;

 private:
  nlohmann::json view(App& app) const;

  LineWriter write_;
  mutable std::mutex mu_;
  MenuItemPtr app_menu_;
  std::map<std::string, MenuItemPtr> window_menus_;
};

}  // namespace zephyn::shell
