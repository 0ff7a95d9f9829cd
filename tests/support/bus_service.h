// A desktop service for tests, written with GDBus: on a connection of its own to a bus, run by
// a GLib loop thread of its own, it exports one object and owns a well-known name, as the
// desktop's daemons do; it goes away (its connection closes, as when their process ends) on
// leave() or with the object.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/dbus_object.h"
#include "shell/glib_loop_thread.h"

typedef struct _GDBusConnection GDBusConnection;

namespace zephyn::testing {

class BusService {
 public:
  struct Object {
    const char* name;           // the well-known name owned
    const char* path;           // where the object is
    const char* introspection;  // its interface, the node's first
    shell::DBusObject::Call call;
    shell::DBusObject::Property property;  // may be empty for an interface without properties
    // Run on the loop thread once the object is exported, before the name is taken.
    std::function<void(GDBusConnection*)> connected = nullptr;
  };

  // Connects to the bus at `address`, exports the object and owns its name; throws
  // std::runtime_error ("<what> did not start[: why]") when it cannot.
  BusService(const std::string& address, Object object, const std::string& what);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Runs `fn` on the loop thread, in order, without waiting.
  void invoke(std::function<void()> fn) { loop_->invoke(std::move(fn)); }
  // Emits a signal of the object; on the loop thread (in a call, or through invoke()). `args`
  // is consumed.
  void emit_signal(const char* signal, GVariant* args) { object_->emit_signal(signal, args); }
  // The service's connection; null once it has left.
  GDBusConnection* connection() const { return connection_; }
  // Closes the connection, after `before` (on the loop thread), and waits for it.
  void leave(std::function<void()> before = nullptr);

 private:
  std::unique_ptr<shell::DBusObject> object_;
  GDBusConnection* connection_ = nullptr;
  unsigned owner_ = 0;
  std::unique_ptr<shell::GlibLoopThread> loop_;
};

}  // namespace zephyn::testing
