// Connecting to a message bus within the time limit, whatever the bus does, and the guard that
// keeps the libraries of the desktop program from waiting for a session bus that never answers.
#include "shell/bus_connect.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>

#include "support/silent_bus.h"
#include "support/test_bus.h"

namespace zephyn::shell {
namespace {

using testing::SilentBus;
using testing::TestBus;

// The outcome of a connection as one text: "connected", or the reason.
std::string outcome(Result<GDBusConnection*, std::string> r) {
  if (!r) return r.error();
  close_bus(*r);
  return "connected";
}

TEST(BusConnect, EveryKindOfBusAnswersTheCallerWithinTheLimit) {
  TestBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  SilentBus silent;
  testing::TempDir empty("zephyn-no-bus");
  const struct {
    std::string address;
    std::string outcome;  // a prefix of it
  } cases[] = {
      {bus.address(), "connected"},
      {silent.address(), "the bus did not answer within 2 s"},
      {"unix:path=" + (empty / "none").string(), "Could not connect: No such file or directory"},
      {"nonsense:", "Unknown or unsupported transport"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(outcome(connect_bus_sync(c.address)).starts_with(c.outcome)) << c.address;
    // The same from a loop of the caller's: the answer comes on it.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<std::string> got;
    connect_bus(c.address, [&](Result<GDBusConnection*, std::string> r) { got = outcome(r); });
    while (!got) g_main_context_iteration(context, TRUE);
    EXPECT_TRUE(got->starts_with(c.outcome)) << c.address << ": " << *got;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
}

TEST(BusConnect, ACancelEndsTheAttemptWithItsReason) {
  SilentBus silent;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  std::optional<std::string> got;
  connect_bus(
      silent.address(), [&](Result<GDBusConnection*, std::string> r) { got = outcome(r); }, cancel);
  g_cancellable_cancel(cancel);
  while (!got) g_main_context_iteration(context, TRUE);
  EXPECT_EQ(*got, "the connection was cancelled");
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// The peers the bus holds a unique name for, asked through `watcher`.
int unique_names(GDBusConnection* watcher) {
  GVariant* reply = g_dbus_connection_call_sync(
      watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return -1;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  int count = 0;
  for (const gchar* name = nullptr; g_variant_iter_next(names, "&s", &name);)
    count += name[0] == ':';
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return count;
}

// A caller whose loop goes away before it hears back (before the worker is done, or after it
// made the connection but before the loop took it) leaves no connection open on the bus.
TEST(BusConnect, AConnectionNoLoopTakesIsClosed) {
  TestBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  auto watcher = connect_bus_sync(bus.address());
  ASSERT_TRUE(watcher) << watcher.error();
  for (const int leave_after_ms : {0, 500}) {
    SCOPED_TRACE(leave_after_ms);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool heard = false;
    connect_bus(bus.address(), [&](Result<GDBusConnection*, std::string>) { heard = true; });
    g_main_context_pop_thread_default(context);
    g_usleep(leave_after_ms * 1000);
    g_main_context_unref(context);
    EXPECT_FALSE(heard);
    // Only the watcher is left, once the worker has let go of what it made.
    int left = unique_names(*watcher);
    for (int i = 0; i < 100 && left != 1; ++i) {
      g_usleep(50 * 1000);
      left = unique_names(*watcher);
    }
    EXPECT_EQ(left, 1);
  }
  close_bus(*watcher);
}

// The guard changes this process's environment; each case sets it first and it is put back.
TEST(GuardSessionBus, OnlyABusThatNeverAnswersIsHiddenFromTheLibraries) {
  TestBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  testing::TempDir empty("zephyn-no-bus");
  const std::string missing = "unix:path=" + (empty / "none").string();
  for (const std::string& address : {bus.address(), missing}) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    EXPECT_EQ(guard_session_bus(), std::nullopt) << address;
    EXPECT_EQ(::getenv("DBUS_SESSION_BUS_ADDRESS"), address);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(guard_session_bus(), std::nullopt);
  EXPECT_EQ(::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);

  SilentBus silent;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);
  EXPECT_EQ(guard_session_bus(), "the bus did not answer within 2 s");
  // A library's own connection fails at once; the program's keeps trying the named bus.
  EXPECT_EQ(std::string(::getenv("DBUS_SESSION_BUS_ADDRESS")), kUnreachableBus);
  GError* error = nullptr;
  GDBusConnection* library = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_EQ(library, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(std::string(error->message).starts_with("Could not connect: ")) << error->message;
  g_error_free(error);
  EXPECT_EQ(outcome(connect_bus_sync({})), "the bus did not answer within 2 s");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace zephyn::shell
