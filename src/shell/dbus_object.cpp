/*
 * Exports one D-Bus interface on behalf of an owner. The interface is read from the introspection
 * XML, and a static vtable forwards method calls and property reads to the owner's callbacks
 * through the object pointer. Signals go out only between publish and withdraw; withdraw and the
 * destructor unregister the object and release the connection reference.
 */
#include "shell/dbus_object.h"

#include <gio/gio.h>

namespace zephyn::shell {

DBusObject::DBusObject(const char* introspection, Call call, Property property)
    : node_(g_dbus_node_info_new_for_xml(introspection, nullptr)),
      call_(std::move(call)),
      property_(std::move(property)) {}

DBusObject::~DBusObject() {
  withdraw();
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
}

Result<void, std::string> DBusObject::publish(GDBusConnection* connection,
                                              const std::string& path) {
  withdraw();
  // The vtable is static and shared; each registration passes this as user data, which is how a
  // call finds its object.
  static const GDBusInterfaceVTable vtable{
      [](GDBusConnection*, const char*, const char*, const char*, const char* method,
         GVariant* params, GDBusMethodInvocation* invocation,
         void* self) { static_cast<DBusObject*>(self)->call_(method, params, invocation); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
         void* self) { return static_cast<DBusObject*>(self)->property_(name); },
      nullptr,
      {}};
  GError* error = nullptr;
  // Only the node's first interface is registered.
  registration_ = g_dbus_connection_register_object(connection, path.c_str(), node_->interfaces[0],
                                                    &vtable, this, nullptr, &error);
  if (registration_ == 0) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return Err(std::move(text));
  }
  // A reference is held so the connection stays alive for the registration until withdraw.
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  path_ = path;
  return {};
}

void DBusObject::withdraw() {
  if (connection_ == nullptr) return;
  g_dbus_connection_unregister_object(connection_, registration_);
  g_object_unref(connection_);
  connection_ = nullptr;
  registration_ = 0;
  path_.clear();
}

void DBusObject::emit_signal(const char* signal, GVariant* args) const {
  if (connection_ == nullptr) {
    // Sinking and then unreffing frees a floating args, so the caller's value is consumed whether
    // or not a signal is sent.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), node_->interfaces[0]->name,
                                signal, args, nullptr);
}

}  // namespace zephyn::shell
