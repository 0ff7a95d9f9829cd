// A page's menu tree shown by a desktop panel: the `com.canonical.dbusmenu` object that
// StatusNotifierItem hosts read a tray icon's menu from (the layout, the items' properties)
// and report the user's choice to (Event "clicked"). Built on GIO's D-Bus object
// registration; used on one thread, whose thread-default main context answers the calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "shell/dbus_object.h"
#include "shell/menu.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;
typedef struct _GMainContext GMainContext;

namespace zephyn::shell {

class DBusMenu : public std::enable_shared_from_this<DBusMenu> {
 public:
  // The user chose `item` (not a menu, not a separator) through `path`, the menus it was
  // reached through, innermost first; the root menu is last.
  using Chosen = std::function<void(const MenuItemPtr& item, const std::vector<MenuItemPtr>& path)>;

  // Deeper submenus, and items past the count, are not shown: a tree that holds the same
  // submenu many times over must not make the answer grow without end.
  static constexpr int kMaxDepth = 16;
  static constexpr std::size_t kMaxItems = 4096;

  // `app_name` names the predefined items that have no text of their own.
  DBusMenu(std::string app_name, Chosen chosen);
  ~DBusMenu();
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  // Exports the object at `path` on `connection` (kept referenced until withdraw()).
  Result<void, std::string> publish(GDBusConnection* connection, const std::string& path);
  void withdraw();

  // The menu shown (its items are the root's children); a change of the tree after this, on
  // any thread, is announced with LayoutUpdated, once per turn of the loop.
  void set_menu(MenuItemPtr menu);
  const MenuItemPtr& menu() const { return menu_; }
  std::uint32_t revision() const { return revision_; }

 private:
  struct Node {
    std::weak_ptr<MenuItem> item;
    std::int32_t parent = -1;
  };
  // An item's place: its parent's id, the item and which of its copies in that parent.
  using Place = std::tuple<std::int32_t, const MenuItem*, int>;

  void on_call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation);
  static GVariant* property(std::string_view name);

  // The item of `id` (the root menu for 0), none when unknown or gone.
  MenuItemPtr item_of(std::int32_t id) const;
  std::vector<MenuItemPtr> path_of(std::int32_t id) const;
  // `depth` levels below `id` (all when negative); `level`: how deep `id` is.
  GVariant* layout(std::int32_t id, const MenuItemPtr& item, int depth, int level,
                   const std::vector<std::string>& names, std::size_t& budget);
  int level_of(std::int32_t id) const;
  GVariant* properties(const MenuItem& item, const std::vector<std::string>& names) const;
  std::int32_t id_for(const Place& place, const MenuItemPtr& item);
  // "clicked" on `id`; false when there is no such item.
  bool event(std::int32_t id, const std::string& kind);
  void schedule_update();
  void observe(const MenuItemPtr& menu);

  const std::string app_name_;
  const Chosen chosen_;
  DBusObject object_;
  MenuItemPtr menu_;
  std::shared_ptr<MenuHub> hub_;  // the observed hub
  std::uint64_t observer_ = 0;
  GMainContext* context_ = nullptr;          // where the calls and updates are handled
  std::atomic<bool> update_waiting_{false};  // a LayoutUpdated is queued on the context
  std::uint32_t revision_ = 1;
  std::int32_t next_id_ = 1;
  std::map<Place, std::int32_t> ids_;
  std::map<Place, std::int32_t> previous_ids_;  // during a walk of the whole tree
  std::map<std::int32_t, Node> nodes_;
};

}  // namespace zephyn::shell
