// The clipboard and dialog modules on the GTK back end in a real display (run under xvfb-run):
// what the program copies is what another X client (xclip) pastes and the other way round, and
// a file dialog is answered by typing into it (xdotool) as a user would.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async_runtime.h"
#include "gtk/gtk_harness.h"
#include "manifest/permissions.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/clipboard_module.h"
#include "plugins/dialog_module.h"
#include "plugins/fs_module.h"
#include "shell/app.h"
#include "support/images.h"
#include "support/temp_dir.h"

namespace zephyn::shell::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;

// Runs a shell command line and hands over what it printed.
std::string run(const std::string& command, const std::string& input = {}) {
  std::string out;
  if (!input.empty()) {
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return out;
    std::fwrite(input.data(), 1, input.size(), pipe);
    ::pclose(pipe);
    return out;
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// xclip -i hands its input to a child that takes the selection after the parent has exited;
// asks until that child answers with `expected` (a bounded number of times, each a round trip).
bool owned_by_xclip(const std::string& target, const std::string& expected) {
  for (int i = 0; i < 1000; ++i) {
    if (run("xclip -selection clipboard -t " + target + " -o 2>/dev/null") == expected) return true;
  }
  return false;
}

WindowConfig window(const std::string& label) {
  WindowConfig c;
  c.label = label;
  c.url = "/";
  c.width = 400;
  c.height = 300;
  return c;
}

class GtkPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_available()) << "needs a display: run under xvfb-run";
  }

  // Calls a module command as a page of `window` would; `done` gets the reply as written, on
  // the main thread.
  void call(const std::string& command, json args, std::function<void(std::string)> done,
            const std::string& from = "login") {
    Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.window_label = inv.webview_label = from;
    inv.origin = Origin::local();
    Backend* backend = &app_->backend();
    inv.responder = Responder(command, [backend, done](InvokeReply r) {
      std::string text = r ? "{\"ok\":" + write_json(*r) + "}" : json{{"error", r.error()}}.dump();
      backend->post([done, text] { done(text); });
    });
    app_->handle_invocation(std::move(inv));
  }
  // Runs a blocking command (an X client talking to this process) off the main thread; `done`
  // gets its output on the main thread.
  void in_background(std::function<std::string()> work, std::function<void(std::string)> done) {
    Backend* backend = &app_->backend();
    std::thread([backend, work, done] {
      std::string out = work();
      backend->post([done, out] { done(out); });
    }).detach();
  }

  zephyn::testing::TempDir tmp_{"zephyn-gtk-plugins"};
  App* app_ = nullptr;
};

TEST_F(GtkPluginsTest, ClipboardAndDialogsMeetOtherXClients) {
  Harness h;
  GtkBackend* backend = nullptr;
  GtkBackendOptions options;
  options.serve_app = [](std::string_view) -> std::optional<SchemeResponse> {
    return SchemeResponse{200, "text/html", {'o', 'k'}, nullptr, {}};
  };
  options.on_started = [&](App& app) { h.start(app, *backend, 120); };
  auto owned = std::make_unique<GtkBackend>(std::move(options));
  backend = owned.get();

  AppContext context;
  context.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  context.windows = {window("login"), window("home")};
  const fs::path home = tmp_ / "home";
  fs::create_directories(home);
  // Private folders, so that nothing the test picks lies in the page's scope beforehand.
  context.env = [home, temp = tmp_ / "t"](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    if (name == "TMPDIR") return temp.string();
    return std::nullopt;
  };
  context.permission_check = [](std::string_view key, std::string_view window,
                                std::string_view webview, bool local) {
    return manifest::check_plugin_invocation(manifest::permission_table(), key, window, webview,
                                             local);
  };
  media_ipc::MediaHelper helper;
  AppBuilder builder;
  builder.module(std::make_unique<DialogModule>());
  builder.module(std::make_unique<FsModule>(manifest::permission_table()));
  builder.module(std::make_unique<ClipboardModule>(nullptr, helper));
  Runtime runtime;
  auto built = builder.build(std::move(context), runtime, std::move(owned));
  ASSERT_TRUE(built) << built.error();
  app_ = built->app.get();

  std::string big(1 << 20, 'z');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  const std::string texts[] = {"héllo 😀 wörld", std::string("before\0after", 12), big};
  for (const auto& text : texts) {
    h.step("write_text is read by xclip", [&, text](Harness::Next next) {
      call("plugin:clipboard-manager|write_text", {{"text", text}}, [&, text, next](std::string r) {
        ASSERT_EQ(r, R"({"ok":null})");
        in_background([] { return run("xclip -selection clipboard -o"); },
                      [text, next](std::string pasted) {
                        EXPECT_EQ(pasted.size(), text.size());
                        EXPECT_TRUE(pasted == text);
                        next();
                      });
      });
    });
  }
  h.step("text copied by xclip is read by read_text", [&](Harness::Next next) {
    // xclip stays to serve what it copied until another program takes the clipboard.
    in_background(
        [] {
          run("xclip -selection clipboard -i >/dev/null 2>&1", "from xclip ✓");
          return std::string(owned_by_xclip("UTF8_STRING", "from xclip ✓") ? "owned" : "");
        },
        [&, next](std::string owned) {
          ASSERT_EQ(owned, "owned");
          call("plugin:clipboard-manager|read_text", json::object(), [next](std::string r) {
            EXPECT_EQ(r, R"({"ok":"from xclip ✓"})");
            next();
          });
        });
  });
  const shell::Image picture = zephyn::testing::pattern_image(24, 10);
  h.step("write_image is read by xclip as a PNG", [&](Harness::Next next) {
    call("plugin:clipboard-manager|write_image",
         {{"image", zephyn::testing::image_file(picture, "png")}}, [&, next](std::string r) {
           ASSERT_EQ(r, R"({"ok":null})");
           in_background([] { return run("xclip -selection clipboard -t image/png -o"); },
                         [&, next](std::string png) {
                           const auto image = zephyn::testing::decoded_image(png);
                           ASSERT_TRUE(image.rgba) << "xclip pasted no picture";
                           EXPECT_EQ(*image.rgba, *picture.rgba);
                           next();
                         });
         });
  });
  h.step("an image copied by xclip is read by read_image", [&](Harness::Next next) {
    const fs::path file = tmp_ / "copied.png";
    const auto bytes = zephyn::testing::image_file(zephyn::testing::pattern_image(7, 3), "png");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    in_background(
        [file, bytes] {
          run("xclip -selection clipboard -t image/png -i '" + file.string() +
              "' >/dev/null 2>&1 </dev/null");
          return std::string(
              owned_by_xclip("image/png", std::string(bytes.begin(), bytes.end())) ? "owned" : "");
        },
        [&, next](std::string owned) {
          ASSERT_EQ(owned, "owned");
          call("plugin:clipboard-manager|read_image", json::object(), [&, next](std::string r) {
            const json reply = json::parse(r);
            ASSERT_TRUE(reply.contains("ok")) << r;
            auto image = app_->resources("login").get<Image>(reply["ok"].get<ResourceId>());
            ASSERT_TRUE(image);
            EXPECT_EQ(*image->rgba, *zephyn::testing::pattern_image(7, 3).rgba);
            next();
          });
        });
  });
  h.step("clear leaves nothing to paste", [&](Harness::Next next) {
    call("plugin:clipboard-manager|clear", json::object(), [&, next](std::string r) {
      EXPECT_EQ(r, R"({"ok":null})");
      call("plugin:clipboard-manager|read_text", json::object(), [next](std::string r) {
        EXPECT_EQ(r, R"({"error":"clipboard holds no text"})");
        next();
      });
    });
  });

  // A file the user picks by typing its path into the dialog.
  const fs::path picked = tmp_ / "picked" / "chosen file.txt";
  fs::create_directories(picked.parent_path());
  std::ofstream(picked) << "chosen";
  h.step("a file dialog answers the path typed into it", [&](Harness::Next next) {
    // Started in the file's folder: the dialog's first look is then that folder (not the
    // recent files, loaded later, which could take the typed path's place).
    const json options = {{"title", "Pick a file"}, {"defaultPath", picked.parent_path().string()}};
    call("plugin:dialog|open", {{"options", options}}, [&, next](std::string r) {
      EXPECT_EQ(r, (json{{"ok", picked.string()}}.dump()));
      call("plugin:fs|read_text_file", {{"path", picked.string()}}, [next](std::string r) {
        EXPECT_EQ(r, R"({"ok":"chosen"})");
        next();
      });
    });
    in_background(
        [picked] {
          // Waits for the dialog to be mapped (focus cannot go to an unmapped window), gives it the
          // keyboard, and types as a user would.
          const std::string id =
              run("xdotool search --sync --onlyvisible --name 'Pick a file' | head -n 1");
          run("xdotool windowfocus --sync " + id);
          run("xdotool key --clearmodifiers ctrl+l");
          run("xdotool type --delay 5 '" + picked.string() + "'");
          return run("xdotool key Return");
        },
        [](std::string) {});
  });
  h.step("a message dialog closed with Escape answers its No", [&](Harness::Next next) {
    call("plugin:dialog|message",
         {{"message", "Leave?"}, {"title", "Leaving"}, {"buttons", "YesNo"}},
         [next](std::string r) {
           EXPECT_EQ(r, R"({"ok":"No"})");
           next();
         });
    in_background(
        [] {
          const std::string id =
              run("xdotool search --sync --onlyvisible --name 'Leaving' | head -n 1");
          run("xdotool windowfocus --sync " + id);
          return run("xdotool key Escape");
        },
        [](std::string) {});
  });
  h.step("a window destroyed under its dialog answers null", [&](Harness::Next next) {
    call(
        "plugin:dialog|open", {{"options", {{"title", "Going away"}}}},
        [next](std::string r) {
          EXPECT_EQ(r, R"({"ok":null})");
          next();
        },
        "home");
    in_background(
        [] { return run("xdotool search --sync --onlyvisible --name 'Going away' | head -n 1"); },
        [&](std::string) { (void)app_->get_window("home")->destroy(); });
  });

  const int code = app_->run();
  EXPECT_EQ(code, 0) << "stopped in step: " << h.current_step();
  built->app.reset();
}

}  // namespace
}  // namespace zephyn::shell::gtk
