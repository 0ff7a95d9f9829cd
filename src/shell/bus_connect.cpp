#include "shell/bus_connect.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace zephyn::shell {
namespace {

// What the worker made, handed back under our own lock: GLib orders its own hand-overs with
// futexes the thread checker cannot see, so none of ours goes through them.
struct Handoff {
  std::mutex mu;
  bool ready = false;                     // the worker is done
  GDBusConnection* connection = nullptr;  // the worker's until the caller takes it
  std::string error;
  // The caller's context while its source listens, woken when the worker is done. Cleared
  // (under mu) when the source goes, so the worker never wakes a context that is gone.
  GMainContext* context = nullptr;
};

// The worker's own: a copy of the address and a reference to the cancellable its steps give
// up on. It touches nothing of the caller's but the hand-over.
struct Job {
  std::string address;
  GCancellable* cancel;
  std::shared_ptr<Handoff> handoff;
};

std::string reason_of(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

Result<GDBusConnection*, std::string> connect_now(const std::string& named, GCancellable* cancel) {
  GError* error = nullptr;
  std::string address = named;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
    if (found == nullptr) return Err(reason_of(error));
    address = found;
    g_free(found);
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error);
  if (c == nullptr) return Err(reason_of(error));
  // A connection nobody takes is closed with its last reference, not left to end the
  // process when the bus goes away.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

void run_worker(Job job) {
  auto made = connect_now(job.address, job.cancel);
  g_object_unref(job.cancel);
  Handoff& h = *job.handoff;
  std::unique_lock lock(h.mu);
  h.ready = true;
  if (h.context == nullptr) {
    // The caller's loop is gone: nobody will take what was made.
    lock.unlock();
    if (made) close_bus(*made);
    return;
  }
  if (made) {
    h.connection = *made;
  } else {
    h.error = std::move(made).error();
  }
  // Under the lock: the caller's source clears the context before the context goes.
  g_main_context_wakeup(h.context);
}

// A source on the caller's context that is ready once the worker is done. It looks at the
// hand-over itself, under its lock, each time the context polls.
struct DoneSource {
  GSource source;
  std::shared_ptr<Handoff>* handoff;
};

bool worker_ready(GSource* s) {
  Handoff& h = **reinterpret_cast<DoneSource*>(s)->handoff;
  std::lock_guard lock(h.mu);
  return h.ready;
}

GSourceFuncs done_source_funcs = {
    [](GSource* s, gint* timeout) -> gboolean {
      *timeout = -1;
      return worker_ready(s);
    },
    [](GSource* s) -> gboolean { return worker_ready(s); },
    [](GSource*, GSourceFunc callback, gpointer data) -> gboolean { return callback(data); },
    [](GSource* s) {
      auto* done = reinterpret_cast<DoneSource*>(s);
      GDBusConnection* untaken = nullptr;
      {
        std::lock_guard lock((*done->handoff)->mu);
        (*done->handoff)->context = nullptr;
        untaken = std::exchange((*done->handoff)->connection, nullptr);
      }
      // The context went before its loop took what the worker made.
      close_bus(untaken);
      delete done->handoff;
    },
    nullptr,
    nullptr,
};

// One attempt, touched only on the caller's context.
struct Attempt {
  BusConnected done;
  std::shared_ptr<Handoff> handoff = std::make_shared<Handoff>();
  GCancellable* worker_cancel = g_cancellable_new();  // the worker's steps give up on it
  GSource* timer = nullptr;
  GSource* cancel_watch = nullptr;
  bool answered = false;
  bool worker_done = false;

  // Also when the caller's context goes before the attempt answers: its sources then go with
  // the attempt.
  ~Attempt() {
    let_go_of_sources();
    g_object_unref(worker_cancel);
  }

  void let_go_of_sources() {
    for (GSource** s : {&timer, &cancel_watch}) {
      if (*s == nullptr) continue;
      g_source_destroy(*s);
      g_source_unref(*s);
      *s = nullptr;
    }
  }

  void answer(Result<GDBusConnection*, std::string> result) {
    answered = true;
    let_go_of_sources();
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

gboolean on_worker_done(gpointer data) {
  Shared a = *static_cast<Shared*>(data);
  a->worker_done = true;
  Result<GDBusConnection*, std::string> made = Err(std::string());
  {
    Handoff& h = *a->handoff;
    std::lock_guard lock(h.mu);
    if (h.connection != nullptr) {
      made = std::exchange(h.connection, nullptr);
    } else {
      made = Err(std::move(h.error));
    }
  }
  if (a->answered) {
    if (made) close_bus(*made);
    return G_SOURCE_REMOVE;
  }
  a->answer(std::move(made));
  return G_SOURCE_REMOVE;
}

Shared start(std::string address, BusConnected done, GCancellable* cancel) {
  auto a = std::make_shared<Attempt>();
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

  // The answer comes on the context that is the thread default now.
  a->handoff->context = context;
  auto* source =
      reinterpret_cast<DoneSource*>(g_source_new(&done_source_funcs, sizeof(DoneSource)));
  if (source == nullptr) {
    // GLib could not be loaded (the headless program opens it at first use): no loop would
    // ever hear the worker.
    g_main_context_unref(context);
    return a;
  }
  source->handoff = new std::shared_ptr<Handoff>(a->handoff);
  g_source_set_callback(&source->source, &on_worker_done, new Shared(a), free_shared);
  g_source_attach(&source->source, context);
  g_source_unref(&source->source);
  g_main_context_unref(context);

  Job job{address.empty() ? kept_session_address() : std::move(address),
          static_cast<GCancellable*>(g_object_ref(a->worker_cancel)), a->handoff};
  try {
    std::thread(run_worker, std::move(job)).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the attempt answers with why, on the caller's context as always.
    g_object_unref(job.cancel);
    std::lock_guard lock(a->handoff->mu);
    a->handoff->ready = true;
    a->handoff->error = e.what();
  }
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
