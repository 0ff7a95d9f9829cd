/*
 * Provides the "menu" and "tray" modules, through which a page builds menus and tray icons and
 * changes them. `make_item` builds an item and its nested items from the page's options and adds
 * each to the page's resource table. Other commands name items by rid or by [rid, kind]. Items
 * made in one call are handed to the shared `MenuHub` in a single `track_all` step, even when the
 * call fails part way. Popups and window or application menus go through the back end's menu host
 * when one exists. Tray icons are held as `PageTray` entries whose `owned` flag decides whether
 * closing one removes the icon from the application. Tray events reach the page's channel as JSON
 * records.
 */
#include "plugins/menu.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async_runtime.h"
#include "base/json.h"
#include "plugins/image.h"
#include "shell/accelerator.h"
#include "shell/app.h"
#include "shell/bind.h"
#include "shell/core_modules.h"
#include "shell/invocation_args.h"
#include "shell/menu.h"
#include "shell/resources.h"
#include "shell/tray.h"

namespace zephyn {
namespace {

using Json = nlohmann::json;
using shell::App;
using shell::Invocation;
using shell::MenuHub;
using shell::MenuItem;
using shell::MenuItemPtr;
using shell::MenuKind;
using shell::ModuleDone;
using shell::ModuleError;
using shell::ModuleReply;
using shell::ResourceTable;

// All argument refusals share this form, for example "invalid args `items` for command `append`:
// expected an array".
std::string bad_arg(const Invocation& inv, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, inv.command, expected);
}

// [rid, kind] as the page holds an item.
Json pair_of(const MenuItem& item) {
  // A pair holds the rid and the kind's name. `named_item` accepts the same pair back.
  return Json::array({item.rid(), shell::to_string(item.kind())});
}

// The item an id names in the page's table; `kind`, when given, must be the item's.
Result<MenuItemPtr, std::string> item_by(const ResourceTable& table, const Json& rid,
                                         const Json* kind) {
  auto id = shell::resource_id_from_json(rid);
  auto item = id ? table.get<MenuItem>(*id) : nullptr;
  // A kind that disagrees is refused just like an unknown id: [5, "Check"] naming a submenu fails.
  // A kind that is not a string is not checked.
  if (!item ||
      (kind && kind->is_string() && kind->get<std::string>() != shell::to_string(item->kind())))
    return Err(shell::invalid_resource_text(rid));
  return item;
}

// The call's own item: "rid" with "kind".
Result<MenuItemPtr, std::string> self_item(App& app, const Invocation& inv) {
  // A missing "rid" gives the missing-key text. `OwnItem` turns that into an invalid argument
  // rather than "not found".
  auto rid = inv.args.find("rid");
  if (rid == inv.args.end()) return Err(inv.missing_key_text("rid"));
  auto kind = inv.args.find("kind");
  return item_by(app.resources(inv.webview_label), *rid, kind == inv.args.end() ? nullptr : &*kind);
}

// An item named by the page: a rid, or [rid, kind].
Result<MenuItemPtr, std::string> named_item(const ResourceTable& table, const Json& v) {
  // Only a non-empty array is read as a pair. Anything else, an empty array included, is passed
  // whole as the id.
  if (v.is_array() && !v.empty()) return item_by(table, v[0], v.size() > 1 ? &v[1] : nullptr);
  return item_by(table, v, nullptr);
}

std::optional<shell::PredefinedItem> predefined_of(const Json& item) {
  // A bare string is the item's name.
  if (item.is_string()) return shell::predefined_from_name(item.get<std::string>());
  // {"About": {...}}: the name is the key.
  if (item.is_object() && item.size() == 1) return shell::predefined_from_name(item.begin().key());
  return std::nullopt;
}

// The options an item is made from, found in one pass over the object's keys (a menu of many
// items reads each item's few keys once instead of looking up every option in each).
struct OptionKeys {
  const Json* id = nullptr;
  const Json* text = nullptr;
  const Json* enabled = nullptr;
  const Json* checked = nullptr;
  const Json* accelerator = nullptr;
  const Json* icon = nullptr;
  const Json* item = nullptr;
  const Json* items = nullptr;

  // Options that are not an object leave every pointer null, which makes a plain item with
  // defaults. Keys not listed below are ignored.
  explicit OptionKeys(const Json& options) {
    if (!options.is_object()) return;
    for (auto it = options.begin(); it != options.end(); ++it) {
      const std::string& key = it.key();
      const Json* value = &it.value();
      if (key == "id")
        id = value;
      else if (key == "text")
        text = value;
      else if (key == "enabled")
        enabled = value;
      else if (key == "checked")
        checked = value;
      else if (key == "accelerator")
        accelerator = value;
      else if (key == "icon")
        icon = value;
      else if (key == "item")
        item = value;
      else if (key == "items")
        items = value;
    }
  }

  // The kind of a nested item given by its options alone.
  MenuKind inferred_kind() const {
    // The first match wins, so {"items": [], "checked": true} is a submenu, not a check item.
    if (items) return MenuKind::Submenu;
    if (item) return MenuKind::Predefined;
    if (checked) return MenuKind::Check;
    if (icon) return MenuKind::Icon;
    return MenuKind::MenuItem;
  }
};

// One `new` call's making of items: what they all share, looked up once for the call.
struct Making {
  media_ipc::MediaHelper& helper;
  App& app;
  const Invocation& inv;
  ResourceTable& table;
  std::shared_ptr<MenuHub> hub;
  // This refers to the application's name, which lasts the whole call. It supplies default text
  // for predefined items.
  const std::string& app_name;
  // The items made, in the order they were made, for the hub to track in one step at the end
  // (also when the call fails part way: those made stay in the page's table).
  std::vector<MenuItemPtr> made;
};

// From this many items made in one call on, the call's arguments are freed on a pool thread.
constexpr std::size_t kArgsFreedElsewhere = 4096;

// The page's new item, made from its options (nested items made or taken too) and added to
// its table.
Result<MenuItemPtr, std::string> make_item(Making& making, MenuKind kind, const Json& o,
                                           const OptionKeys& keys,
                                           std::optional<shell::Channel> handler) {
  const Invocation& inv = making.inv;
  // Null options are allowed and give an item made from defaults alone.
  if (!o.is_object() && !o.is_null()) return Err(bad_arg(inv, "options", "an object"));
  MenuItem::Options opts;
  auto text_of = [&](const char* key, const Json* v,
                     std::string& out) -> Result<void, std::string> {
    // A null value counts the same as an absent key.
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return Err(bad_arg(inv, key, "a string"));
    out = v->get<std::string>();
    return {};
  };
  auto flag_of = [&](const char* key, const Json* v, bool& out) -> Result<void, std::string> {
    if (!v || v->is_null()) return {};
    if (!v->is_boolean()) return Err(bad_arg(inv, key, "a boolean"));
    out = v->get<bool>();
    return {};
  };
  if (auto r = text_of("id", keys.id, opts.id); !r) return Err(r.error());
  if (auto r = text_of("text", keys.text, opts.text); !r) return Err(r.error());
  if (auto r = flag_of("enabled", keys.enabled, opts.enabled); !r) return Err(r.error());
  if (auto r = flag_of("checked", keys.checked, opts.checked); !r) return Err(r.error());
  // The parsed accelerator and the page's own text are kept together, so the item can show the
  // text as given.
  if (const Json* a = keys.accelerator; a && !a->is_null()) {
    if (!a->is_string()) return Err(bad_arg(inv, "accelerator", "a string"));
    auto parsed = shell::parse_accelerator(a->get<std::string>());
    if (!parsed)
      return Err(
          fmt::format("invalid accelerator \"{}\": {}", a->get<std::string>(), parsed.error()));
    opts.accelerator = *parsed;
    opts.accelerator_text = a->get<std::string>();
  }
  // A present but null "icon" still goes through `icon_arg`, which yields no icon.
  if (keys.icon) {
    auto icon = icon_arg(making.helper, making.app, inv, *keys.icon);
    if (!icon) return Err(icon.error());
    opts.icon = std::move(*icon);
  }
  // A predefined item needs "item". With no text of its own, it takes the default text for that
  // item under the application's name.
  if (kind == MenuKind::Predefined) {
    const Json* p = keys.item;
    if (!p) return Err(inv.missing_key_text("item"));
    opts.predefined = predefined_of(*p);
    if (!opts.predefined) return Err(fmt::format("unknown predefined menu item {}", p->dump()));
    if (opts.text.empty()) opts.text = shell::predefined_text(*opts.predefined, making.app_name);
  }
  // Only the item the call makes takes the page's handler. Nested items are always made without
  // one.
  opts.handler = std::move(handler);

  std::vector<MenuItemPtr> children;
  if (const Json* items = keys.items; items && !items->is_null()) {
    if (!items->is_array()) return Err(bad_arg(inv, "items", "an array"));
    children.reserve(items->size());
    for (const auto& entry : *items) {
      // This starts as an error only so the result has a value. Both branches below assign it.
      Result<MenuItemPtr, std::string> child = Err(std::string());
      // An object is a new item whose kind comes from its keys. Any other entry names an item the
      // page already holds.
      if (entry.is_object()) {
        const OptionKeys entry_keys(entry);
        child = make_item(making, entry_keys.inferred_kind(), entry, entry_keys, std::nullopt);
      } else {
        child = named_item(making.table, entry);
      }
      // The first bad child ends the call. Children made before it stay in `made` and in the
      // page's table.
      if (!child) return Err(child.error());
      children.push_back(std::move(*child));
    }
  }

  // The item is made after its children, so `made` lists children before parents. A submenu with
  // two new entries gives [first, second, submenu].
  auto item = std::make_shared<MenuItem>(making.hub, kind, std::move(opts));
  making.made.push_back(item);
  if (!children.empty()) {
    // If the append is refused, the item stays in `made` but is never added to the table.
    if (auto added = item->append(children); !added) return Err(added.error());
  }
  // The rid is known only once the table has added the item, so it is set afterwards.
  item->set_rid(making.table.add(item));
  return item;
}

std::optional<MenuKind> kind_arg(const Invocation& inv) {
  auto it = inv.args.find("kind");
  // An absent kind, one that is not a string, or an unknown name gives nothing, which `NewKind`
  // refuses.
  if (it == inv.args.end() || !it->is_string()) return std::nullopt;
  return shell::menu_kind_from_name(it->get<std::string>());
}

// The items of "items" ([[rid, kind], ...]).
Result<std::vector<MenuItemPtr>, std::string> items_arg(App& app, const Invocation& inv) {
  auto it = inv.args.find("items");
  if (it == inv.args.end()) return Err(inv.missing_key_text("items"));
  // Items are resolved in order, and the first one the page does not hold ends the call.
  if (!it->is_array()) return Err(bad_arg(inv, "items", "an array of [rid, kind]"));
  const ResourceTable& table = app.resources(inv.webview_label);
  std::vector<MenuItemPtr> out;
  out.reserve(it->size());
  for (const auto& entry : *it) {
    auto item = named_item(table, entry);
    if (!item) return Err(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The call's own item: "rid" with "kind", when given, the item's.
struct OwnItem {
  using value_type = MenuItemPtr;
  static Result<MenuItemPtr, ModuleError> take(const shell::Call& call) {
    auto item = self_item(call.app, call.inv);
    if (!item) {
      // A missing "rid" is a malformed call. A "rid" the page does not hold is reported as "not
      // found".
      if (!call.inv.args.contains("rid"))
        return Err(ModuleError::invalid_argument(std::move(item).error()));
      return Err(ModuleError::not_found(std::move(item).error()));
    }
    return std::move(*item);
  }
};

// The page's items under "items" ([[rid, kind], ...]).
struct NamedItems {
  using value_type = std::vector<MenuItemPtr>;
  static Result<value_type, ModuleError> take(const shell::Call& call) {
    auto items = items_arg(call.app, call.inv);
    if (!items) return Err(refusal_of(call.inv, "items", std::move(items).error()));
    return std::move(*items);
  }
  // An argument of the wrong shape, else an item the page does not hold.
  static ModuleError refusal_of(const Invocation& inv, const char* key, std::string text) {
    auto it = inv.args.find(key);
    // An absent or non-array "items" is the wrong shape. Otherwise the text is about an entry the
    // page does not hold.
    if (it == inv.args.end() || !it->is_array()) return ModuleError::invalid_argument(text);
    return ModuleError::not_found(std::move(text));
  }
};

// The kind of a new item under "kind".
struct NewKind {
  using value_type = MenuKind;
  static Result<MenuKind, ModuleError> take(const shell::Call& call) {
    if (auto kind = kind_arg(call.inv)) return *kind;
    return Err(ModuleError::invalid_argument(bad_arg(call.inv, "kind", "a menu item kind")));
  }
};

// The channel under "handler", none when absent or null.
struct OptionalHandler {
  using value_type = std::optional<shell::Channel>;
  static Result<value_type, ModuleError> take(const shell::Call& call) {
    auto it = call.inv.args.find("handler");
    // A null handler counts the same as an absent one, so the item has no channel.
    if (it == call.inv.args.end() || it->is_null()) return value_type();
    auto channel = call.inv.channel("handler");
    if (!channel) return Err(ModuleError::invalid_argument(std::move(channel).error()));
    return value_type(std::move(*channel));
  }
};

using Helper = media_ipc::MediaHelper*;

// The window a menu command names, else the calling one.
std::string window_arg(const Invocation& inv) {
  auto it = inv.args.find("window");
  // A "window" that is not a string falls back to the calling window's label.
  return it != inv.args.end() && it->is_string() ? it->get<std::string>() : inv.window_label;
}

ModuleReply no_host() {
  return Err(ModuleError::unavailable("menus are not available on this back end"));
}

ModuleReply menu_new(Helper helper, MenuKind kind, std::optional<shell::Channel> handler,
                     shell::Call& call) {
  App& app = call.app;
  Invocation& inv = call.inv;
  // This static null stands in for absent options and outlives every `Making` that refers to it.
  static const Json kNone;
  auto found = inv.args.find("options");
  const Json& options = found == inv.args.end() ? kNone : *found;
  Making making{*helper,
                app,
                inv,
                app.resources(inv.webview_label),
                MenuHub::of(app),
                app.context().info.name,
                {}};
  auto item = make_item(making, kind, options, OptionKeys(options), std::move(handler));
  // Tracking happens before the error check, so items made before a failure are tracked as well.
  making.hub->track_all(making.made);
  // Every failure in `make_item`, icon decoding included, reaches the page as an invalid argument.
  if (!item) return Err(ModuleError::invalid_argument(std::move(item).error()));
  // The reply is built before the arguments may be moved away below.
  Json reply = Json::array({(*item)->rid(), (*item)->id()});
  // A page's message of many items goes on a pool thread: freeing it would cost this thread
  // about as long again as making the items did.
  if (making.made.size() >= kArgsFreedElsewhere) {
    app.runtime().post_blocking(
        [args = std::move(inv.args)]() mutable { Json gone = std::move(args); });
  }
  return reply;
}

ModuleReply menu_create_default(shell::Call& call) {
  App& app = call.app;
  // The default menu is made whole, and then walked breadth-first so that each item gets a rid in
  // the page's table.
  auto root = shell::make_default_menu(MenuHub::of(app), app.context().info.name);
  // The page holds every item of it, as if it had made them.
  std::vector<MenuItemPtr> all{root};
  // The loop uses an index because `all` grows while it is walked. Each pass appends the children
  // of `all[i]`.
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (auto& child : all[i]->items()) all.push_back(child);
  }
  auto& table = app.resources(call.inv.webview_label);
  for (auto& item : all) item->set_rid(table.add(item));
  return Json::array({root->rid(), root->id()});
}

ModuleDone inserted(const MenuItemPtr& menu, std::size_t position,
                    const std::vector<MenuItemPtr>& items) {
  // The item's refusal, for example of an unsuitable child, reaches the page as an invalid
  // argument.
  if (auto done = menu->insert(position, items); !done)
    return Err(ModuleError::invalid_argument(std::move(done).error()));
  return {};
}
ModuleDone menu_append(MenuItemPtr menu, std::vector<MenuItemPtr> items) {
  // Append passes SIZE_MAX as the position and prepend passes 0.
  return inserted(menu, SIZE_MAX, items);
}
ModuleDone menu_prepend(MenuItemPtr menu, std::vector<MenuItemPtr> items) {
  return inserted(menu, 0, items);
}
ModuleDone menu_insert(MenuItemPtr menu, std::vector<MenuItemPtr> items, std::uint64_t position) {
  return inserted(menu, static_cast<std::size_t>(position), items);
}

ModuleDone menu_remove(MenuItemPtr menu, shell::Call& call) {
  const Invocation& inv = call.inv;
  auto it = inv.args.find("item");
  if (it == inv.args.end()) return Err(ModuleError::invalid_argument(inv.missing_key_text("item")));
  auto item = named_item(call.app.resources(inv.webview_label), *it);
  // An item the page does not hold is reported as not found, while a missing "item" is an invalid
  // argument.
  if (!item) return Err(ModuleError::not_found(std::move(item).error()));
  menu->remove(*item);
  return {};
}

ModuleReply menu_remove_at(MenuItemPtr menu, std::uint64_t position) {
  auto removed = menu->remove_at(static_cast<std::size_t>(position));
  // The reply is null when nothing was removed at that position. Otherwise it is the removed item
  // as [rid, kind].
  return removed ? pair_of(*removed) : Json(nullptr);
}

ModuleReply menu_items(MenuItemPtr menu) {
  Json out = Json::array();
  for (const auto& item : menu->items()) out.push_back(pair_of(*item));
  return out;
}

ModuleReply menu_get(MenuItemPtr menu, std::string id) {
  auto found = menu->find(id);
  // This looks up a descendant by the page's string id, not by rid. The reply is null when nothing
  // matches.
  return found ? pair_of(*found) : Json(nullptr);
}

ModuleReply menu_text(MenuItemPtr item) { return Json(item->text()); }
ModuleDone menu_set_text(MenuItemPtr item, std::string text) {
  item->set_text(std::move(text));
  return {};
}
ModuleReply menu_is_enabled(MenuItemPtr item) { return Json(item->enabled()); }
ModuleDone menu_set_enabled(MenuItemPtr item, bool enabled) {
  item->set_enabled(enabled);
  return {};
}
ModuleReply menu_is_checked(MenuItemPtr item) { return Json(item->checked()); }
ModuleDone menu_set_checked(MenuItemPtr item, bool checked) {
  item->set_checked(checked);
  return {};
}

ModuleDone menu_set_accelerator(MenuItemPtr item, std::optional<std::string> text) {
  // A null or absent accelerator clears both the key and its text.
  if (!text) {
    item->set_accelerator(std::nullopt, "");
    return {};
  }
  auto parsed = shell::parse_accelerator(*text);
  if (!parsed)
    return Err(ModuleError::invalid_argument(
        fmt::format("invalid accelerator \"{}\": {}", *text, parsed.error())));
  item->set_accelerator(*parsed, *text);
  return {};
}

ModuleDone menu_set_icon(Helper helper, MenuItemPtr item, shell::Call& call) {
  const Invocation& inv = call.inv;
  auto it = inv.args.find("icon");
  // An absent "icon" is read as null, which clears the item's icon.
  auto icon = icon_arg(*helper, call.app, inv, it == inv.args.end() ? Json() : *it);
  if (!icon) return Err(ModuleError::invalid_argument(std::move(icon).error()));
  item->set_icon(std::move(*icon));
  return {};
}

ModuleDone shown(const Result<void, std::string>& done) {
  if (!done) return Err(ModuleError::failed(done.error()));
  return {};
}

ModuleReply menu_popup(MenuItemPtr menu, shell::Call& call) {
  Invocation& inv = call.inv;
  // Popping up an item that is not a menu is refused as if the rid named nothing.
  if (!menu->is_menu())
    return Err(ModuleError::not_found(shell::invalid_resource_text(inv.args["rid"])));
  // A back end without a menu host refuses every showing command as unavailable.
  auto host = call.app.backend().menus();
  if (!host) return no_host();
  std::optional<shell::LogicalPosition> at;
  if (auto a = inv.args.find("at"); a != inv.args.end() && a->is_object()) {
    // A missing "x" or "y" defaults to 0. With no "at" object, the position is left to the host.
    at = shell::LogicalPosition{a->value("x", 0.0), a->value("y", 0.0)};
  }
  if (auto done = shown(host->popup(menu, window_arg(inv), at)); !done)
    return Err(std::move(done).error());
  return Json(nullptr);
}

ModuleReply menu_set_as_window_menu(MenuItemPtr menu, shell::Call& call) {
  Invocation& inv = call.inv;
  // Only the Menu kind may be a window menu, so a submenu is refused here.
  if (menu->kind() != MenuKind::Menu)
    return Err(ModuleError::not_found(shell::invalid_resource_text(inv.args["rid"])));
  auto host = call.app.backend().menus();
  if (!host) return no_host();
  if (auto done = shown(host->set_window_menu(window_arg(inv), menu)); !done)
    return Err(std::move(done).error());
  return Json(nullptr);
}

ModuleReply menu_set_as_app_menu(MenuItemPtr menu, shell::Call& call) {
  if (menu->kind() != MenuKind::Menu)
    return Err(ModuleError::not_found(shell::invalid_resource_text(call.inv.args["rid"])));
  auto host = call.app.backend().menus();
  if (!host) return no_host();
  if (auto done = shown(host->set_app_menu(menu)); !done) return Err(std::move(done).error());
  return Json(nullptr);
}

// Menus of the macOS application object: nothing here to put them on.
ModuleDone menu_for_nsapp() { return {}; }

}  // namespace

// `OwnItem` resolves "rid" before each item command runs. A missing or unknown item never reaches
// the handler.
std::unique_ptr<shell::Module> menu_module(media_ipc::MediaHelper& helper) {
  using bind::arg;
  const auto given_helper = bind::given(Helper(&helper));
  auto m = std::make_unique<shell::TableModule>("menu");
  m->on<&menu_new>("new", given_helper, NewKind{}, OptionalHandler{})
      .on<&menu_create_default>("create_default")
      .on<&menu_append>("append", OwnItem{}, NamedItems{})
      .on<&menu_prepend>("prepend", OwnItem{}, NamedItems{})
      .on<&menu_insert>("insert", OwnItem{}, NamedItems{}, arg<std::uint64_t, "position">)
      .on<&menu_remove>("remove", OwnItem{})
      .on<&menu_remove_at>("remove_at", OwnItem{}, arg<std::uint64_t, "position">)
      .on<&menu_items>("items", OwnItem{})
      .on<&menu_get>("get", OwnItem{}, arg<std::string, "id">)
      .on<&menu_text>("text", OwnItem{})
      .on<&menu_set_text>("set_text", OwnItem{}, arg<std::string, "text">)
      .on<&menu_is_enabled>("is_enabled", OwnItem{})
      .on<&menu_set_enabled>("set_enabled", OwnItem{}, arg<bool, "enabled">)
      .on<&menu_is_checked>("is_checked", OwnItem{})
      .on<&menu_set_checked>("set_checked", OwnItem{}, arg<bool, "checked">)
      .on<&menu_set_accelerator>("set_accelerator", OwnItem{},
                                 arg<std::optional<std::string>, "accelerator">)
      .on<&menu_set_icon>("set_icon", given_helper, OwnItem{})
      .on<&menu_popup>("popup", OwnItem{})
      .on<&menu_set_as_window_menu>("set_as_window_menu", OwnItem{})
      .on<&menu_set_as_app_menu>("set_as_app_menu", OwnItem{})
      .on<&menu_for_nsapp>("set_as_help_menu_for_nsapp")
      .on<&menu_for_nsapp>("set_as_windows_menu_for_nsapp");
  return m;
}

namespace {

// A tray icon held by a page. One the page made goes from the panel when the page closes it;
// the program's own icon, reached through get_by_id, stays.
struct PageTray {
  std::shared_ptr<shell::Tray> tray;
  App* app = nullptr;
  bool owned = true;
  // Only an icon the page made is removed from the application. Clearing `owned` makes a second
  // close do nothing.
  void close() {
    if (owned && app) app->remove_tray(tray->id());
    owned = false;
  }
};

// What the page's handler gets for a tray event: the kind, the icon, the pointer (and for
// clicks the button), in this order.
std::string tray_event_record(const shell::TrayIconEvent& e) {
  std::string out = "{\"type\":";
  // Events are indexed by the enum's value, so this order must follow the enum's.
  static constexpr std::string_view kinds[] = {"Click", "DoubleClick", "Enter", "Move", "Leave"};
  zephyn::json::write_string(out, kinds[static_cast<int>(e.kind)]);
  out += ",\"id\":";
  zephyn::json::write_string(out, e.id);
  out += fmt::format(",\"position\":{{\"x\":{},\"y\":{}}}", shell::write_json(e.position.x),
                     shell::write_json(e.position.y));
  // Both clicks and double clicks carry "button", but only a click carries "buttonState". A left
  // click gives {"type":"Click","id":…,"position":{…},"button":"Left","buttonState":"Up"} when
  // released.
  if (e.kind == shell::TrayIconEvent::Kind::Click ||
      e.kind == shell::TrayIconEvent::Kind::DoubleClick) {
    static constexpr std::string_view buttons[] = {"Left", "Right", "Middle"};
    out += ",\"button\":";
    zephyn::json::write_string(out, buttons[static_cast<int>(e.button)]);
  }
  if (e.kind == shell::TrayIconEvent::Kind::Click) {
    out += ",\"buttonState\":";
    zephyn::json::write_string(out,
                               e.button_state == shell::MouseButtonState::Down ? "Down" : "Up");
  }
  return out + "}";
}

// A tray menu argument: null, or the id of one of the page's menus.
Result<MenuItemPtr, std::string> menu_arg(App& app, const Invocation& inv, const Json& value) {
  // Null gives an empty pointer, which removes the tray's menu.
  if (value.is_null()) return MenuItemPtr();
  auto item = item_by(app.resources(inv.webview_label), value, nullptr);
  if (!item) return Err(item.error());
  // An item that is not a menu is refused with the same text as an unknown id.
  if (!(*item)->is_menu()) return Err(shell::invalid_resource_text(value));
  return item;
}

ModuleDone done(const Result<void, std::string>& r) {
  if (!r) return Err(ModuleError::failed(r.error()));
  return {};
}

using HeldTray = std::shared_ptr<PageTray>;

void tray_new(Helper helper, shell::Call& call) {
  App& app = call.app;
  Invocation& inv = call.inv;
  auto refuse = [&](ModuleError e) {
    shell::send_reply(inv.responder, ModuleReply(Err(std::move(e))));
  };
  auto it = inv.args.find("options");
  // Absent or null options become an empty object, so every option below takes its default.
  const Json o = it == inv.args.end() || it->is_null() ? Json::object() : *it;
  if (!o.is_object())
    return refuse(ModuleError::invalid_argument(bad_arg(inv, "options", "an object")));
  shell::TrayOptions options;
  // The counter is shared by every page and call. Icons without an id are named "tray-1", "tray-2"
  // and so on.
  static std::atomic<std::uint64_t> made{0};
  options.id = o.contains("id") && o["id"].is_string() ? o["id"].get<std::string>()
                                                       : fmt::format("tray-{}", ++made);
  if (o.contains("icon")) {
    auto icon = icon_arg(*helper, app, inv, o["icon"]);
    if (!icon) return refuse(ModuleError::invalid_argument(std::move(icon).error()));
    options.icon = std::move(*icon);
  }
  // A tooltip or title that is not a string is ignored, not refused.
  for (auto [key, field] :
       {std::pair{"tooltip", &options.tooltip}, std::pair{"title", &options.title}}) {
    if (o.contains(key) && o[key].is_string()) *field = o[key].get<std::string>();
  }
  if (o.contains("menu")) {
    auto menu = menu_arg(app, inv, o["menu"]);
    if (!menu) return refuse(ModuleError::not_found(std::move(menu).error()));
    options.menu = *menu;
  }
  // Both spellings are accepted. When both are present, "menuOnLeftClick" is read last and wins.
  for (const char* key : {"showMenuOnLeftClick", "menuOnLeftClick"}) {
    if (o.contains(key) && o[key].is_boolean())
      options.show_menu_on_left_click = o[key].get<bool>();
  }
  if (inv.args.contains("handler") && !inv.args["handler"].is_null()) {
    auto channel = inv.channel("handler");
    if (!channel) return refuse(ModuleError::invalid_argument(std::move(channel).error()));
    // The channel is copied into the callback, and each event is sent as an already-written JSON
    // record.
    options.on_event = [channel = *channel](App&, const shell::TrayIconEvent& e) {
      channel.send(shell::raw_json(tray_event_record(e)));
    };
  }
  // The id is kept before `options` is moved into the application.
  const std::string id = options.id;
  auto tray = app.create_tray(std::move(options));
  if (!tray) return refuse(ModuleError::failed(std::move(tray).error()));
  // An icon made by the page is owned by it, so closing this entry removes the icon.
  auto held = std::make_shared<PageTray>(PageTray{*tray, &app, true});
  const auto rid = app.resources(inv.webview_label).add(std::move(held));
  // The reply is [rid, id]. This handler answers through the responder because it returns nothing.
  inv.responder.resolve(Json::array({rid, id}));
}

ModuleReply tray_get_by_id(std::string id, shell::Call& call) {
  App& app = call.app;
  auto& table = app.resources(call.inv.webview_label);
  // An entry the page already holds is returned again, so repeated lookups add no new entries.
  for (const auto& [rid, held] : table.all<PageTray>()) {
    if (held->tray->id() == id) return Json(rid);
  }
  // Otherwise the lookup goes to the application. An id it does not know gives null.
  auto tray = app.tray_by_id(id);
  if (!tray) return Json(nullptr);
  // Another's icon (the program's own): the page may change it, not remove it.
  return Json(table.add(std::make_shared<PageTray>(PageTray{tray, &app, false})));
}

ModuleDone tray_remove_by_id(std::string id, shell::Call& call) {
  auto& table = call.app.resources(call.inv.webview_label);
  for (const auto& [rid, held] : table.all<PageTray>()) {
    // Only entries the page owns are closed. An entry taken through get_by_id with the same id is
    // left in place.
    if (held->tray->id() == id && held->owned) table.close(rid);
  }
  return {};
}

ModuleDone tray_set_icon(HeldTray held, Helper helper, shell::Call& call) {
  const Invocation& inv = call.inv;
  auto it = inv.args.find("icon");
  auto icon = icon_arg(*helper, call.app, inv, it == inv.args.end() ? Json() : *it);
  if (!icon) return Err(ModuleError::invalid_argument(std::move(icon).error()));
  // A refusal from the tray itself reaches the page as a failure, while a bad icon argument is an
  // invalid argument.
  return done(held->tray->set_icon(std::move(*icon)));
}

ModuleDone tray_set_menu(HeldTray held, shell::Call& call) {
  const Invocation& inv = call.inv;
  auto it = inv.args.find("menu");
  auto menu = menu_arg(call.app, inv, it == inv.args.end() ? Json() : *it);
  // An unknown or non-menu id is reported as not found.
  if (!menu) return Err(ModuleError::not_found(std::move(menu).error()));
  return done(held->tray->set_menu(*menu));
}

ModuleDone tray_set_tooltip(HeldTray held, std::optional<std::string> text) {
  return done(held->tray->set_tooltip(text));
}
ModuleDone tray_set_title(HeldTray held, std::optional<std::string> text) {
  return done(held->tray->set_title(text));
}
ModuleDone tray_set_visible(HeldTray held, bool visible) {
  return done(held->tray->set_visible(visible));
}
ModuleDone tray_set_show_menu_on_left_click(HeldTray held, bool on_left) {
  // This setter has no refusal to pass on, so the call always succeeds.
  held->tray->set_show_menu_on_left_click(on_left);
  return {};
}

// macOS notions (template images drawn in the menu bar's colours, the folder for their files):
// accepted, and nothing to do here.
ModuleDone tray_ignored() { return {}; }

}  // namespace

// `resource<PageTray>` resolves the tray entry for each per-icon command. "new", "get_by_id" and
// "remove_by_id" work by id instead.
std::unique_ptr<shell::Module> tray_module(media_ipc::MediaHelper& helper) {
  using bind::arg;
  using shell::resource;
  const auto given_helper = bind::given(Helper(&helper));
  auto m = std::make_unique<shell::TableModule>("tray");
  m->on<&tray_new>("new", given_helper)
      .on<&tray_get_by_id>("get_by_id", arg<std::string, "id">)
      .on<&tray_remove_by_id>("remove_by_id", arg<std::string, "id">)
      .on<&tray_set_icon>("set_icon", resource<PageTray>, given_helper)
      // The icon is set; drawing it as a template (in the menu bar's colours) is macOS's.
      .on<&tray_set_icon>("set_icon_with_as_template", resource<PageTray>, given_helper)
      .on<&tray_set_menu>("set_menu", resource<PageTray>)
      .on<&tray_set_tooltip>("set_tooltip", resource<PageTray>,
                             arg<std::optional<std::string>, "tooltip">)
      .on<&tray_set_title>("set_title", resource<PageTray>,
                           arg<std::optional<std::string>, "title">)
      .on<&tray_set_visible>("set_visible", resource<PageTray>, arg<bool, "visible">)
      .on<&tray_set_show_menu_on_left_click>("set_show_menu_on_left_click", resource<PageTray>,
                                             arg<bool, "onLeft">)
      .on<&tray_ignored>("set_icon_as_template")
      .on<&tray_ignored>("set_temp_dir_path");
  return m;
}

}  // namespace zephyn
