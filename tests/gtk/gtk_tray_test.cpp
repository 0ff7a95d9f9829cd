// The tray icon on a real X display (xvfb-run): a small system-tray manager of our own takes
// the icon in, and pointer events on the icon reach the tray handler with their positions.
#include <gtest/gtest.h>

#include <vector>

#include "base/async_runtime.h"
#include "gtk/gtk_harness.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

// Xlib's macros (None, Bool, ...) come last, after every C++ header.
#include "gtk/tray_manager.h"

namespace zephyn::shell::gtk {
namespace {

using testing::Harness;
using zephyn::testing::TrayManager;

// Sends a pointer event to the docked icon's window as the X server would.
void send_pointer_event(GdkWindow* window, GdkEventType type, double x_root, double y_root,
                        guint button = 0) {
  // The event starts with no window and is freed at the end of the function; the window goes in
  // with its own reference, which gdk_event_free later drops, so the caller's reference is left as
  // it was.
  GdkEvent* event = gdk_event_new(type);
  // The default seat's pointer is attached as the event's device, so handlers that ask the event
  // for its device get a real one.
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  // Only enter and leave fill the crossing part of the event; every other type, press and release
  // included, is filled through the button part.
  if (type == GDK_ENTER_NOTIFY || type == GDK_LEAVE_NOTIFY) {
    event->crossing.window = GDK_WINDOW(g_object_ref(window));
    event->crossing.x_root = x_root;
    event->crossing.y_root = y_root;
    // These mode and detail values describe an ordinary crossing from outside, not one caused by a
    // grab.
    event->crossing.mode = GDK_CROSSING_NORMAL;
    event->crossing.detail = GDK_NOTIFY_NONLINEAR;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.x_root = x_root;
    event->button.y_root = y_root;
    // Button 3 is the one the last step expects to see reported as MouseButton::Right.
    event->button.button = button;
  }
  gdk_event_set_device(event, pointer);
  // Dispatch is synchronous: the handlers have run, and any tray events are recorded, before the
  // event is freed.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

Image icon_image() {
  // This is 32 × 32 pixels at 4 bytes each, so 4096 bytes, and every pixel gets the same four
  // bytes.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(32 * 32 * 4, 0);
  for (std::size_t i = 0; i < pixels->size(); i += 4) {
    (*pixels)[i] = 0x12;
    (*pixels)[i + 1] = 0x48;
    (*pixels)[i + 2] = 0x4f;
    (*pixels)[i + 3] = 0xff;
  }
  return Image{pixels, 32, 32};
}

TEST(GtkTray, IconTakenInByATrayReportsEnterLeaveAndClicksWithPositions) {
  ASSERT_TRUE(display_available()) << "needs a display: run under xvfb-run";
  Harness h;
  GtkBackend* backend = nullptr;
  TrayManager manager;
  std::vector<TrayIconEvent> events;
  std::shared_ptr<Tray> tray;

  GtkBackendOptions opts;
  opts.on_started = [&](App& app) { h.start(app, *backend); };
  auto owned = std::make_unique<GtkBackend>(std::move(opts));
  backend = owned.get();
  AppContext context;
  context.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  Runtime runtime;
  // The builder takes the backend, and `backend` stays a borrowed pointer to it.
  auto built = AppBuilder().build(std::move(context), runtime, std::move(owned));
  ASSERT_TRUE(built) << built.error();
  App& app = *built->app;

  h.step("a tray takes the icon in",
         [&](Harness::Next next) {
           // The manager must own the tray selection before the tray is created, so that the icon
           // finds a manager and asks to be docked.
           ASSERT_TRUE(manager.start());
           // The step ends when the socket embeds the icon's window, through the heap copy of
           // `next` that the callback calls.
           g_signal_connect_swapped(manager.socket(), "plug-added", G_CALLBACK(+[](gpointer data) {
                                      (*static_cast<Harness::Next*>(data))();
                                    }),
                                    new Harness::Next(next));
           TrayOptions options;
           options.id = "tray";
           options.icon = icon_image();
           options.tooltip = "Zephyn";
           // `events` outlives the run, so recording by reference is fine for the last step to
           // read.
           options.on_event = [&](App&, const TrayIconEvent& e) { events.push_back(e); };
           auto made = app.create_tray(std::move(options));
           ASSERT_TRUE(made) << made.error();
           // The tray is kept across steps; the last step still queries its rectangle.
           tray = *made;
           EXPECT_TRUE(tray->has_icon());
           EXPECT_EQ(tray->tooltip(), "Zephyn");
         })
      .step("pointer events on the icon",
            [&](Harness::Next next) {
              // Let the icon see that it is embedded before the pointer arrives.
              g_idle_add_full(
                  G_PRIORITY_LOW,
                  +[](gpointer data) {
                    (*static_cast<Harness::Next*>(data))();
                    return G_SOURCE_REMOVE;
                  },
                  new Harness::Next([&, next] {
                    // This is the icon's window as the socket holds it, a foreign window wrapper.
                    GdkWindow* docked = gtk_socket_get_plug_window(GTK_SOCKET(manager.socket()));
                    ASSERT_NE(docked, nullptr);
                    // The icon lives in this process too: its own window, not the socket's view of
                    // it.
                    GdkWindow* plug = gdk_x11_window_lookup_for_display(gdk_display_get_default(),
                                                                        GDK_WINDOW_XID(docked));
                    ASSERT_NE(plug, nullptr);
                    // The root positions differ from event to event, so each recorded event can be
                    // matched to the event that produced it: enter at (101, 7), press and release
                    // at (102, 8), leave at (140, 9).
                    send_pointer_event(plug, GDK_ENTER_NOTIFY, 101, 7);
                    send_pointer_event(plug, GDK_BUTTON_PRESS, 102, 8, 3);
                    send_pointer_event(plug, GDK_BUTTON_RELEASE, 102, 8, 3);
                    send_pointer_event(plug, GDK_LEAVE_NOTIFY, 140, 9);
                    // All four events have already been handled synchronously, so the next step
                    // can read them at once.
                    next();
                  }),
                  [](gpointer data) { delete static_cast<Harness::Next*>(data); });
            })
      .step("what the handler saw", [&](Harness::Next next) {
        // Exactly four events are expected, so any extra enter or leave from the real pointer
        // would fail the test here.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].kind, TrayIconEvent::Kind::Enter);
        EXPECT_EQ(events[0].position.x, 101);
        EXPECT_EQ(events[0].position.y, 7);
        EXPECT_EQ(events[1].kind, TrayIconEvent::Kind::Click);
        EXPECT_EQ(events[1].button, MouseButton::Right);
        EXPECT_EQ(events[1].button_state, MouseButtonState::Down);
        EXPECT_EQ(events[1].position.x, 102);
        // The release keeps the same position and button; only its state is checked.
        EXPECT_EQ(events[2].button_state, MouseButtonState::Up);
        EXPECT_EQ(events[3].kind, TrayIconEvent::Kind::Leave);
        EXPECT_EQ(events[3].position.x, 140);
        for (const auto& e : events) EXPECT_EQ(e.id, "tray");
        // Taken in by a tray, the icon has a rectangle in physical pixels.
        auto rect = tray->rect();
        ASSERT_TRUE(rect) << rect.error();
        ASSERT_TRUE(rect->has_value());
        // The size is a variant, and this test requires the physical alternative.
        const auto* size = std::get_if<PhysicalSize>(&(*rect)->size);
        ASSERT_NE(size, nullptr);
        EXPECT_GT(size->width, 0u);
        EXPECT_GT(size->height, 0u);
        next();
      });

  // The run returns 0 only when the harness ends it after the last step; the step name tells where
  // a failure stopped it.
  EXPECT_EQ(app.run(), 0) << "stopped in step " << h.current_step();
}

}  // namespace
}  // namespace zephyn::shell::gtk
