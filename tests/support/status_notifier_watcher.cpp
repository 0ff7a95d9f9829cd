/*
 * Plays a StatusNotifierWatcher on a test bus through BusService. Method calls, property reads and
 * signals arrive on the GDBus loop thread and are recorded under mu_, while the test thread waits
 * on cv_ for counts to be reached and makes its own blocking calls on the same connection.
 * Questions about a registered host are counted in a process-wide table keyed by the watcher's
 * address, so a message filter, which GDBus may still run after removing it, can count them
 * without touching the object. In Silent mode that filter swallows the questions so they are never
 * answered. Each wait gives up after ten seconds and returns what has come so far.
 */
#include "support/status_notifier_watcher.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace zephyn::testing {
namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";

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

// How often each watcher was asked whether a panel has registered, by the watcher's address.
// GDBus runs a filter on its worker thread and may still run it after the filter is removed,
// so the filter never touches the watcher itself, only this, which is never destroyed.
struct HostQuestions {
  std::mutex mu;
  std::condition_variable cv;
  std::map<const void*, std::size_t> asked;  // an entry while its watcher is there
};

// Built once on first use, even when two threads arrive together, and never freed, so no
// destructor runs at exit.
HostQuestions& host_questions() {
  static auto* questions = new HostQuestions;
  return *questions;
}

// Only a watcher still in the table is counted: once its destructor erases the entry, a late
// filter call changes nothing.
void count_host_question(const void* watcher) {
  HostQuestions& q = host_questions();
  std::lock_guard lock(q.mu);
  if (auto it = q.asked.find(watcher); it != q.asked.end()) ++it->second;
  q.cv.notify_all();
}

// Takes ownership of whichever it is given and expects exactly one: on failure it strips the
// remote-error prefix GDBus adds, keeps the message and frees the error; on success it prints the
// value with type annotations and unrefs it.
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

// Registered answers true and None false, while Silent answers nothing. The setup lambda enters
// this watcher in the question table, subscribes to every signal on the bus (all match arguments
// null), and adds the dropping filter only when silent.
StatusNotifierWatcher::StatusNotifierWatcher(const std::string& address, Host host)
    : silent_(host == Host::Silent),
      host_(host == Host::Registered),
      service_(
          address,
          {kName, kPath, kIntrospection, std::bind_front(&StatusNotifierWatcher::on_call, this),
           std::bind_front(&StatusNotifierWatcher::on_property, this),
           [this](GDBusConnection* connection) {
             {
               // Before the name is owned, so before anyone can ask.
               HostQuestions& q = host_questions();
               std::lock_guard lock(q.mu);
               q.asked.emplace(this, 0);
             }
             subscription_ = g_dbus_connection_signal_subscribe(
                 connection, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                 [](GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                    const gchar* member, GVariant* params, gpointer self) {
                   // The subscription's user data is the raw this; leave() unsubscribes before the
                   // object goes.
                   static_cast<StatusNotifierWatcher*>(self)->on_signal(interface, member, params);
                 },
                 this, nullptr);
             // Runs on GDBus's worker thread, ahead of the object's own handling.
             if (silent_)
               g_dbus_connection_add_filter(connection, &StatusNotifierWatcher::drop_host_question,
                                            this, nullptr);
           }},
          "the watcher") {}

// leave() closes the connection first so no new call can count this watcher; erasing the entry
// then stops any late filter call from counting it.
StatusNotifierWatcher::~StatusNotifierWatcher() {
  leave();
  HostQuestions& q = host_questions();
  std::lock_guard lock(q.mu);
  q.asked.erase(this);
}

// Lets every message through except an incoming Get whose body is two strings naming
// IsStatusNotifierHostRegistered. That one is unreffed and nullptr returned, which makes GDBus
// drop it, so no reply is sent and the caller waits until its own timeout.
GDBusMessage* StatusNotifierWatcher::drop_host_question(GDBusConnection*, GDBusMessage* message,
                                                        gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_member(message), "Get") != 0)
    return message;
  const gchar* interface = nullptr;
  const gchar* name = nullptr;
  GVariant* body = g_dbus_message_get_body(message);
  // The shape is checked first because g_variant_get would fail on a body of any other type.
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) return message;
  g_variant_get(body, "(&s&s)", &interface, &name);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") != 0) return message;
  g_object_unref(message);
  count_host_question(data);
  return nullptr;
}

std::size_t StatusNotifierWatcher::wait_for_host_questions(std::size_t n) {
  HostQuestions& q = host_questions();
  std::unique_lock lock(q.mu);
  // Returns the count reached, which is below n when the ten seconds ran out.
  q.cv.wait_for(lock, kWait, [&] { return q.asked[this] >= n; });
  return q.asked[this];
}

void StatusNotifierWatcher::on_call(std::string_view method, GVariant* params,
                                    GDBusMethodInvocation* invocation) {
  const gchar* service = nullptr;
  // Both declared methods take one string, so params are read alike; RegisterStatusNotifierHost
  // only gets an empty reply.
  g_variant_get(params, "(&s)", &service);
  if (method == "RegisterStatusNotifierItem") {
    // A path alone names an object of the caller's.
    const char* sender = g_dbus_method_invocation_get_sender(invocation);
    // A bare path such as "/StatusNotifierItem" from sender ":1.5" is recorded as
    // ":1.5/StatusNotifierItem"; a bus name is kept as given.
    const std::string name = service[0] == '/' ? std::string(sender) + service : service;
    {
      std::lock_guard lock(mu_);
      items_.push_back(name);
    }
    cv_.notify_all();
    service_.emit_signal("StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::on_property(std::string_view name) {
  // Counting here covers the Registered and None modes; in Silent mode the filter drops the
  // question before it gets here.
  if (name == "IsStatusNotifierHostRegistered") {
    count_host_question(this);
    return g_variant_new_boolean(host_);
  }
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // The only other declared property, RegisteredStatusNotifierItems, is built from items_ under
  // the lock.
  std::lock_guard lock(mu_);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& item : items_) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

void StatusNotifierWatcher::on_signal(const char* interface, const char* member, GVariant* params) {
  // The subscription delivers everything on the bus, the watcher's own signals included, so only
  // those from items and their menus are kept.
  if (g_strcmp0(interface, "org.kde.StatusNotifierItem") != 0 &&
      g_strcmp0(interface, "com.canonical.dbusmenu") != 0)
    return;
  // FALSE prints without type annotations, unlike text_of.
  gchar* args = g_variant_print(params, FALSE);
  {
    std::lock_guard lock(mu_);
    signals_.push_back(std::string(member) + " " + args);
  }
  g_free(args);
  cv_.notify_all();
}

void StatusNotifierWatcher::leave() {
  service_.leave(
      [this] { g_dbus_connection_signal_unsubscribe(service_.connection(), subscription_); });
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

// Runs on the loop thread through invoke, since on_property reads host_ there without the mutex.
void StatusNotifierWatcher::register_host() {
  service_.invoke([this] {
    host_ = true;
    service_.emit_signal("StatusNotifierHostRegistered", nullptr);
  });
}

std::string StatusNotifierWatcher::call(const std::string& service, const std::string& path,
                                        const std::string& interface, const std::string& method,
                                        GVariant* args) {
  GError* error = nullptr;
  // Blocks the test thread for up to 10000 ms while the loop thread goes on serving.
  GVariant* reply = g_dbus_connection_call_sync(
      service_.connection(), service.c_str(), path.c_str(), interface.c_str(), method.c_str(), args,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  return text_of(reply, error);
}

std::string StatusNotifierWatcher::property(const std::string& service, const std::string& path,
                                            const std::string& interface, const std::string& name) {
  GError* error = nullptr;
  // Giving the expected reply type "(v)" makes GDBus fail any reply of another shape, so the
  // unwrapping below can rely on it; the inner value is then printed with its type.
  GVariant* reply = g_dbus_connection_call_sync(
      service_.connection(), service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", interface.c_str(), name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) return text_of(nullptr, error);
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return text_of(value, nullptr);
}

}  // namespace zephyn::testing
