// Page modules of the desktop beside the bare platform work they wrap, in one run:
// - `image|from_bytes` of a 4K PNG (the page's bytes to the helper, decoded there, RGBA back)
//   beside gdk-pixbuf decoding the same bytes alone in this process;
// - a global shortcut pressed with XTest to its Pressed and Released channel messages, on the
//   GTK back end, beside the same presses reaching a bare Xlib client that grabs the key
//   (run under xvfb-run).
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async_runtime.h"
#include "manifest/permissions.h"
#include "plugins/global_shortcut.h"
#include "plugins/image.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/resources.h"
#include "support/headless_app.h"
#include "support/images.h"

// Xlib's macros come last, after every C++ header.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using nlohmann::json;
namespace shell = zephyn::shell;

// 3840×2160, every pixel unlike its neighbours, as gdk-pixbuf writes a PNG.
const std::vector<std::uint8_t>& png_4k() {
  static const std::vector<std::uint8_t> bytes =
      zephyn::testing::image_file(zephyn::testing::pattern_image(3840, 2160), "png");
  return bytes;
}

void BM_ImageFromBytes4KPng(benchmark::State& state) {
  zephyn::media_ipc::MediaHelper helper;
  zephyn::testing::HeadlessApp app({}, [&](shell::AppContext& ctx, shell::AppBuilder& builder) {
    ctx.permission_check = [](std::string_view key, std::string_view window,
                              std::string_view webview, bool local) {
      return zephyn::manifest::check_plugin_invocation(zephyn::manifest::permission_table(), key,
                                                       window, webview, local);
    };
    builder.core_module(zephyn::image_module(helper));
  });
  // The page's arguments as they arrive: the file's bytes as an array of numbers.
  const json args = {{"bytes", png_4k()}};
  // The helper is started by the first picture and then kept: started before the timing.
  if (const json warm = app.call("plugin:image|from_bytes", args); warm.contains("ok"))
    app.app().resources("login").close(warm["ok"].get<shell::ResourceId>());
  for (auto _ : state) {
    state.PauseTiming();
    json these = args;
    state.ResumeTiming();
    const json reply = app.call("plugin:image|from_bytes", std::move(these));
    state.PauseTiming();
    if (!reply.contains("ok")) return state.SkipWithError(reply.dump().c_str());
    app.app().resources("login").close(reply["ok"].get<shell::ResourceId>());
    state.ResumeTiming();
  }
  state.counters["png_bytes"] = static_cast<double>(png_4k().size());
}
BENCHMARK(BM_ImageFromBytes4KPng)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GdkPixbufDecode4KPng(benchmark::State& state) {
  for (auto _ : state) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    const bool done = gdk_pixbuf_loader_write(loader, png_4k().data(), png_4k().size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = done ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != 3840) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
      return state.SkipWithError("the picture was not decoded");
    }
    benchmark::DoNotOptimize(gdk_pixbuf_read_pixels(pixbuf));
    g_object_unref(loader);
  }
}
BENCHMARK(BM_GdkPixbufDecode4KPng)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The keyboard: a connection of its own making presses through XTest.
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool usable() {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  // Control+Shift+`key` pressed and let go.
  void chord(KeySym key) {
    const KeyCode codes[] = {XKeysymToKeycode(display_, XK_Control_L),
                             XKeysymToKeycode(display_, XK_Shift_L),
                             XKeysymToKeycode(display_, key)};
    for (KeyCode c : codes) XTestFakeKeyEvent(display_, c, True, CurrentTime);
    for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(display_, codes[i], False, CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_;
};

void BM_ShortcutPressToChannelMessage(benchmark::State& state) {
  if (!shell::gtk::display_available()) return state.SkipWithError("needs a display");
  Keyboard keyboard;
  if (!keyboard.usable()) return state.SkipWithError("no XTest on the display");
  shell::AppContext ctx;
  ctx.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  ctx.permission_check = [](std::string_view key, std::string_view window, std::string_view webview,
                            bool local) {
    return zephyn::manifest::check_plugin_invocation(zephyn::manifest::permission_table(), key,
                                                     window, webview, local);
  };
  shell::AppBuilder builder;
  builder.module(zephyn::global_shortcut_module());
  zephyn::Runtime runtime;
  auto built =
      builder.build(std::move(ctx), runtime,
                    std::make_unique<shell::gtk::GtkBackend>(shell::gtk::GtkBackendOptions{}));
  if (!built) return state.SkipWithError(built.error().c_str());
  shell::App& app = *built->app;

  int messages = 0;
  std::string reply;
  shell::Invocation inv;
  inv.command = "plugin:global-shortcut|register";
  inv.args = {{"shortcuts", {"Ctrl+Shift+K"}}, {"handler", {{"__channel", 1}}}};
  inv.window_label = inv.webview_label = "login";
  inv.origin = shell::Origin::local();
  inv.responder = shell::Responder(
      inv.command, [&](shell::InvokeReply r) { reply = r ? shell::write_json(*r) : r.error(); });
  inv.channel_sink = [&messages](std::uint64_t, const json&) {
    ++messages;
    return true;
  };
  app.handle_invocation(std::move(inv));
  if (reply != "null") return state.SkipWithError(reply.c_str());

  for (auto _ : state) {
    messages = 0;
    keyboard.chord(XK_k);
    // Pressed, then Released, each read on the program's X watch in the main loop.
    while (messages < 2) g_main_context_iteration(nullptr, TRUE);
  }
}
BENCHMARK(BM_ShortcutPressToChannelMessage)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BareXlibClientGrabbedKey(benchmark::State& state) {
  Keyboard keyboard;
  if (!keyboard.usable()) return state.SkipWithError("needs a display with XTest");
  Display* d = XOpenDisplay(nullptr);
  const KeyCode key = XKeysymToKeycode(d, XK_j);
  XGrabKey(d, key, ControlMask | ShiftMask, DefaultRootWindow(d), True, GrabModeAsync,
           GrabModeAsync);
  XSync(d, False);
  for (auto _ : state) {
    keyboard.chord(XK_j);
    int seen = 0;
    while (seen < 2) {
      XEvent e;
      XNextEvent(d, &e);
      if ((e.type == KeyPress || e.type == KeyRelease) && e.xkey.keycode == key) ++seen;
    }
  }
  XUngrabKey(d, key, ControlMask | ShiftMask, DefaultRootWindow(d));
  XCloseDisplay(d);
}
BENCHMARK(BM_BareXlibClientGrabbedKey)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
