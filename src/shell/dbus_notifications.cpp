/*
 * Sends desktop notifications over D-Bus and passes the server's action and close signals back to
 * the program. DBusNotificationService faces the other threads: show and close are posted to its
 * own GLib loop thread, and subscribe stores the callbacks under a mutex. Bus does the work on
 * that thread. A show becomes Notify arguments with a deadline; it is sent at once if a connection
 * exists, or queued while one is made, and a timer fails queued shows whose deadline passes.
 * in_flight_ counts outstanding asynchronous calls, so stop, run before the loop ends, can spin
 * the loop until every callback that uses the Bus has run.
 */
#include "shell/dbus_notifications.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <deque>
#include <mutex>

#include "shell/bus_connect.h"
#include "shell/glib_loop_thread.h"

namespace zephyn::shell {

std::string notification_service_unavailable_text(std::string_view reason) {
  return fmt::format("notification service is not available: {}", reason);
}

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The text of a GDBus error without the remote error's name in front.
std::string error_reason(GError* error) {
  // Takes ownership of error and frees it here, so callers must not use it afterwards. A null
  // error gives a fixed text.
  if (error == nullptr) return "unknown error";
  // Removes the remote error name GDBus puts in front of the message, so only the readable text
  // remains.
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Builds the Notify hints dictionary, adding each key only when the notification sets it. The
// result is floating and is consumed by notify_args.
GVariant* hints_of(const DesktopNotification& n) {
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (n.urgency) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(*n.urgency));
  if (n.suppress_sound)
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  if (n.sound_name)
    g_variant_builder_add(&hints, "{sv}", "sound-name",
                          g_variant_new_string(n.sound_name->c_str()));
  if (!n.desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(n.desktop_entry.c_str()));
  }
  if (n.image && n.image->valid()) {
    const Image& img = *n.image;
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, img.rgba->data(),
                                                 img.rgba->size(), sizeof(std::uint8_t));
    // image-data is width, height, rowstride, has_alpha, bits per sample, channels and pixels,
    // with tightly packed RGBA rows: a 32x32 image gives rowstride 128, 8 bits and 4 channels.
    g_variant_builder_add(&hints, "{sv}", "image-data",
                          g_variant_new("(iiibii@ay)", static_cast<gint32>(img.width),
                                        static_cast<gint32>(img.height),
                                        static_cast<gint32>(img.width * 4), TRUE, 8, 4, pixels));
  }
  return g_variant_builder_end(&hints);
}

// Packs the eight Notify arguments. Actions go in flat as key, label, key, label, and the expiry
// -1 leaves the timeout to the server. The returned tuple is floating.
GVariant* notify_args(const DesktopNotification& n) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& [key, label] : n.actions) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  return g_variant_new("(susssas@a{sv}i)", n.app_name.c_str(), n.replaces_id, n.icon.c_str(),
                       n.summary.c_str(), n.body.c_str(), &actions, hints_of(n), -1);
}

// What lives on the loop's thread and is touched only there.
class Bus {
 public:
  Bus(std::string address, std::function<NotificationSignals()> signals)
      : address_(std::move(address)), signals_(std::move(signals)) {
    // One cancellable for the whole Bus is shared by every call and by the connect, so stop can
    // cancel them all at once.
    cancel_ = g_cancellable_new();
  }

  void show(DesktopNotification n, NotificationService::Shown done) {
    // The deadline is fixed now, before any connecting, so the two seconds cover both the connect
    // and the Notify call.
    Waiting w{notify_args(n), std::move(done), g_get_monotonic_time() + kNotifyTimeoutMs * 1000};
    // notify_args returns a floating value. Sinking it gives the Waiting a real reference, which
    // send or a failure path later drops.
    g_variant_ref_sink(w.args);
    if (connection_ != nullptr) return send(std::move(w));
    waiting_.push_back(std::move(w));
    // connect returns at once while an attempt is under way, so several shows queued together
    // share one attempt.
    connect();
  }

  void close(std::uint32_t id) {
    // With no connection there is nothing to close, and no connection is made for it.
    if (connection_ == nullptr) return;
    // Counted like any call so that stop waits for its callback, which only releases the reply or
    // the error.
    ++in_flight_;
    g_dbus_connection_call(
        connection_, kName, kPath, kInterface, "CloseNotification", g_variant_new("(u)", id),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, cancel_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          if (GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
            g_variant_unref(reply);
          if (error) g_error_free(error);
          --static_cast<Bus*>(data)->in_flight_;
        },
        this);
  }

  // The object goes: every call still out answers (cancelled) before it does.
  void stop(GMainContext* context) {
    // Set first, so a connect that finishes during the wait below closes its new bus instead of
    // adopting it.
    stopping_ = true;
    // Cancelling makes every pending call and the connect finish soon with an error, which is what
    // lets the loop below end.
    g_cancellable_cancel(cancel_);
    fail_waiting("the program is ending");
    while (in_flight_ > 0) g_main_context_iteration(context, TRUE);
    // The timer and connection are released only after every callback has run, since those
    // callbacks touch them.
    stop_timer();
    drop_connection();
    g_object_unref(cancel_);
  }

 private:
  // A show queued until the connection exists: its sunk Notify arguments, the callback to answer,
  // and its deadline.
  struct Waiting {
    GVariant* args;
    NotificationService::Shown done;
    gint64 deadline;  // monotonic microseconds
  };

  void connect() {
    if (connecting_ || stopping_) return;
    // A private connection, used on this thread alone: the process's shared one may answer on
    // another thread's loop. Made on a worker with a time limit, so a bus that takes the
    // connection and never answers fails the shows waiting for it at their deadline, and the
    // next show tries again.
    connecting_ = true;
    // The connect counts as in flight, so stop waits for its callback even when it is cancelled.
    ++in_flight_;
    connect_bus(
        address_,
        [this](Result<GDBusConnection*, std::string> c) {
          --in_flight_;
          connecting_ = false;
          // A failed connect fails every queued show with its reason; the next show starts a new
          // attempt.
          if (!c) return fail_waiting(c.error());
          if (stopping_) return close_bus(*c);
          // The connection arrived in time, so the deadline timer is no longer needed, and queued
          // shows are sent in queue order.
          stop_timer();
          adopt(*c);
          // The queue is emptied before sending, so waiting_ holds nothing once the connection is
          // adopted.
          std::deque<Waiting> queued;
          queued.swap(waiting_);
          for (auto& w : queued) send(std::move(w));
        },
        cancel_);
    // Arms the timer for the earliest queued deadline. If the queue is empty, no timer is armed.
    arm_timer();
  }

  // A bus that takes its time must not hold a page's call past its two seconds: the timer
  // fires at the first waiting show's deadline.
  void arm_timer() {
    stop_timer();
    if (waiting_.empty()) return;
    const gint64 left_us = waiting_.front().deadline - g_get_monotonic_time();
    // The wait is rounded down to whole milliseconds plus one, so the timer never fires before the
    // deadline: 1,500,400 µs left gives 1501 ms. A deadline already past gives 0, which fires on
    // the next iteration.
    timer_ = g_timeout_source_new(static_cast<guint>(left_us > 0 ? left_us / 1000 + 1 : 0));
    g_source_set_callback(
        timer_,
        [](gpointer data) {
          auto* self = static_cast<Bus*>(data);
          // Fails the shows that are due, then arms a new source for the next queued deadline, if
          // any. This source is removed on return.
          self->expire_waiting();
          self->arm_timer();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // Attached to the loop thread's context, the one the Bus runs on.
    g_source_attach(timer_, g_main_context_get_thread_default());
  }

  void stop_timer() {
    if (timer_ == nullptr) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }

  void adopt(GDBusConnection* c) {
    // Takes over the reference from connect_bus; drop_connection releases it.
    connection_ = c;
    // When the connection closes it is dropped, so connection_ becomes null and the next show
    // connects again.
    closed_handler_ = g_signal_connect(
        connection_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
          // Connected again at the next show.
          static_cast<Bus*>(data)->drop_connection();
        }),
        this);
    auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* params, gpointer data) {
      auto* self = static_cast<Bus*>(data);
      // The callbacks are fetched on each signal, so a subscribe from another thread takes effect
      // from the next signal on.
      const NotificationSignals s = self->signals_();
      // Parameters are type-checked before unpacking, so a signal with other argument types is
      // ignored.
      if (g_strcmp0(signal, "ActionInvoked") == 0 &&
          g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        if (s.action_invoked) s.action_invoked(id, action);
      } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                 g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        // Any reason outside 1 to 4 is passed on as 4: a 0 or a 7 from the server becomes 4.
        if (reason < 1 || reason > 4) reason = 4;
        if (s.closed) s.closed(id, static_cast<NotificationCloseReason>(reason));
      }
    };
    // Each subscription matches the service's name, interface, member and object path, so only
    // those two signals from it reach on_signal.
    for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
      subscriptions_.push_back(
          g_dbus_connection_signal_subscribe(connection_, kName, kInterface, signal, kPath, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    }
  }

  void drop_connection() {
    if (connection_ == nullptr) return;
    // Subscriptions and the closed handler are removed before the unref, so no callback can reach
    // this Bus through a connection it no longer holds.
    for (guint sub : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, sub);
    subscriptions_.clear();
    g_signal_handler_disconnect(connection_, closed_handler_);
    // Closed synchronously while still open, since the connection is private to this Bus.
    if (!g_dbus_connection_is_closed(connection_))
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  void send(Waiting w) {
    // Whole milliseconds left before the show's deadline: a show queued for 1.5 s while connecting
    // leaves 500 ms for the Notify call.
    const gint64 left_ms = (w.deadline - g_get_monotonic_time()) / 1000;
    // A deadline already past fails the show without any call. send owns the Waiting, so the
    // argument reference is dropped here.
    if (left_ms <= 0) {
      g_variant_unref(w.args);
      return w.done(Err(notification_service_unavailable_text("no answer within 2 s")));
    }
    // Allocated per call and freed by the callback through unique_ptr; it carries the answer
    // callback across.
    struct Call {
      Bus* bus;
      NotificationService::Shown done;
    };
    ++in_flight_;
    g_dbus_connection_call(
        connection_, kName, kPath, kInterface, "Notify", w.args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(left_ms), cancel_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          --call->bus->in_flight_;
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr)
            return call->done(Err(notification_service_unavailable_text(error_reason(error))));
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          // The answer is the server's id for the notification.
          call->done(id);
        },
        new Call{this, std::move(w.done)});
    // The call holds its own reference to the sunk arguments, so the Waiting's reference is
    // released here.
    g_variant_unref(w.args);
  }

  void expire_waiting() {
    const gint64 now = g_get_monotonic_time();
    // Queue order is deadline order, since every deadline is the show's time plus the same timeout
    // and shows are appended. Expiry therefore stops at the first show not yet due.
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      g_variant_unref(w.args);
      w.done(Err(notification_service_unavailable_text(kBusTimeoutReason)));
    }
  }

  void fail_waiting(const std::string& reason) {
    // Swapped out before the callbacks run, so each queued show is answered exactly once and
    // waiting_ is left empty.
    std::deque<Waiting> queued;
    queued.swap(waiting_);
    for (auto& w : queued) {
      g_variant_unref(w.args);
      w.done(Err(notification_service_unavailable_text(reason)));
    }
    stop_timer();
  }

  const std::string address_;
  const std::function<NotificationSignals()> signals_;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  gulong closed_handler_ = 0;
  std::vector<guint> subscriptions_;
  // True while a connect is outstanding, so a second show does not start another.
  bool connecting_ = false;
  bool stopping_ = false;
  int in_flight_ = 0;  // asynchronous calls whose answer has not run yet
  GSource* timer_ = nullptr;
  std::deque<Waiting> waiting_;  // shows waiting for the connection
};

class DBusNotificationService final : public NotificationService {
 public:
  explicit DBusNotificationService(std::string address)
      : bus_(std::make_unique<Bus>(std::move(address), [this] {
          std::lock_guard lock(mu_);
          return signals_;
        })) {
    // Runs when the loop stops, so Bus::stop can spin the loop's context until the outstanding
    // calls answer.
    loop_.set_before_stop([this] { bus_->stop(loop_.context()); });
  }

  void show(DesktopNotification n, Shown done) override {
    // All Bus work is posted to the loop thread; show and close return before anything is sent.
    loop_.invoke([this, n = std::move(n), done = std::move(done)]() mutable {
      bus_->show(std::move(n), std::move(done));
    });
  }
  void close(std::uint32_t id) override {
    loop_.invoke([this, id] { bus_->close(id); });
  }
  void subscribe(NotificationSignals signals) override {
    std::lock_guard lock(mu_);
    signals_ = std::move(signals);
  }

 private:
  std::mutex mu_;
  NotificationSignals signals_;
  std::unique_ptr<Bus> bus_;
  GlibLoopThread loop_;  // last: stops first, while the rest still exists
};

}  // namespace

std::shared_ptr<NotificationService> make_dbus_notification_service(std::string bus_address) {
  return std::make_shared<DBusNotificationService>(std::move(bus_address));
}

}  // namespace zephyn::shell
