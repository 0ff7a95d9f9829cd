#include "support/notification_server.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace zephyn::testing {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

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

struct NotificationServer::Loop {
  static void method_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
      Notify n;
      const gchar *app_name, *icon, *summary, *body;
      GVariantIter* actions;
      GVariantIter* hints;
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app_name, &n.replaces_id, &icon, &summary,
                    &body, &actions, &hints, &n.expire_timeout);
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
        std::lock_guard lock(self->mu_);
        n.id = n.replaces_id != 0 ? n.replaces_id : self->next_id_++;
        self->notifies_.push_back(n);
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else if (g_strcmp0(method, "CloseNotification") == 0) {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      {
        std::lock_guard lock(self->mu_);
        self->close_calls_.push_back(id);
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, "NotificationClosed",
                                    g_variant_new("(uu)", id, 3u), nullptr);
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps[] = {"actions", "body", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "test-server", "zephyn-tests", "1", "1.2"));
    }
  }
};

NotificationServer::NotificationServer(const std::string& address)
    : loop_(std::make_unique<shell::GlibLoopThread>()) {
  std::promise<std::string> started;  // empty: the name is ours
  auto result = started.get_future();
  loop_->invoke([this, address, &started] {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      started.set_value(error->message);
      g_error_free(error);
      return;
    }
    static const GDBusInterfaceVTable vtable{&Loop::method_call, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    registration_ = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    struct Owning {
      std::promise<std::string>* started;
    };
    owner_ = g_bus_own_name_on_connection(
        connection_, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* o = static_cast<Owning*>(data);
          if (o->started) o->started->set_value({});
          o->started = nullptr;
        },
        [](GDBusConnection*, const gchar* name, gpointer data) {
          auto* o = static_cast<Owning*>(data);
          if (o->started) o->started->set_value(std::string("could not own ") + name);
          o->started = nullptr;
        },
        new Owning{&started}, [](gpointer data) { delete static_cast<Owning*>(data); });
  });
  if (result.wait_for(kWait) != std::future_status::ready)
    throw std::runtime_error("the notification server did not start");
  if (auto why = result.get(); !why.empty())
    throw std::runtime_error("the notification server did not start: " + why);
}

NotificationServer::~NotificationServer() {
  loop_->invoke([this] {
    if (connection_ == nullptr) return;
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  });
  loop_.reset();
}

std::vector<NotificationServer::Notify> NotificationServer::wait_for_notifies(std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWait, [&] { return notifies_.size() >= n; });
  return notifies_;
}

std::vector<std::uint32_t> NotificationServer::wait_for_close_calls(std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWait, [&] { return close_calls_.size() >= n; });
  return close_calls_;
}

void NotificationServer::invoke_action(std::uint32_t id, const std::string& action) {
  loop_->invoke([this, id, action] {
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
  });
}

void NotificationServer::close(std::uint32_t id, std::uint32_t reason) {
  loop_->invoke([this, id, reason] {
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, "NotificationClosed",
                                  g_variant_new("(uu)", id, reason), nullptr);
  });
}

}  // namespace zephyn::testing
