/*
 * Answers the notification interface on a D-Bus address. on_call records Notify and
 * CloseNotification calls under a mutex, wakes waiters, and answers the other queries with fixed
 * values. Tests block in the wait methods for up to ten seconds and raise signals through
 * invoke_action and close.
 */
#include "support/notification_server.h"

#include <gio/gio.h>

#include <chrono>
#include <functional>

namespace zephyn::testing {
namespace {

// Declares the exported methods and signals; their argument types must match the formats on_call
// passes to g_variant_get.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr auto kWait = std::chrono::seconds(10);

}  // namespace

NotificationServer::NotificationServer(const std::string& address)
    : service_(address,
               {"org.freedesktop.Notifications", "/org/freedesktop/Notifications", kIntrospection,
                std::bind_front(&NotificationServer::on_call, this), nullptr},
               "the notification server") {}

NotificationServer::~NotificationServer() = default;

void NotificationServer::on_call(std::string_view method, GVariant* params,
                                 GDBusMethodInvocation* invocation) {
  if (method == "Notify") {
    Notify n;
    const gchar *app_name, *icon, *summary, *body;
    GVariantIter* actions;
    GVariantIter* hints;
    // The & formats borrow strings from params, so they are copied into n; the two iterators are
    // allocated and freed by hand below.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app_name, &n.replaces_id, &icon, &summary, &body,
                  &actions, &hints, &n.expire_timeout);
    n.app_name = app_name;
    n.app_icon = icon;
    n.summary = summary;
    n.body = body;
    const gchar* action;
    while (g_variant_iter_loop(actions, "&s", &action)) n.actions.push_back(action);
    const gchar* key;
    GVariant* value;
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
      // Pixels are long: only their shape is kept.
      gchar* text = g_strcmp0(key, "image-data") == 0 ? g_strdup(g_variant_get_type_string(value))
                                                      : g_variant_print(value, FALSE);
      n.hints[key] = text;
      g_free(text);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      std::lock_guard lock(mu_);
      // A nonzero replaces_id reuses that id and leaves the counter alone: replaces_id 7 gives id
      // 7.
      n.id = n.replaces_id != 0 ? n.replaces_id : next_id_++;
      notifies_.push_back(n);
    }
    // Waiters wake once the record is in the list, before the reply goes back to the caller.
    cv_.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
  } else if (method == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    {
      std::lock_guard lock(mu_);
      close_calls_.push_back(id);
    }
    cv_.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Emitted after the method reply, so the caller sees its call answered before the closed
    // signal.
    service_.emit_signal("NotificationClosed", g_variant_new("(uu)", id, 3u));
  } else if (method == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", "sound", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "test-server", "zephyn-tests", "1", "1.2"));
  }
}

std::vector<NotificationServer::Notify> NotificationServer::wait_for_notifies(std::size_t n) {
  std::unique_lock lock(mu_);
  // The wait gives up after ten seconds, and the caller gets whatever was recorded, so it must
  // check the size itself.
  cv_.wait_for(lock, kWait, [&] { return notifies_.size() >= n; });
  return notifies_;
}

std::vector<std::uint32_t> NotificationServer::wait_for_close_calls(std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWait, [&] { return close_calls_.size() >= n; });
  return close_calls_;
}

void NotificationServer::invoke_action(std::uint32_t id, const std::string& action) {
  // id and action are captured by value, so the lambda keeps its own copy of the text.
  service_.invoke([this, id, action] {
    service_.emit_signal("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
  });
}

void NotificationServer::close(std::uint32_t id, std::uint32_t reason) {
  service_.invoke([this, id, reason] {
    service_.emit_signal("NotificationClosed", g_variant_new("(uu)", id, reason));
  });
}

}  // namespace zephyn::testing
