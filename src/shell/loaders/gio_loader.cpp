// GLib/GIO entry points of the headless program, forwarded to libgio (and the libgobject and
// libglib it brings) opened at the first display-settings read: nothing before the first
// window needs them, and loading the ten libraries of that tree was a large part of start-up.
// Only the headless program links this file; the GTK program links GLib itself.
#include <gio/gio.h>

#include "base/dynamic_library.h"

namespace {

// clang-format off
#define GIO_ENTRY_POINTS(X)                                                                    \
  X(g_main_context_invoke) X(g_main_context_new) X(g_main_context_pop_thread_default)         \
  X(g_main_context_push_thread_default) X(g_main_context_unref) X(g_main_loop_new)             \
  X(g_main_loop_quit) X(g_main_loop_run) X(g_main_loop_unref) X(g_object_unref)                \
  X(g_settings_get_double) X(g_settings_new_full) X(g_settings_schema_has_key)                 \
  X(g_settings_schema_source_get_default) X(g_settings_schema_source_lookup)                   \
  X(g_settings_schema_unref) X(g_signal_connect_data) X(g_signal_handlers_disconnect_matched)   \
  X(g_bus_get_sync) X(g_dbus_connection_emit_signal)        \
  X(g_dbus_connection_flush_sync) X(g_error_free) X(g_variant_new_array)                       \
  X(g_variant_new_boolean) X(g_variant_new_dict_entry) X(g_variant_new_int64)                  \
  X(g_variant_new_string) X(g_variant_new_tuple) X(g_variant_new_variant)
// clang-format on

struct Gio {
  // Each name in GIO_ENTRY_POINTS becomes a member through ZEPHYN_ENTRY_POINT, and the loader
  // below expands the same list with ZEPHYN_BIND_ENTRY_POINT, so a name added to the list is both
  // declared and bound.
  GIO_ENTRY_POINTS(ZEPHYN_ENTRY_POINT)
};

// A function-local static is initialised on the first call only, and C++ makes that happen once
// even when threads race to it. Every later forwarder call gets the same api, loaded or not, so
// the library is opened at most once.
const zephyn::LibraryApi<Gio>& gio() {
  static const auto api = zephyn::load_library<Gio>(
      "libgio-2.0.so.0",
      [](auto& library, auto& api) { GIO_ENTRY_POINTS(ZEPHYN_BIND_ENTRY_POINT) });
  return api;
}

}  // namespace

// Without the library the settings source is missing, which the caller already reads as "no
// text scale"; every other call then has nothing to act on.
ZEPHYN_FORWARDER GSettingsSchemaSource* g_settings_schema_source_get_default() {
  // Each forwarder below tests loaded() before its call and answers null, FALSE, 0 or 0.0, or does
  // nothing, when the library is missing.
  return gio().loaded() ? gio().g_settings_schema_source_get_default() : nullptr;
}
ZEPHYN_FORWARDER GSettingsSchema* g_settings_schema_source_lookup(GSettingsSchemaSource* source,
                                                                  const gchar* schema_id,
                                                                  gboolean recursive) {
  return gio().loaded() ? gio().g_settings_schema_source_lookup(source, schema_id, recursive)
                        : nullptr;
}
ZEPHYN_FORWARDER gboolean g_settings_schema_has_key(GSettingsSchema* schema, const gchar* name) {
  // FALSE here reads the same as a schema that lacks the key.
  return gio().loaded() ? gio().g_settings_schema_has_key(schema, name) : FALSE;
}
ZEPHYN_FORWARDER void g_settings_schema_unref(GSettingsSchema* schema) {
  // Without the library no schema could have been handed out, so there is nothing to release.
  if (gio().loaded()) gio().g_settings_schema_unref(schema);
}
ZEPHYN_FORWARDER GSettings* g_settings_new_full(GSettingsSchema* schema, GSettingsBackend* backend,
                                                const gchar* path) {
  return gio().loaded() ? gio().g_settings_new_full(schema, backend, path) : nullptr;
}
ZEPHYN_FORWARDER gdouble g_settings_get_double(GSettings* settings, const gchar* key) {
  return gio().loaded() ? gio().g_settings_get_double(settings, key) : 0.0;
}
ZEPHYN_FORWARDER GMainContext* g_main_context_new() {
  // A null context here makes the push, invoke, loop and unref forwarders below do nothing with
  // it.
  return gio().loaded() ? gio().g_main_context_new() : nullptr;
}
ZEPHYN_FORWARDER void g_main_context_push_thread_default(GMainContext* context) {
  if (gio().loaded()) gio().g_main_context_push_thread_default(context);
}
ZEPHYN_FORWARDER void g_main_context_pop_thread_default(GMainContext* context) {
  if (gio().loaded()) gio().g_main_context_pop_thread_default(context);
}
ZEPHYN_FORWARDER void g_main_context_invoke(GMainContext* context, GSourceFunc function,
                                            gpointer data) {
  // Without the library the function is never run, so whatever data points to is neither used nor
  // released by this call.
  if (gio().loaded()) gio().g_main_context_invoke(context, function, data);
}
ZEPHYN_FORWARDER void g_main_context_unref(GMainContext* context) {
  if (gio().loaded()) gio().g_main_context_unref(context);
}
ZEPHYN_FORWARDER GMainLoop* g_main_loop_new(GMainContext* context, gboolean is_running) {
  return gio().loaded() ? gio().g_main_loop_new(context, is_running) : nullptr;
}
ZEPHYN_FORWARDER void g_main_loop_run(GMainLoop* loop) {
  // Without the library this returns at once instead of blocking, so a thread meant to run the
  // loop goes straight on.
  if (gio().loaded()) gio().g_main_loop_run(loop);
}
ZEPHYN_FORWARDER void g_main_loop_quit(GMainLoop* loop) {
  if (gio().loaded()) gio().g_main_loop_quit(loop);
}
ZEPHYN_FORWARDER void g_main_loop_unref(GMainLoop* loop) {
  if (gio().loaded()) gio().g_main_loop_unref(loop);
}
ZEPHYN_FORWARDER void g_object_unref(gpointer object) {
  // Also the release the badge code uses for a closed bus connection; without the library no
  // object exists to release.
  if (gio().loaded()) gio().g_object_unref(object);
}
ZEPHYN_FORWARDER gulong g_signal_connect_data(gpointer instance, const gchar* detailed_signal,
                                              GCallback handler, gpointer data,
                                              GClosureNotify destroy_data,
                                              GConnectFlags connect_flags) {
  // GObject never hands out 0 as a handler id, so 0 tells the caller that no handler was
  // connected.
  return gio().loaded() ? gio().g_signal_connect_data(instance, detailed_signal, handler, data,
                                                      destroy_data, connect_flags)
                        : 0;
}
ZEPHYN_FORWARDER guint g_signal_handlers_disconnect_matched(gpointer instance,
                                                            GSignalMatchType mask, guint signal_id,
                                                            GQuark detail, GClosure* closure,
                                                            gpointer func, gpointer data) {
  // The result counts the handlers disconnected, so 0 without the library matches having found
  // none.
  return gio().loaded() ? gio().g_signal_handlers_disconnect_matched(instance, mask, signal_id,
                                                                     detail, closure, func, data)
                        : 0;
}

// The launcher badge's bus: without the library there is no bus, which its caller logs.
ZEPHYN_FORWARDER GDBusConnection* g_bus_get_sync(GBusType bus_type, GCancellable* cancellable,
                                                 GError** error) {
  // The error out-parameter is left as it was when the library is missing: the caller gets a null
  // connection with no GError filled in.
  return gio().loaded() ? gio().g_bus_get_sync(bus_type, cancellable, error) : nullptr;
}
ZEPHYN_FORWARDER gboolean g_dbus_connection_emit_signal(
    GDBusConnection* connection, const gchar* destination_bus_name, const gchar* object_path,
    const gchar* interface_name, const gchar* signal_name, GVariant* parameters, GError** error) {
  // FALSE with the error left unset; the badge sender then logs its fallback text instead of a
  // GError message.
  return gio().loaded()
             ? gio().g_dbus_connection_emit_signal(connection, destination_bus_name, object_path,
                                                   interface_name, signal_name, parameters, error)
             : FALSE;
}
ZEPHYN_FORWARDER gboolean g_dbus_connection_flush_sync(GDBusConnection* connection,
                                                       GCancellable* cancellable, GError** error) {
  // Answers like a flush that failed when the library is missing.
  return gio().loaded() ? gio().g_dbus_connection_flush_sync(connection, cancellable, error)
                        : FALSE;
}
ZEPHYN_FORWARDER void g_error_free(GError* error) {
  // These forwarders make no GError without the library, so none can reach here to be freed.
  if (gio().loaded()) gio().g_error_free(error);
}
ZEPHYN_FORWARDER GVariant* g_variant_new_array(const GVariantType* child_type,
                                               GVariant* const* children, gsize n_children) {
  // The GVariant builders return null without the library. With it, each new GVariant is floating,
  // so the container or call that takes it owns it.
  return gio().loaded() ? gio().g_variant_new_array(child_type, children, n_children) : nullptr;
}
ZEPHYN_FORWARDER GVariant* g_variant_new_boolean(gboolean value) {
  return gio().loaded() ? gio().g_variant_new_boolean(value) : nullptr;
}
ZEPHYN_FORWARDER GVariant* g_variant_new_dict_entry(GVariant* key, GVariant* value) {
  return gio().loaded() ? gio().g_variant_new_dict_entry(key, value) : nullptr;
}
ZEPHYN_FORWARDER GVariant* g_variant_new_int64(gint64 value) {
  return gio().loaded() ? gio().g_variant_new_int64(value) : nullptr;
}
ZEPHYN_FORWARDER GVariant* g_variant_new_string(const gchar* string) {
  return gio().loaded() ? gio().g_variant_new_string(string) : nullptr;
}
ZEPHYN_FORWARDER GVariant* g_variant_new_tuple(GVariant* const* children, gsize n_children) {
  return gio().loaded() ? gio().g_variant_new_tuple(children, n_children) : nullptr;
}
ZEPHYN_FORWARDER GVariant* g_variant_new_variant(GVariant* value) {
  return gio().loaded() ? gio().g_variant_new_variant(value) : nullptr;
}
