/*
 * Serves a menu tree as a dbusmenu object, so a tray host can show it and report clicks. Items get
 * integer ids from their place in the tree: the parent's id, the item, and which copy of that item
 * sits under that parent. The ids are assigned while GetLayout walks the tree, and nodes_ maps
 * each id back to a weak item and its parent id for the property, event and path lookups. Changes
 * seen through the menu's hub are merged into one idle callback on the construction thread's
 * context, which raises the revision and emits LayoutUpdated so the host asks for the layout
 * again.
 */
#include "shell/dbusmenu.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>

#include "shell/image_codec.h"

namespace zephyn::shell {
namespace {

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// dbusmenu's names of the modifiers, in the order hosts show them.
GVariant* shortcut(const Accelerator& a) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE_STRING_ARRAY);
  if (a.modifiers & kControl) g_variant_builder_add(&keys, "s", "Control");
  if (a.modifiers & kAlt) g_variant_builder_add(&keys, "s", "Alt");
  if (a.modifiers & kShift) g_variant_builder_add(&keys, "s", "Shift");
  if (a.modifiers & kSuper) g_variant_builder_add(&keys, "s", "Super");
  g_variant_builder_add(&keys, "s", a.key.c_str());
  GVariant* one = g_variant_builder_end(&keys);
  // The host expects a list of key combinations; only one is ever given, so it is wrapped in an
  // outer array: Control+Shift+S gives [["Control", "Shift", "S"]].
  return g_variant_new_array(G_VARIANT_TYPE_STRING_ARRAY, &one, 1);
}

std::vector<std::string> names_of(GVariant* strings) {
  std::vector<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, strings);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

std::vector<std::int32_t> ids_of(GVariant* ints) {
  std::vector<std::int32_t> out;
  GVariantIter it;
  g_variant_iter_init(&it, ints);
  gint32 id = 0;
  while (g_variant_iter_next(&it, "i", &id)) out.push_back(id);
  return out;
}

// Answers the call with InvalidArgs naming the id; used whenever an id has no live item.
void fail_unknown(GDBusMethodInvocation* invocation, std::int32_t id) {
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                             fmt::format("no menu item {}", id).c_str());
}

}  // namespace

// The thread-default context at construction is kept, and every later layout announcement is
// dispatched on it.
DBusMenu::DBusMenu(std::string app_name, Chosen chosen)
    : app_name_(std::move(app_name)),
      chosen_(std::move(chosen)),
      object_(kIntrospection, std::bind_front(&DBusMenu::on_call, this), &DBusMenu::property),
      context_(g_main_context_ref_thread_default()) {}

DBusMenu::~DBusMenu() {
  withdraw();
  // The hub observer is removed only here, or when the menu moves to another hub.
  if (hub_ && observer_ != 0) hub_->unobserve(observer_);
  g_main_context_unref(context_);
}

Result<void, std::string> DBusMenu::publish(GDBusConnection* connection, const std::string& path) {
  return object_.publish(connection, path);
}

void DBusMenu::withdraw() { object_.withdraw(); }

void DBusMenu::set_menu(MenuItemPtr menu) {
  menu_ = std::move(menu);
  // Ids are dropped along with the old tree, so the next layout numbers items afresh from next_id_
  // on. The scheduled update tells the host to ask for that layout.
  if (menu_) observe(menu_);
  ids_.clear();
  previous_ids_.clear();
  nodes_.clear();
  schedule_update();
}

void DBusMenu::observe(const MenuItemPtr& menu) {
  auto hub = menu->hub().shared_from_this();
  // Menus sharing one hub keep one observer; only a change of hub replaces it.
  if (hub == hub_) return;
  if (hub_ && observer_ != 0) hub_->unobserve(observer_);
  hub_ = std::move(hub);
  // The observer holds a weak pointer, so a change after the menu is destroyed does nothing.
  observer_ = hub_->observe([weak = weak_from_this()](const MenuItem&) {
    if (auto self = weak.lock()) self->schedule_update();
  });
}

void DBusMenu::schedule_update() {
  // Several changes before the idle callback runs cause one update: only the first sets the flag
  // and adds a source.
  if (update_waiting_.exchange(true)) return;
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) {
        // The idle callback owns a heap weak pointer, freed by the destroy notify, so it can run
        // after the menu is gone without touching it.
        auto self = static_cast<std::weak_ptr<DBusMenu>*>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        self->update_waiting_ = false;
        // The revision rises with every update, and the announcement always names the root, id 0,
        // as the changed parent.
        ++self->revision_;
        if (self->object_.published())
          self->object_.emit_signal("LayoutUpdated", g_variant_new("(ui)", self->revision_, 0));
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<DBusMenu>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<DBusMenu>*>(data); });
  g_source_attach(idle, context_);
  g_source_unref(idle);
}

MenuItemPtr DBusMenu::item_of(std::int32_t id) const {
  // Id 0 is always the root. Other ids resolve through nodes_, and an item that has expired or
  // been closed counts as unknown.
  if (id == 0) return menu_ && !menu_->closed() ? menu_ : nullptr;
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return nullptr;
  auto item = it->second.item.lock();
  return item && !item->closed() ? item : nullptr;
}

int DBusMenu::level_of(std::int32_t id) const {
  // A parent's id is always older than its child's: the walk up ends at the root.
  int level = 0;
  // Counts the nodes from id upward until one is missing from nodes_, which gives its depth below
  // the root: a child of a root child has level 2. The cap stops the walk at kMaxDepth + 1.
  for (auto it = nodes_.find(id); it != nodes_.end() && level <= kMaxDepth;
       it = nodes_.find(it->second.parent))
    ++level;
  return level;
}

std::vector<MenuItemPtr> DBusMenu::path_of(std::int32_t id) const {
  std::vector<MenuItemPtr> path;
  // Collects the items that hold id, nearest first, leaving out the item itself: for id 5 under 3
  // under the root, the path is item 3, then the root.
  for (auto it = nodes_.find(id); it != nodes_.end(); it = nodes_.find(it->second.parent)) {
    if (it->second.parent == 0) break;
    if (auto holder = item_of(it->second.parent)) path.push_back(std::move(holder));
  }
  if (menu_) path.push_back(menu_);
  return path;
}

std::int32_t DBusMenu::id_for(const Place& place, const MenuItemPtr& item) {
  // A place is the parent's id, the item and its copy number under that parent, so an item shown
  // twice under one parent gets two ids.
  auto [it, added] = ids_.try_emplace(place, 0);
  if (added) {
    // A place seen before the tree was walked afresh keeps its id.
    auto before = previous_ids_.find(place);
    // A place kept from the previous walk gets its old id back; only new places draw from
    // next_id_.
    it->second = before != previous_ids_.end() ? before->second : next_id_++;
  }
  // nodes_ is rewritten on every visit, so it points to the item now at that place and to its
  // parent id.
  nodes_[it->second] = Node{item, std::get<0>(place)};
  return it->second;
}

GVariant* DBusMenu::properties(const MenuItem& item, const std::vector<std::string>& names) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  auto wanted = [&](std::string_view name) {
    // An empty list of names asks for every property.
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  };
  const auto predefined = item.predefined();
  // A separator carries only its type.
  if (predefined == PredefinedItem::Separator) {
    if (wanted("type"))
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  std::string text = item.text();
  // A predefined item with no text of its own takes the standard text for its kind, built with the
  // app name.
  if (text.empty() && predefined) text = predefined_text(*predefined, app_name_);
  if (wanted("label"))
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(mnemonic_label(text).c_str()));
  // enabled is sent only when false, leaving the host's default for enabled items.
  if (!item.enabled() && wanted("enabled"))
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(FALSE));
  if (item.kind() == MenuKind::Check) {
    if (wanted("toggle-type"))
      g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    if (wanted("toggle-state"))
      g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(item.checked()));
  }
  if (item.is_menu() && wanted("children-display"))
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  // Shortcuts are given only to items that are not menus.
  if (auto a = item.accelerator(); a && !item.is_menu() && wanted("shortcut"))
    g_variant_builder_add(&b, "{sv}", "shortcut", shortcut(*a));
  if (auto icon = item.icon(); icon && icon->valid() && wanted("icon-data")) {
    // The icon is sent as PNG bytes and left out if encoding fails.
    if (auto png = encode_png(*icon)) {
      g_variant_builder_add(
          &b, "{sv}", "icon-data",
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, png->data(), png->size(), 1));
    }
  }
  return g_variant_builder_end(&b);
}

GVariant* DBusMenu::layout(std::int32_t id, const MenuItemPtr& item, int depth, int level,
                           const std::vector<std::string>& names, std::size_t& budget) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  GVariant* props = properties(*item, names);
  // Children are listed only for a menu, only while depth allows, and only while the level stays
  // under kMaxDepth. A negative depth means unlimited and 0 means none.
  if (item->is_menu() && depth != 0 && level < kMaxDepth) {
    std::map<const MenuItem*, int> copies;
    for (const auto& child : item->items()) {
      // budget is shared by reference across the whole walk, so kMaxItems caps the items in the
      // entire reply, not in one menu.
      if (budget == 0) break;
      --budget;
      // copies numbers repeats of the same item under this parent: 0, then 1, and so on.
      const std::int32_t child_id = id_for({id, child.get(), copies[child.get()]++}, child);
      g_variant_builder_add(
          &children, "v",
          layout(child_id, child, depth < 0 ? depth : depth - 1, level + 1, names, budget));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, props, &children);
}

bool DBusMenu::event(std::int32_t id, const std::string& kind) {
  // Id 0 is refused, so the root itself takes no events.
  auto item = id == 0 ? nullptr : item_of(id);
  if (!item) return false;
  if (kind != "clicked") return true;  // "opened", "closed", "hovered": nothing to do
  // Clicks on submenus, separators and disabled items are accepted but trigger nothing.
  if (item->is_menu() || item->predefined() == PredefinedItem::Separator || !item->enabled())
    return true;
  // The owner gets the clicked item and the menus holding it, nearest first.
  if (chosen_) chosen_(item, path_of(id));
  return true;
}

void DBusMenu::on_call(std::string_view name, GVariant* params, GDBusMethodInvocation* invocation) {
  if (name == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* wanted = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &wanted);
    const auto names = names_of(wanted);
    g_variant_unref(wanted);
    auto item = item_of(parent);
    if (!item) return fail_unknown(invocation, parent);
    // A full layout from the root is the current tree: places no longer in it are forgotten.
    const bool full = parent == 0 && depth < 0;
    if (full) {
      // The old ids move to previous_ids_ so that id_for can give each place still present its old
      // id. Places missing from this walk lose theirs when previous_ids_ is cleared.
      previous_ids_ = std::move(ids_);
      ids_.clear();
      nodes_.clear();
    }
    std::size_t budget = kMaxItems;
    // The walk starts at the parent's own level, so a partial layout deep in the tree still stops
    // at kMaxDepth.
    GVariant* tree = layout(parent, item, depth, level_of(parent), names, budget);
    if (full) previous_ids_.clear();
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(u@(ia{sv}av))", revision_, tree));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* wanted = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &wanted);
    const auto names = names_of(wanted);
    auto list = ids_of(ids);
    g_variant_unref(ids);
    g_variant_unref(wanted);
    // An empty id list asks for every item numbered so far.
    if (list.empty()) {
      for (const auto& [id, node] : nodes_) list.push_back(id);
    }
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (const std::int32_t id : list) {
      // Ids with no live item are skipped without an error.
      if (auto item = item_of(id))
        g_variant_builder_add(&out, "(i@a{sv})", id, properties(*item, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(params, "(i&s)", &id, &property);
    auto item = item_of(id);
    if (!item) return fail_unknown(invocation, id);
    // The dictionary is built for the one name and sunk, so it can be freed once the value is
    // taken out. A name the item does not set, such as enabled on an enabled item, leads to the
    // error below.
    GVariant* props = g_variant_ref_sink(properties(*item, {property}));
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(props);
    if (value == nullptr) {
      return g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.InvalidArgs",
          fmt::format("menu item {} has no property {}", id, property).c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* kind = nullptr;
    // The event's data and timestamp are not read.
    g_variant_get(params, "(i&svu)", &id, &kind, nullptr, nullptr);
    if (!event(id, kind)) return fail_unknown(invocation, id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* kind = nullptr;
    // Events are handled in order; unknown ids go into idErrors instead of failing the whole call.
    while (g_variant_iter_next(events, "(i&svu)", &id, &kind, nullptr, nullptr)) {
      if (!event(id, kind)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!item_of(id)) return fail_unknown(invocation, id);
    // The layout is announced whenever it changes: nothing to bring up to date first.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (const std::int32_t id : ids_of(ids)) {
      if (!item_of(id)) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(ids);
    // No item ever needs updating, so updatesNeeded is always empty and only unknown ids are
    // reported.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod",
                                               fmt::format("no method {}", name).c_str());
  }
}

GVariant* DBusMenu::property(std::string_view property) {
  // Names the version 3 of the dbusmenu protocol that this object answers to.
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  // Any name other than the three above gets this value, an empty string list.
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

}  // namespace zephyn::shell
