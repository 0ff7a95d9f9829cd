/*
 * Builds GTK widgets from the application's menu tree: a menu bar above each window's content, and
 * pop-up menus. fill walks a menu recursively, making one GTK item per child and giving each leaf
 * an Activation, so that choosing it calls choose_menu_item with the chain of menus above it.
 * GtkMenus is made once by GtkBackend::menus and holds each window's own menu and the
 * application's menu. Tree changes and new windows are folded into one posted rebuild, which
 * replaces every window's bar on the main thread. popup_menu builds a GtkMenu that is used once,
 * with no accelerator group, and destroys it after it closes.
 */
#include "shell/gtk/gtk_menus.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

namespace zephyn::shell::gtk {
namespace {

// Keys under which each top-level widget keeps its menu box, its current bar and its accelerator
// group, so show_bar can find and replace them on the next rebuild.
constexpr const char* kBoxKey = "zephyn-menu-box";
constexpr const char* kBarKey = "zephyn-menu-bar";
constexpr const char* kAccelKey = "zephyn-menu-accel";

// Modifier bits the tree uses become GDK masks, with kAlt as GDK_MOD1_MASK; for example
// kShift|kControl gives GDK_SHIFT_MASK|GDK_CONTROL_MASK, and any other bit is dropped.
GdkModifierType gdk_modifiers(std::uint8_t m) {
  int out = 0;
  if (m & kShift) out |= GDK_SHIFT_MASK;
  if (m & kControl) out |= GDK_CONTROL_MASK;
  if (m & kAlt) out |= GDK_MOD1_MASK;
  if (m & kSuper) out |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(out);
}

// Predefined names that WebKit can run as editing commands; any other name gives nullptr, and the
// caller then runs nothing in the page.
const char* editing_command(std::string_view name) {
  if (name == "Copy") return WEBKIT_EDITING_COMMAND_COPY;
  if (name == "Cut") return WEBKIT_EDITING_COMMAND_CUT;
  if (name == "Paste") return WEBKIT_EDITING_COMMAND_PASTE;
  if (name == "SelectAll") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  if (name == "Undo") return WEBKIT_EDITING_COMMAND_UNDO;
  if (name == "Redo") return WEBKIT_EDITING_COMMAND_REDO;
  return nullptr;
}

// What choosing one GTK item does; owned by the item's "activate" handler.
struct Activation {
  App* app;
  std::weak_ptr<GtkBackend::Impl> backend;
  // Held weakly so a GTK item that outlives its tree node neither keeps the node alive nor acts
  // for it; on_activate returns early once it is gone.
  std::weak_ptr<MenuItem> item;
  std::vector<std::weak_ptr<MenuItem>> path;  // the menus it was reached through, innermost first
  std::string window;

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* a = static_cast<Activation*>(data);
    auto item = a->item.lock();
    if (!item) return;
    std::vector<MenuItemPtr> path;
    // Menus already freed are skipped, so the path passed on can be shorter than the one recorded.
    for (const auto& w : a->path) {
      if (auto m = w.lock()) path.push_back(std::move(m));
    }
    choose_menu_item(*a->app, a->backend.lock(), item, path, a->window);
  }
};

// The GTK items of `menu`'s items, appended to `shell`.
void fill(App& app, const std::shared_ptr<GtkBackend::Impl>& backend, GtkMenuShell* shell,
          const MenuItemPtr& menu, std::vector<std::weak_ptr<MenuItem>> path,
          const std::string& window, GtkAccelGroup* accel) {
  // Prepending keeps the path innermost first: for Bar > File > Open, Open's path is File then
  // Bar. The path is a by-value copy, so sibling submenus never see each other's entries.
  path.insert(path.begin(), menu);
  for (const auto& child : menu->items()) {
    GtkWidget* w = nullptr;
    const auto predefined = child->predefined();
    if (predefined == PredefinedItem::Separator) {
      w = gtk_separator_menu_item_new();
    } else if (child->is_menu()) {
      w = gtk_menu_item_new_with_mnemonic(mnemonic_label(child->text()).c_str());
      GtkWidget* sub = gtk_menu_new();
      fill(app, backend, GTK_MENU_SHELL(sub), child, path, window, accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
    } else if (child->kind() == MenuKind::Check) {
      w = gtk_check_menu_item_new_with_mnemonic(mnemonic_label(child->text()).c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), child->checked());
    } else {
      w = gtk_menu_item_new_with_mnemonic(mnemonic_label(child->text()).c_str());
    }
    gtk_widget_set_sensitive(w, child->enabled());
    // Separators and submenus get no shortcut even when the tree gives them one.
    if (auto a = child->accelerator();
        a && !child->is_menu() && predefined != PredefinedItem::Separator) {
      const guint key = gdk_keyval_from_name(a->key.c_str());
      // A key name GDK does not know yields VoidSymbol or 0, and the shortcut is skipped without
      // an error.
      if (key != GDK_KEY_VoidSymbol && key != 0) {
        // With a group (menu bars) the shortcut really activates the item through the window;
        // without one (pop-ups) it is only drawn in the item's label.
        if (accel) {
          gtk_widget_add_accelerator(w, "activate", accel, key, gdk_modifiers(a->modifiers),
                                     GTK_ACCEL_VISIBLE);
        } else if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w)); GTK_IS_ACCEL_LABEL(label)) {
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, gdk_modifiers(a->modifiers));
        }
      }
    }
    // Only leaf items get a handler. The destroy notify deletes the Activation when the handler
    // goes, which happens when the widget is destroyed with its bar or pop-up.
    if (predefined != PredefinedItem::Separator && !child->is_menu()) {
      // A check item's state is the tree's: GTK's own toggle is undone by the rebuild after.
      g_signal_connect_data(
          w, "activate", G_CALLBACK(Activation::on_activate),
          new Activation{&app, backend, child, path, window},
          [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(shell, w);
    gtk_widget_show(w);
  }
}

// Menu bars on windows and the application's, kept in step with the tree.
class GtkMenus : public MenuHost, public std::enable_shared_from_this<GtkMenus> {
 public:
  GtkMenus(App& app, std::shared_ptr<GtkBackend::Impl> backend)
      : app_(app), backend_(std::move(backend)) {}

  // Must run after the object is owned by a shared_ptr, because weak_from_this is empty before
  // then; GtkBackend::menus does this. Both listeners hold only a weak pointer and do nothing once
  // the host is gone.
  void start() {
    auto weak = weak_from_this();
    MenuHub::of(app_)->observe([weak](const MenuItem&) {
      if (auto self = weak.lock()) self->schedule();
    });
    // Windows made later show the application's menu too.
    app_.add_app_listener("window-created",
                          Channel(0, [weak](std::uint64_t, const nlohmann::json&) {
                            if (auto self = weak.lock()) self->schedule();
                            return true;
                          }));
  }

  Result<void, std::string> set_window_menu(const std::string& window, MenuItemPtr menu) override {
    return backend_->on_main([&]() -> Result<void, std::string> {
      if (!backend_->find_window(window)) return Err(fmt::format("window not found: {}", window));
      // A null menu is stored as an entry, not erased, so rebuild finds it and shows no bar
      // instead of falling back to app_menu_.
      if (menu)
        window_menus_[window] = std::move(menu);
      else
        window_menus_[window] = nullptr;  // none, not even the application's
      rebuild();
      return {};
    });
  }

  Result<void, std::string> set_app_menu(MenuItemPtr menu) override {
    return backend_->on_main([&]() -> Result<void, std::string> {
      // A null application menu removes the bar from every window that has no entry of its own.
      app_menu_ = std::move(menu);
      rebuild();
      return {};
    });
  }

  Result<void, std::string> popup(MenuItemPtr menu, const std::string& window,
                                  std::optional<LogicalPosition> at) override {
    return backend_->on_main([&]() -> Result<void, std::string> {
      if (!backend_->find_window(window)) return Err(fmt::format("window not found: {}", window));
      popup_menu(app_, backend_, menu, window, nullptr, at);
      return {};
    });
  }

 private:
  // Once per turn of the loop, however many changes came.
  void schedule() {
    // exchange returns the old value, so only the first change since the last rebuild posts work
    // and later ones return at once.
    if (scheduled_.exchange(true)) return;
    post_to_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // Cleared before rebuilding, so a change that arrives during the rebuild schedules another
        // one.
        self->scheduled_ = false;
        self->rebuild();
      }
    });
  }

  // Main thread.
  void rebuild() {
    for (const auto& weak : backend_->windows) {
      auto window = weak.lock();
      if (!window) continue;
      const std::string& label = window->label();
      auto own = window_menus_.find(label);
      // A window's own entry wins even when it holds null; only windows without an entry use the
      // application's menu.
      MenuItemPtr menu = own != window_menus_.end() ? own->second : app_menu_;
      // A closed menu counts as none, which takes the bar away.
      if (menu && menu->closed()) menu = nullptr;
      show_bar(*window, label, menu);
    }
  }

  void show_bar(GtkAppWindow& window, const std::string& label, const MenuItemPtr& menu) {
    GtkWidget* top = window.widget();
    auto* box = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(top), kBoxKey));
    // A window that never had a bar and still gets none keeps its widget tree untouched.
    if (!menu && !box) return;
    if (!box) {
      // The page's overlay moves into a box, below the bar.
      GtkWidget* content = gtk_bin_get_child(GTK_BIN(top));
      box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      // The extra reference keeps the content alive while no container holds it; it is dropped
      // once the box owns the content.
      g_object_ref(content);
      gtk_container_remove(GTK_CONTAINER(top), content);
      // Packed at the end, while the bar is packed at the start, so the bar sits above the
      // content.
      gtk_box_pack_end(GTK_BOX(box), content, TRUE, TRUE, 0);
      g_object_unref(content);
      gtk_container_add(GTK_CONTAINER(top), box);
      gtk_widget_show(box);
      g_object_set_data(G_OBJECT(top), kBoxKey, box);
    }
    // The old bar is destroyed on every rebuild, which also frees its items' Activations.
    if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(top), kBarKey))) {
      gtk_widget_destroy(old);
      g_object_set_data(G_OBJECT(top), kBarKey, nullptr);
    }
    auto* accel = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(top), kAccelKey));
    if (accel) {
      gtk_window_remove_accel_group(GTK_WINDOW(top), accel);
      // Clearing the data runs the g_object_unref notify that the earlier set_data_full set, which
      // frees the old group.
      g_object_set_data(G_OBJECT(top), kAccelKey, nullptr);
    }
    if (!menu) return;
    accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(top), accel);
    // The window's data holds the group's only reference from here on.
    g_object_set_data_full(G_OBJECT(top), kAccelKey, accel, g_object_unref);
    GtkWidget* bar = gtk_menu_bar_new();
    // An empty path: fill makes the top menu the first and outermost entry.
    fill(app_, backend_, GTK_MENU_SHELL(bar), menu, {}, label, accel);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show(bar);
    g_object_set_data(G_OBJECT(top), kBarKey, bar);
  }

  App& app_;
  std::shared_ptr<GtkBackend::Impl> backend_;
  std::map<std::string, MenuItemPtr> window_menus_;  // main thread
  MenuItemPtr app_menu_;
  std::atomic<bool> scheduled_{false};
};

}  // namespace

void choose_menu_item(App& app, const std::shared_ptr<GtkBackend::Impl>& backend,
                      const MenuItemPtr& item, const std::vector<MenuItemPtr>& path,
                      const std::string& window) {
  if (auto p = item->predefined()) {
    perform_predefined(app, *p, window, [backend](std::string_view command, Window* w) {
      // A null backend or window gives no target, and the editing command is then dropped.
      auto target = backend && w ? backend->find_window(w->label()) : nullptr;
      const char* edit = editing_command(command);
      if (target && target->view() && edit)
        webkit_web_view_execute_editing_command(target->view(), edit);
    });
    return;
  }
  // Predefined items never reach activate; their action runs instead.
  item->activate(path);
}

void popup_menu(App& app, const std::shared_ptr<GtkBackend::Impl>& backend, const MenuItemPtr& menu,
                const std::string& window, const GdkEvent* trigger,
                std::optional<LogicalPosition> at) {
  GtkWidget* popup = gtk_menu_new();
  // With no accelerator group, shortcuts are only shown in the labels and do not work through the
  // window.
  fill(app, backend, GTK_MENU_SHELL(popup), menu, {}, window, nullptr);
  // Gone once closed (after the chosen item's activation has run).
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destroying the menu also deletes the Activations of its items.
                     g_idle_add(
                         +[](gpointer w) {
                           gtk_widget_destroy(GTK_WIDGET(w));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  // The position is used only when `at` is set and the named window exists; otherwise the menu
  // opens at the pointer.
  auto target = at && !window.empty() ? backend->find_window(window) : nullptr;
  if (target) {
    GdkWindow* gdk = gtk_widget_get_window(target->widget());
    // Coordinates are truncated to a 1×1 rectangle; for example (10.7, 20.2) becomes (10, 20).
    GdkRectangle rect{static_cast<int>(at->x), static_cast<int>(at->y), 1, 1};
    // A window with no GdkWindow yet falls through to showing the menu at the pointer.
    if (gdk) {
      gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                             GDK_GRAVITY_NORTH_WEST, trigger);
      return;
    }
  }
  gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger);
}

std::shared_ptr<MenuHost> GtkBackend::menus() {
  // Made once and cached. Without an app, menus_ stays empty and each call returns null and tries
  // again.
  if (!menus_ && impl_->app) {
    auto host = std::make_shared<GtkMenus>(*impl_->app, impl_);
    host->start();
    menus_ = host;
  }
  return menus_;
}

}  // namespace zephyn::shell::gtk
