/*
 * Builds and edits trees of menu items that several threads may read and change. Every MenuItem of
 * one App shares a MenuHub, and the hub's mutex guards all item fields. Each edit changes fields
 * under that lock, then calls MenuHub::changed with the lock released, which runs a copy of the
 * observer list. A menu owns its children through shared pointers, while each child records its
 * menus in MenuHolders as weak references, so a submenu may sit in several menus and holders() can
 * walk upward without keeping parents alive. The hub keeps weak references to tracked items, so
 * find and items reach any live, unclosed item. Predefined items get their label, accelerator and
 * action from the tables and switches here.
 */
#include "shell/menu.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "shell/app.h"

namespace zephyn::shell {
namespace {

// Names map both ways by a linear scan. Matching is exact, so "check" finds nothing while "Check"
// gives MenuKind::Check.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKinds{{
    {MenuKind::Menu, "Menu"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
    {MenuKind::Predefined, "Predefined"},
}};

// The default branch of predefined_text shows these names as labels, so "Copy" is both the name
// and the label.
constexpr std::array<std::pair<PredefinedItem, std::string_view>, 18> kPredefined{{
    {PredefinedItem::Separator, "Separator"},
    {PredefinedItem::Copy, "Copy"},
    {PredefinedItem::Cut, "Cut"},
    {PredefinedItem::Paste, "Paste"},
    {PredefinedItem::SelectAll, "SelectAll"},
    {PredefinedItem::Undo, "Undo"},
    {PredefinedItem::Redo, "Redo"},
    {PredefinedItem::Minimize, "Minimize"},
    {PredefinedItem::Maximize, "Maximize"},
    {PredefinedItem::Fullscreen, "Fullscreen"},
    {PredefinedItem::Hide, "Hide"},
    {PredefinedItem::HideOthers, "HideOthers"},
    {PredefinedItem::ShowAll, "ShowAll"},
    {PredefinedItem::CloseWindow, "CloseWindow"},
    {PredefinedItem::Quit, "Quit"},
    {PredefinedItem::About, "About"},
    {PredefinedItem::Services, "Services"},
    {PredefinedItem::BringAllToFront, "BringAllToFront"},
}};

// A value missing from the table gives an empty view.
template <class Table, class T>
std::string_view name_in(const Table& table, T value) {
  for (const auto& [v, name] : table)
    if (v == value) return name;
  return {};
}

// The first entry with the name wins, and an unknown name gives nullopt.
template <class T, class Table>
std::optional<T> value_in(const Table& table, std::string_view name) {
  for (const auto& [v, n] : table)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace

std::optional<MenuKind> menu_kind_from_name(std::string_view name) {
  return value_in<MenuKind>(kKinds, name);
}
std::string_view to_string(MenuKind kind) { return name_in(kKinds, kind); }

std::optional<PredefinedItem> predefined_from_name(std::string_view name) {
  return value_in<PredefinedItem>(kPredefined, name);
}
std::string_view to_string(PredefinedItem item) { return name_in(kPredefined, item); }

// Multi-word names get spaces, and About, Hide and Quit take the app name: Quit with "Notes" gives
// "Quit Notes". Others fall to the table name, and Separator gives an empty label.
std::string predefined_text(PredefinedItem item, std::string_view app_name) {
  switch (item) {
    case PredefinedItem::Separator:
      return "";
    case PredefinedItem::SelectAll:
      return "Select All";
    case PredefinedItem::HideOthers:
      return "Hide Others";
    case PredefinedItem::ShowAll:
      return "Show All";
    case PredefinedItem::CloseWindow:
      return "Close Window";
    case PredefinedItem::BringAllToFront:
      return "Bring All to Front";
    case PredefinedItem::About:
      return fmt::format("About {}", app_name);
    case PredefinedItem::Hide:
      return fmt::format("Hide {}", app_name);
    case PredefinedItem::Quit:
      return fmt::format("Quit {}", app_name);
    default:
      return std::string(to_string(item));
  }
}

// Modifiers are ORed onto kControl, so Redo is kControl|kShift with "z". Fullscreen has no
// modifier, and items not listed have no accelerator.
std::optional<Accelerator> predefined_accelerator(PredefinedItem item) {
  auto ctrl = [](const char* key, std::uint8_t more = 0) {
    return Accelerator{static_cast<std::uint8_t>(kControl | more), key};
  };
  switch (item) {
    case PredefinedItem::Copy:
      return ctrl("c");
    case PredefinedItem::Cut:
      return ctrl("x");
    case PredefinedItem::Paste:
      return ctrl("v");
    case PredefinedItem::SelectAll:
      return ctrl("a");
    case PredefinedItem::Undo:
      return ctrl("z");
    case PredefinedItem::Redo:
      return ctrl("z", kShift);
    case PredefinedItem::CloseWindow:
      return ctrl("w");
    case PredefinedItem::Quit:
      return ctrl("q");
    case PredefinedItem::Fullscreen:
      return Accelerator{0, "F11"};
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------- MenuItemList

void MenuItemList::erase(const_iterator at) {
  // Erasing anywhere but the front shifts later items down. The front is only emptied and head_
  // moved past it.
  if (at != begin()) {
    items_.erase(at);
    return;
  }
  // reset drops the reference now, so the removed item can be freed though its slot stays.
  items_[head_++].reset();
  // Once the emptied front is as long as what is left, what is left moves down: each item
  // moves at most as often as one has left before it, a constant cost per item.
  if (head_ * 2 >= items_.size()) {
    items_.erase(items_.begin(), begin());
    head_ = 0;
  }
}

// ---------------------------------------------------------------- MenuItem

MenuItem::MenuItem(std::shared_ptr<MenuHub> hub, MenuKind kind, Options o)
    : hub_(std::move(hub)),
      kind_(kind),
      id_(o.id.empty() ? hub_->next_id() : std::move(o.id)),
      predefined_(kind == MenuKind::Predefined ? o.predefined : std::nullopt),
      text_(std::move(o.text)),
      enabled_(o.enabled),
      checked_(kind == MenuKind::Check && o.checked) {
  // With no accelerator given, a predefined item takes its default, and the text becomes that
  // accelerator's canonical form, replacing any accelerator_text passed alone.
  if (!o.accelerator && predefined_) {
    o.accelerator = predefined_accelerator(*predefined_);
    if (o.accelerator) o.accelerator_text = o.accelerator->canonical();
  }
  // Only Icon items keep an icon, so a stray one does not force an Extra.
  if (kind != MenuKind::Icon) o.icon.reset();
  // Extra is allocated only when one of its rarely set fields has a value; an item with none
  // carries just a null pointer.
  if (o.accelerator || !o.accelerator_text.empty() || o.icon || o.handler) {
    extra_ = std::make_unique<Extra>(Extra{std::move(o.accelerator), std::move(o.accelerator_text),
                                           std::move(o.icon), std::move(o.handler)});
  }
}

// Creates Extra on first write. Callers hold the hub mutex, as update does.
MenuItem::Extra& MenuItem::extra() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

// The copy is taken under the hub mutex, so a reader never sees a value half written by another
// thread.
template <class T>
T MenuItem::locked(const T& field) const {
  std::lock_guard lock(hub_->mutex());
  return field;
}

std::string MenuItem::text() const { return locked(text_); }
bool MenuItem::enabled() const { return locked(enabled_); }
bool MenuItem::checked() const { return locked(checked_); }
bool MenuItem::closed() const { return locked(closed_); }
std::optional<Accelerator> MenuItem::accelerator() const {
  std::lock_guard lock(hub_->mutex());
  return extra_ ? extra_->accelerator : std::nullopt;
}
std::string MenuItem::accelerator_text() const {
  std::lock_guard lock(hub_->mutex());
  return extra_ ? extra_->accelerator_text : std::string();
}
std::optional<Image> MenuItem::icon() const {
  std::lock_guard lock(hub_->mutex());
  return extra_ ? extra_->icon : std::nullopt;
}
// A copy of the child pointers, so the caller can walk them without the lock.
std::vector<MenuItemPtr> MenuItem::items() const {
  std::lock_guard lock(hub_->mutex());
  return {items_.begin(), items_.end()};
}

// Observers run after the lock is released, so they can read the item through its getters, which
// take that lock.
template <class F>
void MenuItem::update(F change) {
  {
    std::lock_guard lock(hub_->mutex());
    change();
  }
  hub_->changed(*this);
}

void MenuItem::set_text(std::string text) {
  update([&] { text_ = std::move(text); });
}
void MenuItem::set_enabled(bool enabled) {
  update([&] { enabled_ = enabled; });
}
void MenuItem::set_checked(bool checked) {
  // Items that are not Check stay unchecked, though observers are still told.
  update([&] { checked_ = kind_ == MenuKind::Check && checked; });
}
// The text is stored as given; it is not derived from the accelerator here.
void MenuItem::set_accelerator(std::optional<Accelerator> accelerator, std::string text) {
  update([&] {
    extra().accelerator = std::move(accelerator);
    extra().accelerator_text = std::move(text);
  });
}
// A non-Icon item ignores the icon, but observers are still told.
void MenuItem::set_icon(std::optional<Image> icon) {
  update([&] {
    if (kind_ == MenuKind::Icon) extra().icon = std::move(icon);
  });
}

// Depth-first walk from the items in from, which is taken by value and used as the stack. The
// caller holds the hub mutex. True when other is met anywhere, including among from itself.
bool MenuItem::reaches_locked(std::vector<const MenuItem*> from, const MenuItem* other) {
  // A submenu may sit in many places of a tree: each distinct item is looked into once, or
  // a tree that holds the same submenu twice at each level costs two to the power of its depth.
  std::unordered_set<const MenuItem*> seen;
  std::vector<const MenuItem*>& stack = from;
  while (!stack.empty()) {
    const MenuItem* m = stack.back();
    stack.pop_back();
    if (m == other) return true;
    // Only menus with items are remembered: an item without any costs nothing to meet again.
    if (m->items_.empty() || !seen.insert(m).second) continue;
    for (const auto& child : m->items_) stack.push_back(child.get());
  }
  return false;
}

Result<void, std::string> MenuItem::insert(std::size_t position,
                                           const std::vector<MenuItemPtr>& items) {
  // The kind never changes after construction, so this check needs no lock.
  if (!is_menu()) return Err(fmt::format("a {} holds no items", to_string(kind_)));
  {
    std::lock_guard lock(hub_->mutex());
    // One look at each item: none is a Menu, and only those with items of their own are
    // walked below (in one walk: items sharing submenus are looked into once).
    bool itself = false;
    std::vector<const MenuItem*> below;
    for (const auto& item : items) {
      if (item->kind_ == MenuKind::Menu)
        return Err(std::string("a Menu cannot go inside another menu; make it a Submenu"));
      // Caught here, since the walk below starts from the inserted items, not from this menu.
      if (item.get() == this)
        itself = true;
      else if (!item->items_.empty())
        below.push_back(item.get());
    }
    // Example: if A holds B and B is inserted into A's child C, the walk from B reaches C, so the
    // insert is refused.
    if (itself || reaches_locked(std::move(below), this))
      return Err(std::string("a menu cannot hold itself"));
    // A position past the end appends, which is how append works with the largest size_t.
    items_.insert(std::min(position, items_.size()), items);
    // Each item records this menu by weak reference, so a child never keeps its menu alive. An
    // item inserted twice gets two slots and two holder records.
    const std::weak_ptr<MenuItem> holder = weak_from_this();
    for (const auto& item : items) item->holders_.add(holder);
  }
  hub_->changed(*this);
  return {};
}

Result<void, std::string> MenuItem::append(const std::vector<MenuItemPtr>& items) {
  return insert(std::numeric_limits<std::size_t>::max(), items);
}

// Removes one record of the holder, matching one removed slot. A record whose menu is gone never
// matches.
void MenuHolders::drop(const MenuItem* holder) {
  auto is_holder = [holder](const Ref& w) { return w.lock().get() == holder; };
  if (count_ == 0) return;
  if (is_holder(first_)) {
    if (more_.empty()) {
      first_.reset();
    } else {
      // The first of more_ moves up, so first_ is filled whenever count_ is above zero.
      first_ = std::move(more_.front());
      more_.erase(more_.begin());
    }
    --count_;
    return;
  }
  auto it = std::find_if(more_.begin(), more_.end(), is_holder);
  if (it == more_.end()) return;
  more_.erase(it);
  --count_;
}

// shared_ptr equality finds only the first slot holding this item. A non-child returns false with
// no notice.
bool MenuItem::remove(const MenuItemPtr& item) {
  {
    std::lock_guard lock(hub_->mutex());
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return false;
    items_.erase(it);
    item->holders_.drop(this);
  }
  hub_->changed(*this);
  return true;
}

MenuItemPtr MenuItem::remove_at(std::size_t position) {
  MenuItemPtr out;
  {
    std::lock_guard lock(hub_->mutex());
    // An out-of-range position returns nullptr and notifies nobody.
    if (position >= items_.size()) return nullptr;
    out = items_[position];
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
    out->holders_.drop(this);
  }
  hub_->changed(*this);
  return out;
}

// Searches this menu's descendants, not the menu itself, in pre-order: for items [A holding C, B],
// the order is A, C, B.
MenuItemPtr MenuItem::find(std::string_view id) const {
  std::lock_guard lock(hub_->mutex());
  // Depth first, in order: children pushed last to first. A submenu met again was searched
  // the first time, so it is skipped.
  std::unordered_set<const MenuItem*> seen;
  std::vector<const MenuItemPtr*> stack;
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const MenuItemPtr& m = *stack.back();
    stack.pop_back();
    if (m->id_ == id) return m;
    if (m->items_.empty() || !seen.insert(m.get()).second) continue;
    for (auto it = m->items_.rbegin(); it != m->items_.rend(); ++it) stack.push_back(&*it);
  }
  return nullptr;
}

// Each step follows the first holder still alive, so an item in two menus yields one path, nearest
// menu first. The path is empty for a root or an item held nowhere.
std::vector<MenuItemPtr> MenuItem::holders() const {
  std::vector<MenuItemPtr> path;
  std::lock_guard lock(hub_->mutex());
  const MenuItem* at = this;
  // A menu cannot hold itself, so the walk ends; the bound guards it all the same.
  for (int depth = 0; depth < 256; ++depth) {
    MenuItemPtr up;
    // Expired records are passed over; the search stops at the first live holder.
    at->holders_.find_if([&up](const auto& w) { return (up = w.lock()) != nullptr; });
    if (!up) break;
    path.push_back(up);
    at = up.get();
  }
  return path;
}

// path lists the menus above this item, nearest first, as holders() gives. A handler on the item
// wins; otherwise the nearest menu with one receives the event.
void MenuItem::activate(const std::vector<MenuItemPtr>& path) {
  std::optional<Channel> to;
  bool flipped = false;
  {
    std::lock_guard lock(hub_->mutex());
    // Disabled items, predefined items and menus send nothing and change nothing.
    if (!enabled_ || kind_ == MenuKind::Predefined || is_menu()) return;
    if (kind_ == MenuKind::Check) {
      checked_ = !checked_;
      flipped = true;
    }
    // The channel is copied under the lock and used after it, so sending never holds the hub
    // mutex.
    if (extra_) to = extra_->handler;
    for (const auto& menu : path) {
      if (to) break;
      if (menu->extra_) to = menu->extra_->handler;
    }
  }
  // Observers hear of an activation only when a check mark changed.
  if (flipped) hub_->changed(*this);
  // One key; written as the record it is.
  if (to) to->send(raw_json("{\"id\":" + write_json(nlohmann::json(id_)) + "}"));
}

void MenuItem::close() {
  std::vector<MenuItemPtr> holders;
  {
    std::lock_guard lock(hub_->mutex());
    // Returning false visits every record, gathering each live holder.
    holders_.find_if([&holders](const auto& w) {
      if (auto h = w.lock()) holders.push_back(std::move(h));
      return false;
    });
    holders_.clear();
    // Each holding once: the first place it has in that menu, found from the front.
    for (const auto& h : holders) {
      auto at = std::find_if(h->items_.begin(), h->items_.end(),
                             [this](const auto& i) { return i.get() == this; });
      if (at != h->items_.end()) h->items_.erase(at);
    }
    // Children held elsewhere stay alive; they only stop naming this item as a holder.
    for (const auto& child : items_) child->holders_.drop(this);
    items_.clear();
    if (extra_) extra_->handler.reset();
    // closed_ makes MenuHub::items and MenuHub::find skip the item from now on.
    closed_ = true;
  }
  hub_->changed(*this);
  // The item and each menu it left are announced only after the lock is released.
  for (const auto& h : holders) hub_->changed(*h);
}

// ---------------------------------------------------------------- MenuHub

std::shared_ptr<MenuHub> MenuHub::of(App& app) {
  // One hub per App, made on first use under the app's lock so two threads cannot make two.
  std::lock_guard lock(app.menu_hub_mu_);
  if (!app.menu_hub_) app.menu_hub_ = std::make_shared<MenuHub>();
  return app.menu_hub_;
}

std::string MenuHub::next_id() {
  // Gives "menu-item-<n>" from a per-hub counter. Relaxed order suffices because only uniqueness
  // matters.
  return "menu-item-" + std::to_string(next_id_.fetch_add(1, std::memory_order_relaxed));
}

void MenuHub::track(const MenuItemPtr& item) {
  std::lock_guard lock(mu_);
  track_locked(item);
}

void MenuHub::track_all(const std::vector<MenuItemPtr>& items) {
  std::lock_guard lock(mu_);
  for (const auto& item : items) track_locked(item);
}

void MenuHub::track_locked(const MenuItemPtr& item) {
  // Items gone are swept out once the list has doubled since the last sweep: a constant cost
  // per item, however many a page makes in one call.
  if (items_.size() >= swept_size_ * 2) {
    std::erase_if(items_, [](const auto& w) { return w.expired(); });
    swept_size_ = std::max<std::size_t>(items_.size(), 32);
  }
  items_.push_back(item);
}

std::vector<MenuItemPtr> MenuHub::items() {
  std::vector<MenuItemPtr> out;
  std::lock_guard lock(mu_);
  for (const auto& w : items_) {
    // In tracking order, skipping items freed or closed.
    if (auto i = w.lock(); i && !i->closed_) out.push_back(std::move(i));
  }
  return out;
}

MenuItemPtr MenuHub::find(std::string_view id) {
  std::lock_guard lock(mu_);
  for (const auto& w : items_) {
    // Covers every tracked item, not one tree as MenuItem::find does; the first live, unclosed
    // match wins.
    if (auto i = w.lock(); i && !i->closed_ && i->id_ == id) return i;
  }
  return nullptr;
}

std::uint64_t MenuHub::observe(Observer observer) {
  std::lock_guard lock(observers_mu_);
  // Observers are stored behind shared pointers so changed can copy the list and call them without
  // observers_mu_. An observer removed while a copy is running may still get that one call.
  observers_.emplace_back(next_observer_, std::make_shared<Observer>(std::move(observer)));
  return next_observer_++;
}

void MenuHub::unobserve(std::uint64_t id) {
  std::lock_guard lock(observers_mu_);
  std::erase_if(observers_, [id](const auto& o) { return o.first == id; });
}

void MenuHub::changed(const MenuItem& item) {
  std::vector<std::shared_ptr<Observer>> all;
  {
    std::lock_guard lock(observers_mu_);
    for (const auto& [id, o] : observers_) all.push_back(o);
  }
  for (const auto& o : all) (*o)(item);
}

// ---------------------------------------------------------------- predefined items

void perform_predefined(App& app, PredefinedItem item, std::string window,
                        const std::function<void(std::string_view, Window*)>& edit) {
  // An empty or unknown window falls back to a focused window; if several report focus, the last
  // one listed wins.
  std::shared_ptr<Window> w = window.empty() ? nullptr : app.get_window(window);
  if (!w) {
    for (const auto& any : app.windows()) {
      if (any->is_focused()) w = any;
    }
  }
  using P = PredefinedItem;
  switch (item) {
    case P::Copy:
    case P::Cut:
    case P::Paste:
    case P::SelectAll:
    case P::Undo:
    case P::Redo:
      // Edit commands go to the callback by name, with a null window when none was found.
      if (edit) edit(to_string(item), w.get());
      return;
    case P::Quit:
      app.exit(0);
      return;
    case P::ShowAll:
    case P::BringAllToFront:
      for (const auto& any : app.windows()) (void)any->show();
      return;
    case P::HideOthers:
      for (const auto& any : app.windows()) {
        // With no window found, w is null and every window is hidden.
        if (any != w) (void)any->hide();
      }
      return;
    default:
      break;
  }
  // Only Minimize, Maximize, Hide and CloseWindow act on one window. Fullscreen, About, Services
  // and Separator do nothing here.
  if (!w) return;
  switch (item) {
    case P::Minimize:
      (void)w->minimize();
      return;
    // Maximize toggles: a maximized window is restored.
    case P::Maximize:
      (void)(w->is_maximized() ? w->unmaximize() : w->maximize());
      return;
    case P::Hide:
      (void)w->hide();
      return;
    case P::CloseWindow:
      (void)w->close();
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------- default menu

MenuItemPtr make_default_menu(const std::shared_ptr<MenuHub>& hub, std::string_view app_name) {
  // make fills an empty label from predefined_text, which leaves separators blank, and tracks
  // every item so the hub can find it by id.
  auto make = [&](MenuKind kind, MenuItem::Options o) {
    if (o.predefined && o.text.empty()) o.text = predefined_text(*o.predefined, app_name);
    auto item = std::make_shared<MenuItem>(hub, kind, std::move(o));
    hub->track(item);
    return item;
  };
  auto predefined = [&](PredefinedItem p) {
    MenuItem::Options o;
    o.predefined = p;
    return make(MenuKind::Predefined, std::move(o));
  };
  auto submenu = [&](std::string text, std::vector<PredefinedItem> items) {
    MenuItem::Options o;
    o.text = std::move(text);
    auto menu = make(MenuKind::Submenu, std::move(o));
    std::vector<MenuItemPtr> children;
    for (auto p : items) children.push_back(predefined(p));
    (void)menu->append(children);
    return menu;
  };
  using P = PredefinedItem;
  // Only the root is a Menu; children are Submenus because a Menu cannot go inside another. The
  // items are fresh, so these appends cannot fail, and their results are dropped.
  auto root = make(MenuKind::Menu, {});
  (void)root->append({
      submenu("File", {P::CloseWindow, P::Separator, P::Quit}),
      submenu("Edit", {P::Undo, P::Redo, P::Separator, P::Cut, P::Copy, P::Paste, P::SelectAll}),
      submenu("View", {P::Fullscreen}),
      submenu("Window", {P::Minimize, P::Maximize, P::Separator, P::CloseWindow}),
  });
  return root;
}

// Turns '&' mnemonics into '_' ones: "&File" gives "_File", "Save && Quit" gives "Save & Quit",
// "snake_case" gives "snake__case", and a trailing '&' becomes '_'.
std::string mnemonic_label(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      out += '&';
      ++i;
    } else if (text[i] == '&') {
      out += '_';
    } else if (text[i] == '_') {
      out += "__";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace zephyn::shell
