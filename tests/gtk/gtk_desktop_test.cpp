// Desktop behaviour on real windows (run under xvfb-run): the scale info from the X
// server's resources, before and after they change, set_height visible in the window's geometry,
// the tray pop-up placed after a right press, and logout. Run with ZEPHYN_TEST_XFT_DPI=144, the
// test puts "Xft.dpi: 144" into the root window's resources before the display is opened.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "gtk/program_on_gtk.h"
#include "gtk/program_root.h"
#include "shell/gtk/gtk_backend.h"
#include "support/temp_dir.h"

// Last: Xlib defines macros (None, Status, True) that other headers may use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace zephyn::shell::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;
using testing::ProgramOnGtk;

// Sets the root window's resource string; the connection stays open so that the X server
// keeps the property while the test runs.
void set_root_resources(const std::string& resources) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                  static_cast<int>(resources.size()));
  XSync(display, False);
}

// Runs the function at `data` once, from the loop, after the root window's resources change.
GdkFilterReturn on_resources_changed(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* event = static_cast<XEvent*>(xevent);
  if (event->type == PropertyNotify && event->xproperty.atom == XA_RESOURCE_MANAGER) {
    gdk_window_remove_filter(gdk_get_default_root_window(), &on_resources_changed, data);
    g_idle_add(
        [](gpointer fn) {
          (*static_cast<std::function<void()>*>(fn))();
          return G_SOURCE_REMOVE;
        },
        data);
  }
  return GDK_FILTER_CONTINUE;
}

// Calls a command as a page of the program would, and hands over the reply's JSON text.
void invoke(App& app, const std::string& command, json args,
            std::function<void(Result<std::string, std::string>)> done) {
  Invocation inv;
  inv.command = command;
  inv.args = std::move(args);
  inv.window_label = inv.webview_label = "login";
  inv.origin = Origin::local();
  inv.responder = Responder(command, [done](InvokeReply reply) {
    if (reply)
      done(write_json(*reply));
    else
      done(Err(reply.error()));
  });
  app.handle_invocation(std::move(inv));
}

class DesktopOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(zephyn::testing::make_program_root(root_, "http://127.0.0.1:9/gtk-test",
                                                               "ws://127.0.0.1:9/gtk-test/ws"));
    if (const char* dpi = getenv("ZEPHYN_TEST_XFT_DPI")) {
      ASSERT_NO_FATAL_FAILURE(set_root_resources(std::string("Xft.dpi:\t") + dpi + "\n"));
    }
    ASSERT_TRUE(display_available()) << "needs a display: run under xvfb-run";
  }

  zephyn::testing::TempDir tmp_{"zephyn-desktop-gtk"};
  fs::path root_ = tmp_.path();
};

TEST_F(DesktopOnGtk, ScaleHeightTrayPopUpAndLogout) {
  Harness h;
  ProgramOnGtk program(h, 90);
  App*& app = program.app;
  const char* dpi = getenv("ZEPHYN_TEST_XFT_DPI");

  h.step("scale info from the X server's resources",
         [&](Harness::Next next) {
           invoke(*app, "get_windows_scale_info", json::object(),
                  [&, next](Result<std::string, std::string> reply) {
                    ASSERT_TRUE(reply) << reply.error();
                    if (dpi != nullptr) {
                      EXPECT_EQ(*reply, R"({"system_dpi":144,"system_scale":1.5,)"
                                        R"("text_scale":1.0,"has_text_scaling":false})");
                    } else {
                      EXPECT_EQ(*reply, R"({"system_dpi":96,"system_scale":1.0,)"
                                        R"("text_scale":1.0,"has_text_scaling":false})");
                    }
                    next();
                  });
         })
      .step("a change of the resources shows in the next answer",
            [&](Harness::Next next) {
              static std::function<void()> on_change;
              on_change = [&, next] {
                invoke(*app, "get_windows_scale_info", json::object(),
                       [&, next](Result<std::string, std::string> reply) {
                         ASSERT_TRUE(reply) << reply.error();
                         EXPECT_EQ(*reply, R"({"system_dpi":120,"system_scale":1.25,)"
                                           R"("text_scale":1.0,"has_text_scaling":false})");
                         // The rest concerns windows, the same whatever the resources say.
                         if (dpi != nullptr) h.finish(0);
                         next();
                       });
              };
              // Filters run in the order they were added, the program's own (added by the
              // first answer) before this one; the answer is asked for once GDK is done.
              gdk_window_add_filter(gdk_get_default_root_window(), &on_resources_changed,
                                    &on_change);
              set_root_resources("Xft.dpi:\t120\n");
            })
      .step("set_height grows home in its real geometry",
            [&](Harness::Next next) {
              WindowConfig home;
              home.label = "home";
              home.url = "/home";
              home.width = 800;
              home.height = 600;
              ASSERT_TRUE(app->create_window(home));
              h.when_loaded("home", [&, next] {
                invoke(*app, "set_height", {{"height", 800}},
                       [](Result<std::string, std::string> reply) {
                         ASSERT_TRUE(reply) << reply.error();
                         EXPECT_EQ(*reply, "null");
                       });
                // The page sees its window grow; the width is set again, unchanged. WebKit
                // sometimes takes the new size without firing 'resize', so the size is also
                // looked at again on a short interval.
                h.script(
                    "home",
                    "await new Promise((resolve) => {"
                    "  const check = () => { if (innerHeight === 800) { clearInterval(timer); "
                    "resolve(); } };"
                    "  const timer = setInterval(check, 50);"
                    "  addEventListener('resize', check);"
                    "  check();"
                    "});"
                    "return [innerWidth, innerHeight];",
                    [&](const json& size) {
                      EXPECT_EQ(size, json::array({800, 800}));
                      const double scale = *app->get_window("home")->scale_factor();
                      const auto inner = app->get_window("home")->inner_size();
                      ASSERT_TRUE(inner);
                      EXPECT_EQ(inner->height, static_cast<std::uint32_t>(800 * scale));
                    },
                    next);
              });
            })
      .step("a right press places the tray pop-up",
            [&](Harness::Next next) {
              auto popup = app->get_window("tray");
              ASSERT_TRUE(popup);
              const auto outer = popup->outer_size();
              ASSERT_TRUE(outer);
              TrayIconEvent press;
              press.kind = TrayIconEvent::Kind::Click;
              press.id = "tray";
              press.position = {400.5, 300.5};  // rounds to (401, 301)
              press.button = MouseButton::Right;
              press.button_state = MouseButtonState::Down;
              app->handle_tray_event(press);
              // Without a window manager the X server places the window as asked, at once.
              const auto position = popup->outer_position();
              ASSERT_TRUE(position);
              EXPECT_EQ(position->x, 401);
              EXPECT_EQ(position->y, 301 - static_cast<int>(outer->height));
              EXPECT_TRUE(popup->is_visible());
              EXPECT_TRUE(popup->is_always_on_top());
              next();
            })
      .step("logout closes the front end's windows and makes notify again",
            [&](Harness::Next next) {
              WindowConfig update;
              update.label = "update";
              update.url = "/update";
              update.visible = false;
              ASSERT_TRUE(app->create_window(update));
              // The pop-up hides itself when another window takes the focus, and showing capture
              // or making notify may do so at any moment: hide it first, so that what logout does
              // to it is all that can change it.
              ASSERT_TRUE(app->get_window("tray")->hide());
              ASSERT_TRUE(app->get_window("capture")->show());
              const auto old_notify = app->get_window("notify");
              const bool tray_visible = app->get_window("tray")->is_visible();
              h.forget_load("notify");
              h.when_loaded("notify", [&, old_notify, tray_visible, next] {
                EXPECT_FALSE(app->get_window("home"));
                EXPECT_FALSE(app->get_window("update"));
                auto notify = app->get_window("notify");
                ASSERT_TRUE(notify);
                EXPECT_NE(notify, old_notify);
                EXPECT_FALSE(notify->is_visible());
                EXPECT_FALSE(app->get_window("capture")->is_visible());
                EXPECT_TRUE(app->get_window("capture")->is_alive());
                EXPECT_TRUE(app->get_window("login")->is_alive()) << "left as it was";
                EXPECT_EQ(app->get_window("tray")->is_visible(), tray_visible) << "left as it was";
                next();
              });
              ASSERT_TRUE(app->emit("logout", nullptr));
            });

  auto result = program.run();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, 0) << "stopped in step " << h.current_step();
}

}  // namespace
}  // namespace zephyn::shell::gtk
