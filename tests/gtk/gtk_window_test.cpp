// Window commands and child web views on real GTK windows (run under xvfb-run): what the
// window manager hints show, the theme a page sees, and child views that load, move, size,
// refuse remote calls, share the window's web process and close.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/async_runtime.h"
#include "gtk/gtk_harness.h"
#include "gtk/web_processes.h"
#include "manifest/asset_local_file.h"
#include "manifest/asset_server.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "support/temp_dir.h"

namespace zephyn::shell::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;

// Every test here stops at once without a display and gets a temporary folder of its own.
class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_available()) << "run under xvfb-run"; }
  zephyn::testing::TempDir tmp_{"zephyn-gtk-window"};
};

// Runs `check` on every idle turn of the loop until it holds, then `next`: layout and window
// manager answers come in their own time.
void when(std::function<bool()> check, Harness::Next next) {
  // The check and the continuation live on the heap together, and the destroy notify frees them
  // when the source is removed.
  struct Wait {
    std::function<bool()> check;
    Harness::Next next;
  };
  // Nothing here times out: the source keeps polling on each low-priority idle turn until the
  // check holds.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        if (!wait->check()) return G_SOURCE_CONTINUE;
        wait->next();
        return G_SOURCE_REMOVE;
      },
      new Wait{std::move(check), std::move(next)},
      [](gpointer data) { delete static_cast<Wait*>(data); });
}

TEST_F(GtkWindowTest, WindowCommandsAndChildWebviews) {
  Harness h;
  GtkBackend* backend = nullptr;
  GtkBackendOptions o;
  // Pages come from the embedded asset table, and an unknown path gives no response.
  o.serve_app = [](std::string_view path) -> std::optional<SchemeResponse> {
    auto asset = manifest::get_asset(manifest::embedded_asset_table(), path);
    if (!asset) return std::nullopt;
    return SchemeResponse{200, asset->mime_type, std::move(asset->body), nullptr, asset->headers};
  };
  // The remote page is served through the zephyn-file scheme, which is not an own page, so the
  // view that loads it counts as a remote caller.
  const fs::path remote_page = tmp_.path() / "remote.html";
  std::ofstream(remote_page) << "<!doctype html><p>elsewhere</p>";
  // Paths resolve with $APPDATA mapped to the temporary folder; only a 200 answer carries the
  // opened file, and other statuses get an empty body.
  o.serve_local_file =
      [dirs = manifest::BaseDirectories{{"$APPDATA", tmp_.path()}}](std::string_view path) {
        auto answer = manifest::local_file_answer(path, dirs);
        SchemeResponse r{answer.status, answer.mime_type, {}, nullptr, {}};
        if (answer.status == 200) r.file = answer.opened;
        return r;
      };
  // Page loads are reported to the harness, which is what makes when_loaded work.
  o.on_page_loaded = [&h](std::string_view label, std::string_view url) {
    h.page_loaded(label, url);
  };
  o.on_started = [&](App& app) { h.start(app, *backend, 120); };
  auto owned = std::make_unique<GtkBackend>(std::move(o));
  backend = owned.get();

  AppContext context;
  context.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.width = 400;
  main.height = 300;
  main.decorations = false;
  context.windows = {main};
  // Any command from a local origin is allowed; anything else is refused with
  // command_not_allowed_text, whose wording the child-view step checks.
  context.permission_check = [](std::string_view key, std::string_view, std::string_view,
                                bool local) -> Result<void, std::string> {
    if (local) return {};
    return Err(command_not_allowed_text(key));
  };
  std::vector<WindowEvent> resizes;
  AppBuilder builder;
  builder.on_window_event([&](App&, WindowEvent& e) {
    if (e.kind == WindowEventKind::Resized) resizes.push_back(e);
  });
  Runtime runtime;
  auto built = builder.build(std::move(context), runtime, std::move(owned));
  ASSERT_TRUE(built) << built.error();
  App& app = *built->app;
  // This holds the web process count from before the child views, compared once both children
  // exist.
  std::size_t processes_before_children = 0;
  // The inner size is compared with logical sizes times the scale factor.
  auto size_of = [&](const char* label) { return *app.get_window(label)->inner_size(); };

  h.step("a minimum size grows the window",
         [&](Harness::Next next) {
           auto w = app.get_window("main");
           const double scale = *w->scale_factor();
           ASSERT_TRUE(w->set_min_size(LogicalSize{500, 420}).ok());
           // The layout settles later; with a scale of 2, for example, this waits for a width of
           // at least 1000.
           when([&, scale] { return size_of("main").width >= 500 * scale; },
                [&, scale, next] {
                  EXPECT_GE(size_of("main").height, 420 * scale);
                  next();
                });
         })
      .step("enabled, attention and full screen show in what GTK holds",
            [&](Harness::Next next) {
              auto w = app.get_window("main");
              ASSERT_TRUE(w->set_enabled(false).ok());
              ASSERT_TRUE(w->request_user_attention(UserAttention::Critical).ok());
              // The hints are read right after the calls, with no wait, so these changes must
              // already show in GTK's state.
              auto hints = backend->window_hints("main");
              EXPECT_FALSE(hints->sensitive);
              EXPECT_TRUE(hints->urgent);
              ASSERT_TRUE(w->set_enabled(true).ok());
              // Passing nullopt clears the urgency set above.
              ASSERT_TRUE(w->request_user_attention(std::nullopt).ok());
              hints = backend->window_hints("main");
              EXPECT_TRUE(hints->sensitive);
              EXPECT_FALSE(hints->urgent);
              ASSERT_TRUE(w->set_fullscreen(true).ok());
              EXPECT_TRUE(w->is_fullscreen());
              const auto monitor = **w->current_monitor();
              // Full screen counts as done once the width equals the monitor's, and the monitor
              // was read before the wait.
              when([&, monitor] { return size_of("main").width == monitor.size.width; },
                   [&, next] {
                     ASSERT_TRUE(app.get_window("main")->set_fullscreen(false).ok());
                     EXPECT_FALSE(app.get_window("main")->is_fullscreen());
                     // After leaving full screen, the wait is only for the width to drop below
                     // 1000, not for an exact earlier size.
                     when([&] { return size_of("main").width < 1000; }, next);
                   });
            })
      .step("a window's theme reaches its page, and the application's its style queries",
            [&](Harness::Next next) {
              h.when_loaded("main", [&, next] {
                // A listener is registered for theme events with a promise it resolves, and the
                // first script returns the color scheme before any change, expected to be light.
                h.script(
                    "main", R"JS(
          let told;
          window.__told = new Promise((resolve) => { told = resolve; });
          await __ZEPHYN__.window.getCurrentWindow().onThemeChanged((e) => told(e.payload));
          return getComputedStyle(document.documentElement).colorScheme;
        )JS",
                    [&](const json& scheme) {
                      EXPECT_EQ(scheme, "light");
                      // Setting the application's theme to dark after the first check should reach
                      // the listener as "dark".
                      app.set_app_theme(Theme::Dark);
                    },
                    [&, next] {
                      h.script(
                          "main", R"JS(
          const w = __ZEPHYN__.window.getCurrentWindow();
          await w.setTheme('light');  // its own, against the application's dark
          const told = await window.__told;
          const own = getComputedStyle(document.documentElement).colorScheme;
          await w.setTheme(null);  // none of its own: the desktop's, light here
          const dark = matchMedia('(prefers-color-scheme: dark)');
          if (!dark.matches) await new Promise((r) => dark.addEventListener('change', r, { once: true }));
          return [own, await w.theme(), dark.matches, told];
        )JS",
                          [&](const json& out) {
                            // The window's own light wins for colorScheme, theme() reports light
                            // once it is cleared, the dark media query follows the application's
                            // dark, and the listener got "dark".
                            EXPECT_EQ(out, json::parse(R"(["light","light",true,"dark"])"));
                          },
                          next);
                    });
              });
            })
      .step(
          "child views: one of ours, one from elsewhere",
          [&](Harness::Next next) {
            // The process count is taken before any child view exists.
            processes_before_children = testing::web_processes();
            EXPECT_GE(processes_before_children, 1u);
            h.script(
                "main",
                "const remote = " + json("zephyn-file://localhost" + remote_page.string()).dump() +
                    ";" + R"JS(
          const c = __ZEPHYN__.core;
          await c.invoke('plugin:webview|create_webview', { windowLabel: 'main',
            options: { label: 'ours', url: '/', x: 10, y: 20, width: 120, height: 90 } });
          await c.invoke('plugin:webview|create_webview', { windowLabel: 'main',
            options: { label: 'theirs', url: remote, x: 150, y: 20, width: 100, height: 80 } });
          let devtools;
          try { await c.invoke('plugin:webview|internal_toggle_devtools', { label: 'ours' }); devtools = 'opened'; }
          catch (e) { devtools = e; }
          return [await c.invoke('plugin:webview|get_all_webviews'), devtools];
        )JS",
                [&](const json& out) {
                  // Both children are listed under the main window, and the developer tools
                  // request is refused with this message.
                  EXPECT_EQ(out, json::parse(R"([[{"label":"main","windowLabel":"main"},
                      {"label":"ours","windowLabel":"main"},{"label":"theirs","windowLabel":"main"}],
                      "developer tools are disabled"])"));
                },
                [&, next] { h.when_loaded("ours", [&, next] { h.when_loaded("theirs", next); }); });
          })
      .step("they share the window's web process, and only ours may call",
            [&](Harness::Next next) {
              EXPECT_TRUE(backend->same_web_context("main", "ours"));
              EXPECT_TRUE(backend->same_web_context("main", "theirs"));
              // The children add no web process.
              EXPECT_EQ(testing::web_processes(), processes_before_children);
              h.script(
                  "theirs", R"JS(
          try { await __ZEPHYN__.core.invoke('plugin:window|is_enabled'); return 'called'; }
          catch (e) { return e; }
        )JS",
                  [](const json& out) {
                    // The remote view's call is refused by the permission check, because its
                    // origin is not local.
                    EXPECT_EQ(out, "Command plugin:window|is_enabled not allowed by ACL");
                  },
                  [&, next] {
                    h.script(
                        "ours", "return await __ZEPHYN__.core.invoke('plugin:window|is_enabled');",
                        [](const json& out) { EXPECT_EQ(out, true); }, next);
                  });
            })
      .step("a child view moves, sizes and closes", [&](Harness::Next next) {
        // The first allocation equals the x, y, width and height given at creation.
        EXPECT_EQ(backend->webview_allocation("ours"), (GtkBackend::Allocation{10, 20, 120, 90}));
        auto ours = app.child_webview("ours");
        ASSERT_TRUE(ours);
        ASSERT_TRUE(ours->set_position({30, 40}).ok());
        ASSERT_TRUE(ours->set_size({200, 100}).ok());
        // Moving and sizing land in a later layout pass, so the test waits for the new allocation.
        when(
            [&] {
              return backend->webview_allocation("ours") ==
                     GtkBackend::Allocation{30, 40, 200, 100};
            },
            [&, next] {
              ASSERT_TRUE(app.close_child_webview("ours").ok());
              ASSERT_TRUE(app.close_child_webview("theirs").ok());
              EXPECT_FALSE(app.child_webview("ours"));
              // After closing, the backend holds no allocation for the view and the window lists
              // no children.
              EXPECT_FALSE(backend->webview_allocation("ours"));
              EXPECT_EQ(app.get_window("main")->child_webviews().size(), 0u);
              next();
            });
      });
  // The run returns 0 only after the harness has gone through every step.
  EXPECT_EQ(app.run(), 0);
}

}  // namespace
}  // namespace zephyn::shell::gtk
