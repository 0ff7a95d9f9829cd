#include "shell/launcher_badge.h"

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace zephyn::shell {
namespace {

constexpr std::string_view kTarget = "zephyn_app_lib::shell::launcher_badge";
constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kObjectPath = "/com/zephyn/pc/LauncherEntry";

// One thread for the bus, started at the first badge: it connects once and sends in order.
class BusThread {
 public:
  static BusThread& get() {
    // Left running to the end of the process, like the bus connection it holds.
    static BusThread* const thread = new BusThread();
    return *thread;
  }

  void post(std::function<void(GDBusConnection*)> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  BusThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    GDBusConnection* bus = nullptr;
    bool told = false;
    for (;;) {
      std::function<void(GDBusConnection*)> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Asked again for each badge until there is a bus: a session may start one later.
      if (bus == nullptr) {
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr && !told) {
          logging::warn(kTarget, "No session bus for the launcher badge: {}",
                        error ? error->message : "unknown error");
          told = true;
        }
        if (error) g_error_free(error);
      }
      if (bus != nullptr) job(bus);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(GDBusConnection*)>> jobs_;
};

GVariant* property(const char* name, GVariant* value) {
  return g_variant_new_dict_entry(g_variant_new_string(name), g_variant_new_variant(value));
}

}  // namespace

std::string launcher_entry_uri(std::string_view desktop_id) {
  return "application://" + std::string(desktop_id);
}

void send_launcher_badge(std::string app_uri, std::optional<std::int64_t> count) {
  BusThread::get().post([uri = std::move(app_uri), count](GDBusConnection* bus) {
    GVariant* properties[] = {
        property("count", g_variant_new_int64(count.value_or(0))),
        property("count-visible", g_variant_new_boolean(count.value_or(0) > 0)),
    };
    GVariant* args[] = {g_variant_new_string(uri.c_str()),
                        g_variant_new_array(nullptr, properties, 2)};
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, kInterface, "Update",
                                       g_variant_new_tuple(args, 2), &error) ||
        !g_dbus_connection_flush_sync(bus, nullptr, &error)) {
      logging::warn(kTarget, "The launcher badge was not sent: {}",
                    error ? error->message : "unknown error");
      if (error) g_error_free(error);
    }
  });
}

}  // namespace zephyn::shell
