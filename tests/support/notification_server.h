// A desktop notification service for tests, written with GDBus: it owns
// org.freedesktop.Notifications on a bus, records every Notify call, and sends ActionInvoked
// and NotificationClosed when the test says so, as a desktop would on a click.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus_service.h"

namespace zephyn::testing {

class NotificationServer {
 public:
  struct Notify {
    std::uint32_t id = 0;  // what the server answered
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;          // key, label, key, label, ...
    std::map<std::string, std::string> hints;  // each value in GVariant text form
    std::int32_t expire_timeout = 0;
  };

  // Connects to the bus at `address` and owns the name; throws std::runtime_error when it
  // cannot.
  explicit NotificationServer(const std::string& address);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Waits (at most ten seconds) until `n` Notify calls have come; returns all so far.
  std::vector<Notify> wait_for_notifies(std::size_t n);
  // Waits likewise until `n` CloseNotification calls have come; returns their ids.
  std::vector<std::uint32_t> wait_for_close_calls(std::size_t n);

  // Signals as the desktop sends them.
  void invoke_action(std::uint32_t id, const std::string& action);
  void close(std::uint32_t id, std::uint32_t reason);

 private:
  void on_call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Notify> notifies_;
  std::vector<std::uint32_t> close_calls_;
  std::uint32_t next_id_ = 1;
  BusService service_;  // last: its calls use the members above until it goes
};

}  // namespace zephyn::testing
