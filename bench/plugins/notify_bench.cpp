// A desktop notification through the whole path, beside the bare D-Bus call, in one run: a
// bus and a notification server of the benchmark's own; `plugin:notification|notify` through
// the application's invocation path, its permission check and the module's D-Bus service,
// answered once the server has taken it; and a bare synchronous GDBus Notify with the same
// arguments on a connection of its own.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <future>
#include <memory>

#include "manifest/permissions.h"
#include "plugins/notification_module.h"
#include "shell/dbus_notifications.h"
#include "support/headless_app.h"
#include "support/notification_server.h"
#include "support/session_bus.h"

namespace {

using nlohmann::json;
using zephyn::testing::HeadlessApp;
using zephyn::testing::NotificationServer;
using zephyn::testing::TestSessionBus;

// Members are initialized in declaration order, so the bus exists before the server is given its
// address.
struct Fixture {
  TestSessionBus bus;
  NotificationServer server{bus.address()};
  // Built on the first call and kept for the whole run, so both benchmarks talk to the same bus
  // and the same notification server.
  static Fixture& shared() {
    static Fixture f;
    return f;
  }
};

void BM_NotifyThroughTheModule(benchmark::State& state) {
  auto& f = Fixture::shared();
  // The application is built once, outside the timed loop; only the calls in the loop are
  // measured.
  HeadlessApp app({}, [&](zephyn::shell::AppContext& ctx, zephyn::shell::AppBuilder& builder) {
    // Every invocation goes through the manifest's permission table with its key, window, webview
    // and local flag, so the timed call includes the permission check.
    ctx.permission_check = [](std::string_view key, std::string_view window,
                              std::string_view webview, bool local) {
      return zephyn::manifest::check_plugin_invocation(zephyn::manifest::permission_table(), key,
                                                       window, webview, local);
    };
    builder.module(std::make_unique<zephyn::NotificationModule>(
        zephyn::shell::make_dbus_notification_service(f.bus.address())));
  });
  const json args = {{"options", {{"title", "Ann"}, {"body", "see you at five"}, {"id", 1}}}};
  for (auto _ : state) {
    const std::string reply = app.call_text("plugin:notification|notify", args);
    // Any reply other than exactly a null ok result ends the run and reports that reply.
    if (reply != R"({"ok":null})") return state.SkipWithError(reply.c_str());
  }
}
BENCHMARK(BM_NotifyThroughTheModule)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareGDBusNotify(benchmark::State& state) {
  auto& f = Fixture::shared();
  // A synchronous connection that authenticates as a client and registers on the bus, kept apart
  // from the module's own connection.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      f.bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (c == nullptr) return state.SkipWithError("no connection");
  for (auto _ : state) {
    // Both builders are set up again on each iteration, because passing a builder to g_variant_new
    // ends it.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE_STRING_ARRAY);
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("com.zephyn.pc"));
    // The arguments mirror the module call: replaces id 1, no icon, the same summary and body, and
    // -1 to leave expiry to the server. The call waits up to 2000 ms for the `(u)` id.
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Zephyn", 1u, "", "Ann", "see you at five", &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return state.SkipWithError("Notify failed");
    g_variant_unref(reply);
  }
  // Closed and released only after the loop completes normally.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}
BENCHMARK(BM_BareGDBusNotify)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
