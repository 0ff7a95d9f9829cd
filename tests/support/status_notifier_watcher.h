// A StatusNotifierWatcher for tests, written with GDBus: it owns org.kde.StatusNotifierWatcher
// on a bus, records the items that register, and reads and calls them as a panel would. It
// goes away (its connection closes, as when a panel's process ends) on leave() or with the
// object.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/bus_service.h"

namespace zephyn::testing {

class StatusNotifierWatcher {
 public:
  // What the watcher answers when asked whether a panel has registered with it.
  enum class Host {
    Registered,
    None,
    Silent,  // the question is taken in and never answered (a watcher about to end)
  };
  // Connects to the bus at `address` and owns the name. Throws std::runtime_error when it
  // cannot start.
  explicit StatusNotifierWatcher(const std::string& address, Host host = Host::Registered);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Waits (at most ten seconds) until `n` registrations have come; returns all so far, each
  // the service name the item gave.
  std::vector<std::string> wait_for_items(std::size_t n);
  // Signals from items and their menus, as "<member> <arguments in GVariant text form>";
  // waits likewise until there are `n`.
  std::vector<std::string> wait_for_signals(std::size_t n);

  // A panel comes: IsStatusNotifierHostRegistered turns true and StatusNotifierHostRegistered
  // is sent.
  void register_host();
  // Waits (at most ten seconds) until it has been asked `n` times whether a panel has
  // registered, answered or not; the times so far.
  std::size_t wait_for_host_questions(std::size_t n);
  // Closes the watcher's connection: its name leaves the bus.
  void leave();

  // A panel's calls, from the test's thread: the reply in GVariant text form, or
  // "error: <message>", with the types a bare value would not show. `args` is consumed.
  std::string call(const std::string& service, const std::string& path,
                   const std::string& interface, const std::string& method, GVariant* args);
  // The value of a property in GVariant text form, or "error: <message>".
  std::string property(const std::string& service, const std::string& path,
                       const std::string& interface, const std::string& name);

 private:
  void on_call(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation);
  GVariant* on_property(std::string_view name);
  void on_signal(const char* interface, const char* member, GVariant* params);
  static GDBusMessage* drop_host_question(GDBusConnection*, GDBusMessage* message,
                                          gboolean incoming, gpointer self);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
  std::vector<std::string> signals_;
  const bool silent_;
  bool host_ = false;          // loop thread
  unsigned subscription_ = 0;  // loop thread
  BusService service_;         // last: its calls use the members above until it goes
};

}  // namespace zephyn::testing
