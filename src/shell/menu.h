// Menus made by the pages: a tree of items (menus, submenus, plain, check, icon and predefined
// items) that back ends show as window menu bars, tray icon menus and pop-ups. The tree is
// the one truth; what shows it follows each change through the hub's observers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/accelerator.h"
#include "shell/geometry.h"
#include "shell/ipc.h"
#include "shell/resources.h"
#include "shell/window.h"

namespace zephyn::shell {

class App;

enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };
std::optional<MenuKind> menu_kind_from_name(std::string_view name);
std::string_view to_string(MenuKind kind);

// Items whose action the desktop performs itself.
enum class PredefinedItem {
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  Fullscreen,
  Hide,
  HideOthers,
  ShowAll,
  CloseWindow,
  Quit,
  About,
  Services,
  BringAllToFront,
};
std::optional<PredefinedItem> predefined_from_name(std::string_view name);
std::string_view to_string(PredefinedItem item);

class MenuHub;
class MenuItem;

// The items of a menu: a vector whose front is dropped at no cost (a page's table closes a
// menu's items oldest first, each leaving from the front), and which allocates nothing while
// empty, as most items of a tree are.
class MenuItemList {
 public:
  using Ptr = std::shared_ptr<MenuItem>;
  using iterator = std::vector<Ptr>::iterator;
  using const_iterator = std::vector<Ptr>::const_iterator;

  iterator begin() { return items_.begin() + offset(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + offset(); }
  const_iterator end() const { return items_.end(); }
  auto rbegin() const { return std::make_reverse_iterator(end()); }
  auto rend() const { return std::make_reverse_iterator(begin()); }
  std::size_t size() const { return items_.size() - head_; }
  bool empty() const { return size() == 0; }
  const Ptr& operator[](std::size_t i) const { return items_[head_ + i]; }

  // Before `position` (at most size()).
  void insert(std::size_t position, const std::vector<Ptr>& items) {
    items_.insert(items_.begin() + offset() + static_cast<std::ptrdiff_t>(position), items.begin(),
                  items.end());
  }
  void erase(const_iterator at);
  void clear() {
    items_.clear();
    head_ = 0;
  }

 private:
  std::ptrdiff_t offset() const { return static_cast<std::ptrdiff_t>(head_); }

  std::vector<Ptr> items_;
  std::size_t head_ = 0;  // items_[0, head_) have left (emptied)
};

// The menus holding an item, one entry per holding, in the order they took it. The first is
// kept in place: most items are held once, and a menu of many items then allocates nothing
// per item for it.
class MenuHolders {
 public:
  using Ref = std::weak_ptr<MenuItem>;

  void add(Ref holder) {
    if (count_++ == 0)
      first_ = std::move(holder);
    else
      more_.push_back(std::move(holder));
  }
  // Calls `f` on each entry in order until it returns true.
  template <class F>
  void find_if(F f) const {
    if (count_ == 0 || f(first_)) return;
    for (const auto& h : more_)
      if (f(h)) return;
  }
  // Forgets the first holding by `holder`.
  void drop(const MenuItem* holder);
  void clear() {
    first_.reset();
    more_.clear();
    count_ = 0;
  }

 private:
  Ref first_;
  std::vector<Ref> more_;
  std::size_t count_ = 0;
};

// One item of the tree. Every change takes the hub's lock and is then reported to the hub's
// observers (without the lock), on the calling thread: the main thread.
class MenuItem : public std::enable_shared_from_this<MenuItem> {
 public:
  struct Options {
    std::string id;  // empty: one is made
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<Accelerator> accelerator;
    std::string accelerator_text;  // as the page wrote it
    std::optional<Image> icon;
    std::optional<PredefinedItem> predefined;
    std::optional<Channel> handler;
  };

  MenuItem(std::shared_ptr<MenuHub> hub, MenuKind kind, Options options);

  MenuKind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  bool is_menu() const { return kind_ == MenuKind::Menu || kind_ == MenuKind::Submenu; }
  MenuHub& hub() const { return *hub_; }

  std::string text() const;
  bool enabled() const;
  bool checked() const;
  std::optional<Accelerator> accelerator() const;
  std::string accelerator_text() const;
  std::optional<Image> icon() const;
  std::optional<PredefinedItem> predefined() const { return predefined_; }
  std::vector<std::shared_ptr<MenuItem>> items() const;
  // Closed by its page: shown nowhere any more.
  bool closed() const;

  void set_text(std::string text);
  void set_enabled(bool enabled);
  void set_checked(bool checked);
  void set_accelerator(std::optional<Accelerator> accelerator, std::string text);
  void set_icon(std::optional<Image> icon);

  // Menus and submenus only: inserts before `position` (the end when past it). A Menu never
  // goes inside another item (a Submenu does), and no menu inside itself.
  Result<void, std::string> insert(std::size_t position,
                                   const std::vector<std::shared_ptr<MenuItem>>& items);
  Result<void, std::string> append(const std::vector<std::shared_ptr<MenuItem>>& items);
  // False when the item is not in this menu.
  bool remove(const std::shared_ptr<MenuItem>& item);
  // The item that was at `position`, none past the end.
  std::shared_ptr<MenuItem> remove_at(std::size_t position);
  // The first item below this one, depth first, with that id.
  std::shared_ptr<MenuItem> find(std::string_view id) const;

  // The user chose this item; `path` holds the menus it was chosen through, innermost first.
  // A check item flips first; then {"id"} goes to the item's handler, else to the nearest
  // menu's on the path that has one.
  void activate(const std::vector<std::shared_ptr<MenuItem>>& path);
  // A path from this item up through the menus holding it (the first holder at each step).
  std::vector<std::shared_ptr<MenuItem>> holders() const;

  // The resource's close: the item leaves every menu that holds it and sends nothing more.
  void close();

  // The id of the item in its page's resource table (0 until it is added there).
  ResourceId rid() const { return rid_.load(); }
  void set_rid(ResourceId rid) { rid_ = rid; }

 private:
  friend class MenuHub;
  // Whether `other` is one of `from` or below one of them; with the hub's lock held.
  static bool reaches_locked(std::vector<const MenuItem*> from, const MenuItem* other);
  template <class T>
  T locked(const T& field) const;
  template <class F>
  void update(F change);

  std::shared_ptr<MenuHub> hub_;
  const MenuKind kind_;
  const std::string id_;
  const std::optional<PredefinedItem> predefined_;
  // Guarded by the hub's lock.
  std::string text_;
  bool enabled_;
  bool checked_;
  // What few items have, kept apart: a menu of many plain items is then half the memory.
  struct Extra {
    std::optional<Accelerator> accelerator;
    std::string accelerator_text;
    std::optional<Image> icon;
    std::optional<Channel> handler;
  };
  std::unique_ptr<Extra> extra_;  // null: none of it
  Extra& extra();
  MenuItemList items_;
  // One entry per holding: a menu holding this item twice is here twice.
  MenuHolders holders_;
  bool closed_ = false;
  std::atomic<ResourceId> rid_{0};
};

using MenuItemPtr = std::shared_ptr<MenuItem>;

// What every item of one application shares: the lock, the made ids, the observers and the
// list of items alive (for the headless driver's view).
class MenuHub : public std::enable_shared_from_this<MenuHub> {
 public:
  // Called after `item` changed (its state or its list of items), without the lock.
  using Observer = std::function<void(const MenuItem& item)>;

  static std::shared_ptr<MenuHub> of(App& app);

  std::mutex& mutex() { return mu_; }
  std::string next_id();
  void track(const MenuItemPtr& item);
  // The same for many items made together, in their order, under one taking of the lock.
  void track_all(const std::vector<MenuItemPtr>& items);
  // Every item alive, in the order they were made.
  std::vector<MenuItemPtr> items();
  // The first item alive with that id.
  MenuItemPtr find(std::string_view id);

  std::uint64_t observe(Observer observer);
  void unobserve(std::uint64_t id);
  void changed(const MenuItem& item);

 private:
  void track_locked(const MenuItemPtr& item);

  std::mutex mu_;
  std::atomic<std::uint64_t> next_id_{1};
  std::vector<std::weak_ptr<MenuItem>> items_;
  std::size_t swept_size_ = 32;  // the list's length after the last sweep of items gone
  std::mutex observers_mu_;
  std::uint64_t next_observer_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> observers_;
};

// The back end's part: menu bars on windows, pop-ups at the pointer or a point.
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Main thread. A null menu takes the window's menu bar away.
  virtual Result<void, std::string> set_window_menu(const std::string& window,
                                                    MenuItemPtr menu) = 0;
  // The menu every window shows that has none of its own, those made later too.
  virtual Result<void, std::string> set_app_menu(MenuItemPtr menu) = 0;
  // At `at` (logical, inside the window), else at the pointer.
  virtual Result<void, std::string> popup(MenuItemPtr menu, const std::string& window,
                                          std::optional<LogicalPosition> at) = 0;
};

// The default items of an application menu bar: File, Edit, View and Window with predefined
// items, as a new Menu.
MenuItemPtr make_default_menu(const std::shared_ptr<MenuHub>& hub, std::string_view app_name);

// What a predefined item does when chosen: the window items act on `window` (the focused
// window when empty), Quit ends the program, the editing ones ("Copy", "Paste", ...) go to
// `edit` with the window; About and the other systems' items do nothing here.
void perform_predefined(App& app, PredefinedItem item, std::string window,
                        const std::function<void(std::string_view command, Window* window)>& edit);

// The text a predefined item shows when the page gives none, and its usual accelerator.
std::string predefined_text(PredefinedItem item, std::string_view app_name);
std::optional<Accelerator> predefined_accelerator(PredefinedItem item);

// A page's label ("&File" for an underlined F, "&&" for "&") in the form GTK and dbusmenu
// labels share ("_File", and "__" for a "_").
std::string mnemonic_label(std::string_view text);

}  // namespace zephyn::shell
