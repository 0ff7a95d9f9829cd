#include "shell/bus_connect.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>

namespace zephyn::shell {
namespace {

std::string reason_of(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// One attempt. Everything but `address` and `worker_cancel` is touched only on the caller's
// context; the worker reads those two, which do not change.
struct Attempt {
  std::string address;
  BusConnected done;
  GCancellable* worker_cancel = g_cancellable_new();  // the worker's steps give up on it
  GSource* timer = nullptr;
  GSource* cancel_watch = nullptr;
  bool answered = false;
  bool worker_done = false;

  ~Attempt() { g_object_unref(worker_cancel); }

  void answer(Result<GDBusConnection*, std::string> result) {
    answered = true;
    for (GSource** s : {&timer, &cancel_watch}) {
      if (*s == nullptr) continue;
      g_source_destroy(*s);
      g_source_unref(*s);
      *s = nullptr;
    }
    // The worker, if still at it, stops at its next step; what it makes then is let go.
    if (!result) g_cancellable_cancel(worker_cancel);
    BusConnected call = std::move(done);
    call(std::move(result));
  }
};

using Shared = std::shared_ptr<Attempt>;

// The session bus's address as the environment named it, when guard_session_bus() pointed the
// libraries elsewhere.
std::mutex g_session_mu;
std::string g_session_address;

std::string kept_session_address() {
  std::lock_guard lock(g_session_mu);
  return g_session_address;
}

void free_shared(gpointer data) { delete static_cast<Shared*>(data); }

void run_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  Attempt& a = **static_cast<Shared*>(data);
  GError* error = nullptr;
  std::string address = a.address;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, a.worker_cancel, &error);
    if (found == nullptr) return g_task_return_error(task, error);
    address = found;
    g_free(found);
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, a.worker_cancel, &error);
  if (c == nullptr) return g_task_return_error(task, error);
  // A connection nobody takes is closed with its last reference, not left to end the
  // process when the bus goes away.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  g_task_return_pointer(task, c, g_object_unref);
}

void on_worker_done(GObject*, GAsyncResult* result, gpointer data) {
  Shared a = *static_cast<Shared*>(data);
  delete static_cast<Shared*>(data);
  a->worker_done = true;
  GError* error = nullptr;
  auto* c = static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &error));
  if (a->answered) {
    close_bus(c);
    if (error) g_error_free(error);
    return;
  }
  if (c == nullptr) return a->answer(Err(reason_of(error)));
  a->answer(c);
}

Shared start(std::string address, BusConnected done, GCancellable* cancel) {
  auto a = std::make_shared<Attempt>();
  a->address = address.empty() ? kept_session_address() : std::move(address);
  a->done = std::move(done);
  GMainContext* context = g_main_context_ref_thread_default();

  a->timer = g_timeout_source_new(kBusConnectTimeoutMs);
  g_source_set_callback(
      a->timer,
      [](gpointer data) {
        Shared a = *static_cast<Shared*>(data);
        if (!a->answered) a->answer(Err(std::string(kBusTimeoutReason)));
        return G_SOURCE_REMOVE;
      },
      new Shared(a), free_shared);
  g_source_attach(a->timer, context);

  if (cancel != nullptr) {
    // Heard on our own context, whichever thread cancels.
    a->cancel_watch = g_cancellable_source_new(cancel);
    g_source_set_callback(a->cancel_watch,
                          // A cancellable's source calls back with the cancellable first.
                          reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(
                              +[](GCancellable*, gpointer data) -> gboolean {
                                Shared a = *static_cast<Shared*>(data);
                                if (!a->answered)
                                  a->answer(Err(std::string("the connection was cancelled")));
                                return G_SOURCE_REMOVE;
                              })),
                          new Shared(a), free_shared);
    g_source_attach(a->cancel_watch, context);
  }
  g_main_context_unref(context);

  // The task answers on the context that is the thread default now.
  GTask* task = g_task_new(nullptr, nullptr, on_worker_done, new Shared(a));
  g_task_set_task_data(task, new Shared(a), free_shared);
  g_task_run_in_thread(task, run_worker);
  g_object_unref(task);
  return a;
}

}  // namespace

void connect_bus(std::string address, BusConnected done, GCancellable* cancel) {
  start(std::move(address), std::move(done), cancel);
}

Result<GDBusConnection*, std::string> connect_bus_sync(std::string address) {
  GMainContext* context = g_main_context_new();
  // The headless program opens GLib at its first use: where it cannot, there is no loop.
  if (context == nullptr) return Err(std::string("GLib could not be loaded"));
  g_main_context_push_thread_default(context);
  std::optional<Result<GDBusConnection*, std::string>> got;
  Shared a = start(
      std::move(address),
      [&](Result<GDBusConnection*, std::string> r) { got.emplace(std::move(r)); }, nullptr);
  // Past the answer, until the worker is done too (a worker past its time gives up at its
  // next step): what it made is let go of here, not left on a context nobody runs.
  while (!got || !a->worker_done) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return std::move(*got);
}

std::optional<std::string> guard_session_bus() {
  const char* named = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (named == nullptr || *named == '\0' || named == kUnreachableBus) return std::nullopt;
  const std::string address = named;
  auto probe = connect_bus_sync(address);
  if (probe) {
    close_bus(*probe);
    return std::nullopt;
  }
  // A bus that is not there fails every library at once: nothing to guard against.
  if (probe.error() != kBusTimeoutReason) return std::nullopt;
  {
    std::lock_guard lock(g_session_mu);
    g_session_address = address;
  }
  g_setenv("DBUS_SESSION_BUS_ADDRESS", std::string(kUnreachableBus).c_str(), TRUE);
  return probe.error();
}

void close_bus(GDBusConnection* connection) {
  if (connection == nullptr) return;
  if (!g_dbus_connection_is_closed(connection))
    g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace zephyn::shell
