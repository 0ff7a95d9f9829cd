// Menus made by pages, shown by GTK: window menu bars (GtkMenuBar above the page, with the
// items' accelerators) and pop-ups (GtkMenu), built again from the menu tree when it changes.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/gtk_internal.h"
#include "shell/menu.h"

namespace zephyn::shell::gtk {

// What choosing `item` (reached through `path`, innermost menu first) in a menu shown for
// `window` does: a predefined item's action, else the item's activation. Main thread.
void choose_menu_item(App& app, const std::shared_ptr<GtkBackend::Impl>& backend,
                      const MenuItemPtr& item, const std::vector<MenuItemPtr>& path,
                      const std::string& window);

// Pops `menu` up at the pointer, or at `at` inside `window`'s content; the press or release
// that led to it when there is one (main thread). The menu goes once it closes.
void popup_menu(App& app, const std::shared_ptr<GtkBackend::Impl>& backend, const MenuItemPtr& menu,
                const std::string& window, const GdkEvent* trigger,
                std::optional<LogicalPosition> at = std::nullopt);

}  // namespace zephyn::shell::gtk
