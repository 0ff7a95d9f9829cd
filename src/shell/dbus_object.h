// One object exported on a D-Bus connection under one interface, as the tray's objects (the
// status notifier item, its dbusmenu) are: the interface read from its introspection text,
// method calls and property reads handed to the owner, and the connection held until the
// object is withdrawn. The calls are answered on the thread-default main context that was
// current when it was published.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GDBusNodeInfo GDBusNodeInfo;
typedef struct _GVariant GVariant;

namespace zephyn::shell {

class DBusObject {
 public:
  // A method call: the handler answers `invocation` itself.
  using Call =
      std::function<void(std::string_view method, GVariant* params, GDBusMethodInvocation*)>;
  // A property read: a new (floating) value.
  using Property = std::function<GVariant*(std::string_view name)>;

  // `introspection`: a node whose first interface is the object's.
  DBusObject(const char* introspection, Call call, Property property);
  ~DBusObject();
  DBusObject(const DBusObject&) = delete;
  DBusObject& operator=(const DBusObject&) = delete;

  // Exports the object at `path` on `connection`, withdrawn from where it was first; the
  // failure is GIO's text.
  Result<void, std::string> publish(GDBusConnection* connection, const std::string& path);
  void withdraw();
  bool published() const { return connection_ != nullptr; }
  // Emits `signal` of the interface from the object; `args` (a tuple, or null for none) is
  // consumed even when the object is not published.
  void emit_signal(const char* signal, GVariant* args) const;

 private:
  GDBusNodeInfo* node_;
  const Call call_;
  const Property property_;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  std::string path_;
};

}  // namespace zephyn::shell
