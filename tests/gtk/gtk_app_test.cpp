// The whole application on real windows (run under xvfb-run): the declared windows with their
// flags, a page in a window "home" made the way the front end makes it talking to the
// dispatcher through the bridge, an event of the program reaching the page, and a screenshot
// of the sign-in window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "gtk/program_on_gtk.h"
#include "gtk/program_root.h"
#include "gtk/web_processes.h"
#include "shell/gtk/gtk_backend.h"
#include "support/temp_dir.h"

namespace zephyn::shell::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;
using testing::ProgramOnGtk;
using testing::web_processes;

// width and height are logical sizes; they are multiplied by the window's scale factor before
// being compared with the inner size.
struct Declared {
  const char* label;
  double width, height;
  bool transparent, always_on_top, skip_taskbar, fullscreen;
  const char* title;
};

// The five windows as the program declares them.
constexpr Declared kDeclared[] = {
    {"login", 320, 448, true, false, false, false, "登录"},
    {"tray", 130, 44, true, true, true, false, "Zephyn"},
    {"notify", 280, 140, true, true, true, false, "Zephyn"},
    {"capture", 800, 600, true, false, true, true, "Zephyn"},
    {"checkupdate", 500, 150, false, true, true, false, "Zephyn"},
};

// SetUp writes the program root with the two backend URLs that the settings reply is later checked
// against, then requires a display.
class ZephynOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(zephyn::testing::make_program_root(root_, "http://127.0.0.1:9/gtk-test",
                                                               "ws://127.0.0.1:9/gtk-test/ws"));
    ASSERT_TRUE(display_available()) << "needs a display: run under xvfb-run";
  }

  // tmp_ is declared before root_, so the folder exists when root_ copies its path.
  zephyn::testing::TempDir tmp_{"zephyn-app-gtk"};
  fs::path root_ = tmp_.path();
};

// The harness runs the steps in order, and each one moves on by calling next, mostly after a page
// has loaded or a script has answered. A nonzero result is reported with the step it stopped in.
TEST_F(ZephynOnGtk, DeclaredWindowsBridgeToTheDispatcherEventsAndLoginScreenshot) {
  Harness h;
  ProgramOnGtk program(h);
  GtkBackend* backend = program.backend;
  // A reference to the program's pointer, so it sees the App once the program has set it.
  App*& app = program.app;

  h.step("five declared windows, hidden, with their sizes and flags",
         [&](Harness::Next next) {
           const auto windows = app->windows();
           ASSERT_EQ(windows.size(), 5u);
           // windows() lists them in declaration order, matched against kDeclared index by index.
           for (std::size_t i = 0; i < 5; ++i) {
             const Declared& d = kDeclared[i];
             SCOPED_TRACE(d.label);
             ASSERT_EQ(windows[i]->label(), d.label);
             EXPECT_FALSE(windows[i]->is_visible());
             const double scale = *windows[i]->scale_factor();
             const auto size = windows[i]->inner_size();
             ASSERT_TRUE(size);
             // The cast truncates: 320 logical pixels at scale 1.25 give 400.
             EXPECT_EQ(size->width, static_cast<std::uint32_t>(d.width * scale));
             EXPECT_EQ(size->height, static_cast<std::uint32_t>(d.height * scale));
             EXPECT_EQ(windows[i]->is_always_on_top(), d.always_on_top);
             EXPECT_EQ(windows[i]->is_fullscreen(), d.fullscreen);
             EXPECT_FALSE(windows[i]->is_resizable());
             const auto hints = backend->window_hints(d.label);
             ASSERT_TRUE(hints);
             EXPECT_FALSE(hints->decorated);
             EXPECT_FALSE(hints->resizable);
             EXPECT_EQ(hints->keep_above, d.always_on_top);
             EXPECT_EQ(hints->skip_taskbar, d.skip_taskbar);
             EXPECT_EQ(hints->title, d.title);
             // Only opaque windows are checked here; a transparent one gets an RGBA visual only
             // when the screen offers one.
             if (!d.transparent) {
               EXPECT_FALSE(backend->has_rgba_visual(d.label));
             }
             EXPECT_EQ(windows[i]->webview().url(), std::string("zephyn://localhost/") + d.label);
           }
           // With an RGBA visual on the screen, every transparent window uses it.
           if (backend->has_rgba_visual("login")) {
             for (const Declared& d : kDeclared) {
               EXPECT_EQ(backend->has_rgba_visual(d.label), d.transparent) << d.label;
             }
           }
           // home is not declared; the login page creates it in a later step.
           EXPECT_FALSE(app->get_window("home"));
           h.when_loaded("login", next);
         })
      .step("the five pages share one web process",
            [&](Harness::Next next) {
              // The nested callbacks take copies of next and all_loaded, since they run after this
              // step's lambda has returned.
              auto all_loaded = [&, next] {
                EXPECT_EQ(web_processes(), 1u);
                next();
              };
              // Waits on the four other pages one after another; login was waited on at the end of
              // the previous step.
              h.when_loaded("tray", [&, all_loaded] {
                h.when_loaded("notify", [&, all_loaded] {
                  h.when_loaded("capture",
                                [&, all_loaded] { h.when_loaded("checkupdate", all_loaded); });
                });
              });
            })
      .step("home made by the front end",
            [&](Harness::Next next) {
              // The result handler checks that the window now exists, and the step then waits for
              // home's page to load before moving on.
              h.script(
                  "login",
                  "const w = new __ZEPHYN__.webviewWindow.WebviewWindow('home', { url: '/home', "
                  "visible: false });"
                  "await w.created; return true;",
                  [&](const json&) { EXPECT_TRUE(app->get_window("home")); },
                  [&, next] { h.when_loaded("home", next); });
            })
      .step("commands from home through the bridge",
            [&](Harness::Next next) {
              // One script gathers every answer so the checks run together. The SQL command is
              // expected to be refused, so its rejection is caught into sqlError. The script also
              // leaves a promise for the event emitted in the next step.
              h.script(
                  "home", R"JS(
          const c = __ZEPHYN__.core;
          const out = {};
          out.ready = await c.invoke('is_app_state_ready');
          out.settings = await c.invoke('get_settings');
          out.settingsKeys = Object.keys(out.settings);
          try { out.sql = await c.invoke('plugin:sql|execute', { db: 'sqlite:test.db', query: 'SELECT 1', values: [] }); }
          catch (e) { out.sqlError = e; }
          window.__programEvent = new Promise((resolve) => __ZEPHYN__.event.listen('gtk-test-event', (e) => resolve(e.payload)));
          return out;
        )JS",
                  [&](const json& out) {
                    EXPECT_EQ(out["ready"], true);
                    ASSERT_TRUE(out["settings"].is_object()) << out.dump();
                    const json& settings = out["settings"];
                    EXPECT_EQ(settings.value(json::json_pointer("/backend/base_url"), json()),
                              "http://127.0.0.1:9/gtk-test")
                        << settings.dump();
                    EXPECT_EQ(settings.value(json::json_pointer("/backend/ws_url"), json()),
                              "ws://127.0.0.1:9/gtk-test/ws");
                    // The reply's keys reach the page in the order the program wrote them.
                    const json keys = out["settingsKeys"];
                    ASSERT_GE(keys.size(), 2u);
                    EXPECT_EQ(keys[0], "database");
                    EXPECT_EQ(keys[1], "backend");
                    EXPECT_FALSE(out.contains("sql")) << out.dump();
                    EXPECT_EQ(out.value("sqlError", json()),
                              "Command plugin:sql|execute not allowed by ACL");
                  },
                  next);
            })
      .step("an event of the program reaches the page",
            [&](Harness::Next next) {
              // The listener was registered by the previous script, so this emit is not missed.
              ASSERT_TRUE(app->emit("gtk-test-event", json{{"from", "program"}}));
              h.script(
                  "home", "return await window.__programEvent;",
                  [](const json& payload) {
                    EXPECT_EQ(payload, json({{"from", "program"}}));
                  },
                  next);
            })
      .step("log records reach the page",
            [&](Harness::Next next) {
              // The logger is attached before the record is written, so the record cannot pass
              // unseen.
              h.script(
                  "home", R"JS(
          const seen = new Promise((resolve) => __ZEPHYN__.log.attachLogger((record) => {
            if (String(record.message).includes('written by the home page')) resolve(record);
          }));
          await __ZEPHYN__.log.info('written by the home page');
          return await seen;
        )JS",
                  [](const json& record) {
                    EXPECT_NE(record.value("message", "").find("written by the home page"),
                              std::string::npos);
                    // 3 is the level the record carries for a message written through info.
                    EXPECT_EQ(record.value("level", 0), 3);
                  },
                  next);
            })
      .step("a page of another origin is refused the program's commands",
            [&](Harness::Next next) {
              h.forget_load("tray");
              // The same window now holds a page of a foreign origin, and the same command that
              // home could call is refused there.
              backend->load_html("tray", "<p>elsewhere</p>", "https://example.invalid/tray");
              h.when_loaded("tray", [&, next] {
                h.script(
                    "tray",
                    "try { await __ZEPHYN__.core.invoke('is_app_state_ready'); return 'answered'; }"
                    "catch (e) { return e; }",
                    [](const json& out) {
                      EXPECT_EQ(out, "Command is_app_state_ready not allowed by ACL");
                    },
                    next);
              });
            })
      .step(
          "the capture window covers its monitor when shown",
          [&](Harness::Next next) {
            auto capture = app->get_window("capture");
            ASSERT_TRUE(capture->show());
            // The script resolves only when the viewport equals the screen size, so the native
            // size checks run on the final size.
            h.script(
                "capture",
                "await new Promise((resolve) => {"
                "  const done = () => innerWidth === screen.width && innerHeight === screen.height;"
                "  if (done()) resolve(); else addEventListener('resize', () => { if (done()) "
                "resolve(); });"
                "});"
                "return [innerWidth, innerHeight];",
                [&, capture](const json&) {
                  const auto monitor = capture->current_monitor();
                  ASSERT_TRUE(monitor && *monitor);
                  const auto size = capture->inner_size();
                  ASSERT_TRUE(size);
                  EXPECT_EQ(size->width, (*monitor)->size.width);
                  EXPECT_EQ(size->height, (*monitor)->size.height);
                  EXPECT_TRUE(capture->is_fullscreen());
                  EXPECT_TRUE(capture->hide());
                },
                next);
          })
      .step("screenshot of the sign-in window", [&](Harness::Next next) {
        auto login = app->get_window("login");
        EXPECT_TRUE(login->is_visible()) << "the sign-in page shows its own window";
        // Shown centred on its monitor.
        const auto monitor = login->current_monitor();
        const auto position = login->outer_position();
        const auto size = login->outer_size();
        ASSERT_TRUE(monitor && *monitor && position && size);
        const auto& m = **monitor;
        EXPECT_NEAR(
            position->x,
            m.position.x + (static_cast<int>(m.size.width) - static_cast<int>(size->width)) / 2, 1);
        EXPECT_NEAR(
            position->y,
            m.position.y + (static_cast<int>(m.size.height) - static_cast<int>(size->height)) / 2,
            1);
        h.script(
            "login",
            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
            "return document.querySelector('#login-form button').textContent;",
            [](const json& button) { EXPECT_EQ(button, "Sign in"); },
            [&, next] {
              // The PNG is written to the working directory. A size over 1000 bytes shows that
              // something more than an empty file was saved.
              const fs::path file = fs::current_path() / "zephyn_login_window.png";
              backend->snapshot_png("login", file, [file, next](Result<void, std::string> r) {
                EXPECT_TRUE(r) << (r ? "" : r.error());
                EXPECT_GT(fs::file_size(file), 1000u);
                next();
              });
            });
      });

  auto result = program.run();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, 0) << "stopped in step " << h.current_step();
}

}  // namespace
}  // namespace zephyn::shell::gtk
