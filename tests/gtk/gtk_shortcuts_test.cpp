// Global shortcuts on a real X server (xvfb-run): a combination the page registers and
// xdotool presses reaches the page's channel as Pressed then Released; one another X client
// holds first is refused, and the refusal leaves none of its lock-key variants taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async_runtime.h"
#include "gtk/gtk_harness.h"
#include "plugins/global_shortcut.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

// Xlib's macros come last, after every C++ header.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

namespace zephyn::shell::gtk {
namespace {

using nlohmann::json;
using testing::Harness;

// A page's calls into the application, their replies and channel messages kept as written.
struct Page {
  App* app = nullptr;
  std::vector<std::string> messages;
  std::function<void()> on_message;

  std::string call(const std::string& command, json args) {
    std::string out = "(no reply)";
    Invocation inv;
    inv.command = "plugin:global-shortcut|" + command;
    inv.args = std::move(args);
    inv.window_label = inv.webview_label = "main";
    inv.origin = Origin::local();
    inv.responder = Responder(inv.command, [&out](InvokeReply r) {
      out = r ? "{\"ok\":" + write_json(*r) + "}" : json{{"error", r.error()}}.dump();
    });
    inv.channel_sink = [this](std::uint64_t, const json& message) {
      messages.push_back(write_json(message));
      if (on_message) on_message();
      return true;
    };
    app->handle_invocation(std::move(inv));
    return out;  // every command of the module answers before it returns
  }
};

// Another program on the same server: a connection of its own that grabs keys.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_) XCloseDisplay(display_);
  }
  // Grabs the key with exactly these modifiers; false when the server refused.
  bool grab(KeySym sym, unsigned modifiers) {
    static int error = 0;
    error = 0;
    XSync(display_, False);
    auto previous = XSetErrorHandler(+[](Display*, XErrorEvent* e) {
      error = e->error_code;
      return 0;
    });
    XGrabKey(display_, XKeysymToKeycode(display_, sym), modifiers, DefaultRootWindow(display_),
             True, GrabModeAsync, GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return error == 0;
  }
  bool connected() const { return display_ != nullptr; }

 private:
  Display* display_;
};

void spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                            nullptr, &error))
      << (error ? error->message : "");
}

TEST(GtkShortcuts, PressedWithXdotoolAndRefusedWhenAnotherClientHoldsIt) {
  ASSERT_TRUE(display_available()) << "needs a display: run under xvfb-run";
  Harness h;
  GtkBackend* backend = nullptr;
  Page page;
  OtherClient other;
  ASSERT_TRUE(other.connected());

  GtkBackendOptions opts;
  opts.on_started = [&](App& app) { h.start(app, *backend); };
  auto owned = std::make_unique<GtkBackend>(std::move(opts));
  backend = owned.get();
  AppContext context;
  context.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  context.permission_check = [](auto...) -> Result<void, std::string> { return {}; };
  AppBuilder builder;
  builder.module(global_shortcut_module());
  Runtime runtime;
  auto built = builder.build(std::move(context), runtime, std::move(owned));
  ASSERT_TRUE(built) << built.error();
  App& app = *built->app;
  page.app = &app;

  h.step("a registered shortcut pressed on the keyboard",
         [&](Harness::Next next) {
           ASSERT_EQ(page.call("register", {{"shortcuts", {"CmdOrCtrl+Shift+K"}},
                                            {"handler", {{"__channel", 7}}}}),
                     R"({"ok":null})");
           page.on_message = [&, next] {
             if (page.messages.size() == 2) next();
           };
           spawn({"xdotool", "key", "ctrl+shift+k"});
         })
      .step("Pressed then Released",
            [&](Harness::Next next) {
              page.on_message = nullptr;
              EXPECT_EQ(page.messages,
                        (std::vector<std::string>{
                            R"({"shortcut":"CmdOrCtrl+Shift+K","id":1,"state":"Pressed"})",
                            R"({"shortcut":"CmdOrCtrl+Shift+K","id":1,"state":"Released"})"}));
              next();
            })
      .step("a combination another client holds", [&](Harness::Next next) {
        // The other program holds Alt+F7 only with Caps Lock on: one of the variants
        // we take, so the whole registration is refused ...
        ASSERT_TRUE(other.grab(XK_F7, Mod1Mask | LockMask));
        EXPECT_EQ(page.call("register", {{"shortcuts", {"Ctrl+F8", "Alt+F7"}},
                                         {"handler", {{"__channel", 8}}}}),
                  R"({"error":"shortcut \"Alt+F7\" is taken by another program"})");
        EXPECT_EQ(page.call("is_registered", {{"shortcut", "Alt+F7"}}), R"({"ok":false})");
        EXPECT_EQ(page.call("is_registered", {{"shortcut", "Ctrl+F8"}}), R"({"ok":false})");
        // ... and what it took on the way was given back: a third program can take both.
        OtherClient third;
        EXPECT_TRUE(third.grab(XK_F7, Mod1Mask));
        EXPECT_TRUE(third.grab(XK_F8, ControlMask));
        // Unregistered, the first combination is free for others too.
        EXPECT_EQ(page.call("unregister", {{"shortcuts", {"ctrl+shift+k"}}}), R"({"ok":null})");
        EXPECT_TRUE(third.grab(XK_k, ControlMask | ShiftMask));
        next();
      });

  EXPECT_EQ(app.run(), 0) << "stopped in step " << h.current_step();
}

}  // namespace
}  // namespace zephyn::shell::gtk
