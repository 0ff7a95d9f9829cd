// A tray icon as a StatusNotifierItem: the `org.kde.StatusNotifierItem` object on the session
// bus, registered with the `org.kde.StatusNotifierWatcher`, which the panels of today's Linux
// desktops (KDE Plasma, GNOME with AppIndicator support, Xfce, MATE, Cinnamon, LXQt, most bars)
// show. Its menu, when it has one, is a `com.canonical.dbusmenu` object beside it.
//
// The item tells its owner whether a panel shows it: when no watcher is on the bus (or no
// panel has registered with it, or the bus does not answer in time) the owner shows the icon
// another way, and when a watcher comes (back), the item registers again. Everything runs on
// the thread whose thread-default main context was current when the item was made; that
// context answers the bus.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/dbus_object.h"
#include "shell/dbusmenu.h"
#include "shell/geometry.h"
#include "shell/tray.h"

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;
typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace zephyn::shell {

inline constexpr std::string_view kItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kItemMenuPath = "/MenuBar";

// The item's icon pixels as StatusNotifierItem carries them: ARGB32 in network byte order.
std::vector<std::uint8_t> argb32_network_order(const Image& image);

struct StatusNotifierOptions {
  std::string id;           // the item's Id: the program's and the tray's, stable between runs
  std::string app_name;     // the Title when the tray has none, and predefined menu texts
  std::string bus_address;  // empty: the session bus
};

struct StatusNotifierCallbacks {
  // Activate (left), SecondaryActivate (middle) or ContextMenu (right) at a screen point.
  std::function<void(MouseButton button, ScreenPoint at)> clicked;
  // Whether a panel shows the item; the first call decides the path, later ones switch it.
  std::function<void(bool shown)> shown;
  // An item of the menu was chosen in the panel's menu.
  DBusMenu::Chosen menu_chosen;
};

class StatusNotifierItem : public std::enable_shared_from_this<StatusNotifierItem> {
 public:
  StatusNotifierItem(StatusNotifierOptions options, StatusNotifierCallbacks callbacks);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Connects (with a time limit) and registers; without a panel within that limit `shown`
  // gets false. Calling it while started does nothing.
  void start();
  // Leaves the bus: panels drop the item. `shown` is not called.
  void stop();
  bool started() const { return started_; }
  bool shown() const { return shown_.value_or(false); }

  void set_icon(const std::optional<Image>& icon);
  void set_tooltip(const std::optional<std::string>& tooltip);
  void set_title(const std::optional<std::string>& title);
  // A Menu kind of MenuItem or none; with `on_left_click` a left click opens it too.
  void set_menu(MenuItemPtr menu, bool on_left_click);

  // The bus name the item is registered under (empty before it owns one).
  const std::string& bus_name() const { return bus_name_; }

 private:
  void on_call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation);
  GVariant* property(std::string_view name) const;

  void connected(GDBusConnection* connection);
  void try_register();
  void check_host();
  void decide(bool shown);
  void emit(const char* signal, GVariant* args = nullptr);
  void arm_decision_timer();
  void stop_decision_timer();
  std::string title() const;

  const StatusNotifierOptions options_;
  const StatusNotifierCallbacks callbacks_;
  GVariant* pixmap_ = nullptr;  // a(iiay), kept for the panel's reads
  std::optional<std::string> tooltip_;
  std::optional<std::string> title_;
  MenuItemPtr menu_;
  bool menu_on_left_click_ = false;

  bool started_ = false;
  std::optional<bool> shown_;       // none until decided
  GCancellable* cancel_ = nullptr;  // of the current start
  GDBusConnection* connection_ = nullptr;
  DBusObject object_;  // the item, on connection_
  unsigned name_owner_ = 0;
  unsigned watcher_watch_ = 0;
  unsigned host_signal_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  std::string watcher_owner_;
  std::string bus_name_;
  GSource* decision_timer_ = nullptr;
  std::shared_ptr<DBusMenu> dbus_menu_;
};

}  // namespace zephyn::shell
