#include "support/status_notifier_watcher.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace zephyn::testing {
namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kInterface = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

constexpr auto kWait = std::chrono::seconds(10);

std::string text_of(GVariant* value, GError* error) {
  if (value == nullptr) {
    g_dbus_error_strip_remote_error(error);
    std::string out = std::string("error: ") + error->message;
    g_error_free(error);
    return out;
  }
  gchar* printed = g_variant_print(value, TRUE);
  std::string out = printed;
  g_free(printed);
  g_variant_unref(value);
  return out;
}

}  // namespace

struct StatusNotifierWatcher::Loop {
  static void method_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                          const gchar*, const gchar* method, GVariant* params,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // A path alone names an object of the caller's.
      const std::string name = service[0] == '/' ? std::string(sender) + service : service;
      {
        std::lock_guard lock(self->mu_);
        self->items_.push_back(name);
      }
      self->cv_.notify_all();
      g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", name.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(self->host_);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lock(self->mu_);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& item : self->items_) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                        const gchar* member, GVariant* params, gpointer data) {
    if (g_strcmp0(interface, "org.kde.StatusNotifierItem") != 0 &&
        g_strcmp0(interface, "com.canonical.dbusmenu") != 0)
      return;
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    gchar* args = g_variant_print(params, FALSE);
    {
      std::lock_guard lock(self->mu_);
      self->signals_.push_back(std::string(member) + " " + args);
    }
    g_free(args);
    self->cv_.notify_all();
  }
};

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& address, bool host)
    : host_(host), loop_(std::make_unique<shell::GlibLoopThread>()) {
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
    static const GDBusInterfaceVTable vtable{&Loop::method_call, &Loop::get_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    registration_ = g_dbus_connection_register_object(connection_, kPath, node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &Loop::on_signal, this, nullptr);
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
    throw std::runtime_error("the watcher did not start");
  if (auto why = result.get(); !why.empty())
    throw std::runtime_error("the watcher did not start: " + why);
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  leave();
  loop_.reset();
}

void StatusNotifierWatcher::leave() {
  std::promise<void> done;
  loop_->invoke([this, &done] {
    if (connection_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      g_bus_unown_name(owner_);
      g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<std::string> StatusNotifierWatcher::wait_for_items(std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWait, [&] { return items_.size() >= n; });
  return items_;
}

std::vector<std::string> StatusNotifierWatcher::wait_for_signals(std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWait, [&] { return signals_.size() >= n; });
  return signals_;
}

void StatusNotifierWatcher::register_host() {
  loop_->invoke([this] {
    host_ = true;
    g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface,
                                  "StatusNotifierHostRegistered", nullptr, nullptr);
  });
}

std::string StatusNotifierWatcher::call(const std::string& service, const std::string& path,
                                        const std::string& interface, const std::string& method,
                                        GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(),
                                                interface.c_str(), method.c_str(), args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  return text_of(reply, error);
}

std::string StatusNotifierWatcher::property(const std::string& service, const std::string& path,
                                            const std::string& interface, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface.c_str(), name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) return text_of(nullptr, error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return text_of(value, nullptr);
}

}  // namespace zephyn::testing
