/*
 * Brings up a bus service on its own GLib loop thread and takes it down again. The constructor
 * queues one closure on that loop: it connects to the bus, exports the object, runs the optional
 * connected hook and asks for the name. It then blocks on a promise that receives an empty string
 * once the name is acquired, or otherwise the reason it failed. leave() queues the teardown on the
 * same loop and waits for it. The destructor calls leave() before stopping the loop.
 */
#include "support/bus_service.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace zephyn::testing {

BusService::BusService(const std::string& address, Object object, const std::string& what)
    : object_(std::make_unique<shell::DBusObject>(object.introspection, std::move(object.call),
                                                  std::move(object.property))),
      loop_(std::make_unique<shell::GlibLoopThread>()) {
  // Shared because the queued closure and the bus-name callbacks each keep their own reference to
  // it.
  auto started = std::make_shared<std::promise<std::string>>();  // empty: the name is ours
  auto result = started->get_future();
  loop_->invoke([this, address, started, name = object.name, path = object.path,
                 connected = std::move(object.connected)] {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      // The message is copied into the promise before g_error_free releases it.
      started->set_value(error->message);
      g_error_free(error);
      return;
    }
    // Exporting first means the object already exists when the name appears on the bus.
    if (auto exported = object_->publish(connection_, path); !exported) {
      started->set_value(exported.error());
      return;
    }
    if (connected) connected(connection_);
    using Started = std::shared_ptr<std::promise<std::string>>;
    // With DO_NOT_QUEUE, a name that is already owned fires the lost callback at once instead of
    // waiting. Each callback clears its Started after use, so a later acquired or lost event
    // cannot set the promise a second time, which would throw.
    owner_ = g_bus_own_name_on_connection(
        connection_, name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto& s = *static_cast<Started*>(data);
          if (s) s->set_value({});
          s = nullptr;
        },
        [](GDBusConnection*, const gchar* name, gpointer data) {
          auto& s = *static_cast<Started*>(data);
          if (s) s->set_value(std::string("could not own ") + name);
          s = nullptr;
        },
        new Started(started), [](gpointer data) { delete static_cast<Started*>(data); });
  });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error(what + " did not start");
  if (auto why = result.get(); !why.empty())
    throw std::runtime_error(what + " did not start: " + why);
}

BusService::~BusService() {
  leave();
  loop_.reset();
}

// Blocking is what makes capturing `done` by reference hold. The null check turns a second call,
// including the destructor's, into a no-op that only signals `done`.
void BusService::leave(std::function<void()> before) {
  std::promise<void> done;
  loop_->invoke([this, &done, before = std::move(before)] {
    if (connection_ != nullptr) {
      if (before) before();
      if (owner_ != 0) g_bus_unown_name(owner_);
      object_->withdraw();
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
      owner_ = 0;
    }
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace zephyn::testing
