#include "shell/launcher_badge.h"

#include <gio/gio.h>

#include <deque>
#include <functional>

#include "base/log.h"
#include "shell/bus_connect.h"
#include "shell/glib_loop_thread.h"

namespace zephyn::shell {
namespace {

constexpr std::string_view kTarget = "zephyn_app_lib::shell::launcher_badge";
constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kObjectPath = "/com/zephyn/pc/LauncherEntry";

// One loop thread for the bus, started at the first badge. The connection is made there with
// a time limit, so neither the caller nor the thread waits on a bus that never answers.
class BadgeBus {
 public:
  static constexpr std::size_t kMaxPending = 16;

  static BadgeBus& get() {
    // Left running to the end of the process, like the bus connection it holds.
    static BadgeBus* const bus = new BadgeBus();
    return *bus;
  }

  void post(std::function<void(GDBusConnection*)> job) {
    loop_->invoke([this, job = std::move(job)]() mutable {
      // Sent in order once connected; a badge is a state, so the oldest of too many go.
      if (pending_.size() == kMaxPending) pending_.pop_front();
      pending_.push_back(std::move(job));
      flush();
    });
  }

 private:
  BadgeBus() : loop_(new GlibLoopThread()) {}

  // Loop thread.
  void flush() {
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    if (connection_ != nullptr) {
      std::deque<std::function<void(GDBusConnection*)>> jobs;
      jobs.swap(pending_);
      for (auto& job : jobs) job(connection_);
      return;
    }
    // Asked again for each badge until there is a bus: a session may start one later.
    if (connecting_) return;
    connecting_ = true;
    connect_bus({}, [this](Result<GDBusConnection*, std::string> c) {
      connecting_ = false;
      if (!c) {
        if (!told_) {
          logging::warn(kTarget, "No session bus for the launcher badge: {}", c.error());
          told_ = true;
        }
        pending_.clear();
        return;
      }
      connection_ = *c;
      flush();
    });
  }

  GlibLoopThread* const loop_;
  // Loop thread only.
  GDBusConnection* connection_ = nullptr;
  bool connecting_ = false;
  bool told_ = false;
  std::deque<std::function<void(GDBusConnection*)>> pending_;
};

GVariant* property(const char* name, GVariant* value) {
  return g_variant_new_dict_entry(g_variant_new_string(name), g_variant_new_variant(value));
}

}  // namespace

std::string launcher_entry_uri(std::string_view desktop_id) {
  return "application://" + std::string(desktop_id);
}

void send_launcher_badge(std::string app_uri, std::optional<std::int64_t> count) {
  BadgeBus::get().post([uri = std::move(app_uri), count](GDBusConnection* bus) {
    GVariant* properties[] = {
        property("count", g_variant_new_int64(count.value_or(0))),
        property("count-visible", g_variant_new_boolean(count.value_or(0) > 0)),
    };
    GVariant* args[] = {g_variant_new_string(uri.c_str()),
                        g_variant_new_array(nullptr, properties, 2)};
    GError* error = nullptr;
    // Sent by the connection's own thread; nothing here waits for the bus to read it.
    if (!g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, kInterface, "Update",
                                       g_variant_new_tuple(args, 2), &error)) {
      logging::warn(kTarget, "The launcher badge was not sent: {}",
                    error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  });
}

}  // namespace zephyn::shell
