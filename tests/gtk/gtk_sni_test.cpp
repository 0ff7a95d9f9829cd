// The tray icon's two ways on a real X display (xvfb-run), with a message bus of the test's own
// (dbus-daemon) and on it a StatusNotifierWatcher of the test's own, beside an X11 system
// tray: while the watcher is there the icon is a StatusNotifierItem (its tooltip and icon read
// back, a panel's clicks reach the tray handler at the panel's position) and the X11 tray gets
// nothing; when the watcher goes away the X11 tray takes the icon in.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_runtime.h"
#include "gtk/gtk_harness.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "support/session_bus.h"
#include "support/status_notifier_watcher.h"

// Xlib's macros (None, Bool, ...) come last, after every C++ header.
#include "gtk/tray_manager.h"

namespace zephyn::shell::gtk {
namespace {

using testing::Harness;
using zephyn::testing::StatusNotifierWatcher;
using zephyn::testing::TestSessionBus;
using zephyn::testing::TrayManager;

// Calls `next` once `ready` holds, asking again at each turn of a short timer: the waits here
// are for other processes and threads, which tell the main loop nothing.
void when(std::function<bool()> ready, Harness::Next next) {
  struct Wait {
    std::function<bool()> ready;
    Harness::Next next;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        if (!w->ready()) return G_SOURCE_CONTINUE;
        w->next();
        return G_SOURCE_REMOVE;
      },
      new Wait{std::move(ready), std::move(next)},
      [](gpointer data) { delete static_cast<Wait*>(data); });
}

// A panel's reads and clicks, made from a thread of their own: the item answers on the main
// loop, which must keep running meanwhile.
class PanelCalls {
 public:
  void run(std::function<void()> calls) {
    thread_ = std::thread([this, calls = std::move(calls)] {
      calls();
      done_ = true;
    });
  }
  bool done() {
    if (done_ && thread_.joinable()) thread_.join();
    return done_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
};

Image icon_image() {
  // 2x1 RGBA: opaque red, half-transparent blue.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80});
  return Image{pixels, 2, 1};
}

TEST(GtkStatusNotifier, AWatcherGetsTheIconAndWhenItGoesTheX11TrayDoes) {
  TestSessionBus bus;
  // Named before GTK starts, as a desktop session names it.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ASSERT_TRUE(display_available()) << "needs a display: run under xvfb-run";
  auto watcher = std::make_unique<StatusNotifierWatcher>(bus.address());
  Harness h;
  GtkBackend* backend = nullptr;
  TrayManager manager;
  bool docked = false;
  std::vector<std::string> events;
  std::shared_ptr<Tray> tray;
  std::string service;
  PanelCalls panel;
  std::vector<std::string> read;

  GtkBackendOptions opts;
  opts.on_started = [&](App& app) { h.start(app, *backend); };
  auto owned = std::make_unique<GtkBackend>(std::move(opts));
  backend = owned.get();
  AppContext context;
  context.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  Runtime runtime;
  auto built = AppBuilder().build(std::move(context), runtime, std::move(owned));
  ASSERT_TRUE(built) << built.error();
  App& app = *built->app;

  h.step(
       "the icon registers with the watcher",
       [&](Harness::Next next) {
         ASSERT_TRUE(manager.start());
         g_signal_connect_swapped(
             manager.socket(), "plug-added",
             G_CALLBACK(+[](gpointer flag) { *static_cast<bool*>(flag) = true; }), &docked);
         TrayOptions options;
         options.id = "tray";
         options.icon = icon_image();
         options.tooltip = "Zephyn";
         options.on_event = [&](App&, const TrayIconEvent& e) {
           const char* button = e.button == MouseButton::Left    ? "left"
                                : e.button == MouseButton::Right ? "right"
                                                                 : "middle";
           const char* state = e.button_state == MouseButtonState::Down ? "down" : "up";
           events.push_back(fmt::format("{} {} {} {}", button, state, e.position.x, e.position.y));
         };
         auto made = app.create_tray(std::move(options));
         ASSERT_TRUE(made) << made.error();
         tray = *made;
         when([&] { return !watcher->wait_for_items(0).empty(); }, next);
       })
      .step("a panel reads it and clicks it",
            [&](Harness::Next next) {
              service = watcher->wait_for_items(0).at(0);
              panel.run([&] {
                const std::string item = "org.kde.StatusNotifierItem";
                for (const char* p : {"Id", "ToolTip", "IconPixmap"})
                  read.push_back(watcher->property(service, "/StatusNotifierItem", item, p));
                read.push_back(watcher->call(service, "/StatusNotifierItem", item, "ContextMenu",
                                             g_variant_new("(ii)", 1000, 757)));
                read.push_back(watcher->call(service, "/StatusNotifierItem", item, "Activate",
                                             g_variant_new("(ii)", 1800, 1040)));
              });
              when([&] { return panel.done() && events.size() == 4; }, next);
            })
      .step("what the panel and the handler saw",
            [&](Harness::Next next) {
              EXPECT_EQ(read, (std::vector<std::string>{
                                  "'com.zephyn.pc-tray'",
                                  "('', @a(iiay) [], 'Zephyn', '')",
                                  "[(2, 1, [byte 0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])]",
                                  "()",
                                  "()",
                              }));
              // A panel's click is the press and the release of a click on the X11 icon.
              EXPECT_EQ(events,
                        (std::vector<std::string>{"right down 1000 757", "right up 1000 757",
                                                  "left down 1800 1040", "left up 1800 1040"}));
              EXPECT_FALSE(docked) << "the X11 tray took the icon in too";
              // A panel does not say where it shows the icon.
              auto rect = tray->rect();
              ASSERT_TRUE(rect) << rect.error();
              EXPECT_FALSE(rect->has_value());
              // Its tooltip follows the page's.
              ASSERT_TRUE(tray->set_tooltip("2 unread"));
              EXPECT_EQ(watcher->wait_for_signals(1).back(), "NewToolTip ()");
              // The watcher's process ends.
              watcher->leave();
              // Taken in by the X11 tray, the icon has a rectangle there.
              when(
                  [&] {
                    auto rect = tray->rect();
                    return docked && rect && rect->has_value();
                  },
                  next);
            })
      .step("the X11 tray has the icon", [&](Harness::Next next) {
        EXPECT_EQ(tray->tooltip(), "2 unread");
        next();
      });

  EXPECT_EQ(app.run(), 0) << "stopped in step " << h.current_step();
  tray.reset();
  watcher.reset();
  // The toolkit's shared connection would end the process when the test's bus goes.
  if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace zephyn::shell::gtk
