/*
 * Records the menu bars the shell sets and reports pop-ups as output lines, since nothing is
 * drawn. A driver's `menus` request gets the recorded bars plus the tree of each menu no other
 * menu holds, built recursively from the menu hub. `activate_menu_item` looks an item up in the
 * hub and either runs its predefined action, with edit commands written as lines, or activates it.
 */
#include "shell/headless/headless_menus.h"

#include <fmt/format.h>

#include "shell/app.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

// Keys that do not apply to the item's kind are left out; a menu's children are written by
// recursion.
json tree(const MenuItem& item) {
  json out{{"id", item.id()},
           {"kind", to_string(item.kind())},
           {"text", item.text()},
           {"enabled", item.enabled()}};
  if (item.kind() == MenuKind::Check) out["checked"] = item.checked();
  if (auto text = item.accelerator_text(); !text.empty()) out["accelerator"] = text;
  if (auto p = item.predefined()) out["item"] = to_string(*p);
  if (item.kind() == MenuKind::Icon) {
    auto icon = item.icon();
    // An icon item without an icon still has the key, as null.
    out["icon"] = icon ? json{{"width", icon->width}, {"height", icon->height}} : json(nullptr);
  }
  if (item.is_menu()) {
    json items = json::array();
    for (const auto& child : item.items()) items.push_back(tree(*child));
    out["items"] = std::move(items);
  }
  return out;
}

json id_or_null(const MenuItemPtr& menu) {
  // An empty pointer and a closed menu both come out as null.
  return menu && !menu->closed() ? json(menu->id()) : json(nullptr);
}

}  // namespace

Result<void, std::string> HeadlessMenus::set_window_menu(const std::string& window,
                                                         MenuItemPtr menu) {
  std::lock_guard lock(mu_);
  // A null menu takes the window's bar away.
  if (menu)
    window_menus_[window] = std::move(menu);
  else
    window_menus_.erase(window);
  return {};
}

Result<void, std::string> HeadlessMenus::set_app_menu(MenuItemPtr menu) {
  std::lock_guard lock(mu_);
  app_menu_ = std::move(menu);
  return {};
}

Result<void, std::string> HeadlessMenus::popup(MenuItemPtr menu, const std::string& window,
                                               std::optional<LogicalPosition> at) {
  // Only reported to the driver as a line; the position is null when none is given.
  write_({{"menu", "popup"},
          {"id", menu->id()},
          {"window", window},
          {"position", at ? json{{"x", at->x}, {"y", at->y}} : json(nullptr)}});
  return {};
}

void HeadlessMenus::popped_up_from_tray(const MenuItem& menu, const std::string& tray) {
  write_({{"menu", "popup"}, {"id", menu.id()}, {"tray", tray}});
}

json HeadlessMenus::view(App& app) const {
  json windows = json::object();
  json out;
  {
    // The lock covers only the recorded menus; the hub's items are read after it is released.
    std::lock_guard lock(mu_);
    for (const auto& [label, menu] : window_menus_) {
      // A closed menu is left out of the window list.
      if (!menu->closed()) windows[label] = menu->id();
    }
    out["app"] = id_or_null(app_menu_);
  }
  out["windows"] = std::move(windows);
  // Menus proper: items and submenus that no menu holds are shown nowhere.
  json roots = json::array();
  for (const auto& item : MenuHub::of(app)->items()) {
    if (item->kind() == MenuKind::Menu && item->holders().empty()) roots.push_back(tree(*item));
  }
  out["menus"] = std::move(roots);
  return out;
}

std::optional<ControlReply> HeadlessMenus::control(App& app, std::string_view name,
                                                   const json& request) {
  if (name == "menus") return ControlReply(view(app));
  if (name != "activate_menu_item") return std::nullopt;
  // at() and get() throw a json exception when `id` is missing or not a string.
  const std::string id = request.at("id").get<std::string>();
  auto item = MenuHub::of(app)->find(id);
  if (!item) return ControlReply(Err(fmt::format("menu item not found: {}", id)));
  // A disabled item is refused, not silently ignored.
  if (!item->enabled()) return ControlReply(Err(fmt::format("menu item {} is disabled", id)));
  if (auto p = item->predefined()) {
    // The window is empty when the request names none; edit commands passed to the callback are
    // written as lines.
    perform_predefined(app, *p, request.value("window", std::string()),
                       [this](std::string_view command, Window* w) {
                         write_({{"menu", "edit"},
                                 {"command", command},
                                 {"window", w ? json(w->label()) : json(nullptr)}});
                       });
  } else {
    // Activated with the menus that hold it.
    item->activate(item->holders());
  }
  return ControlReply(json(nullptr));
}

}  // namespace zephyn::shell
