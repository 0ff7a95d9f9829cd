// 1 MB of text into the clipboard and back, through the clipboard module (invocation path,
// permission check, the GTK back end's clipboard) beside the same two steps through
// GtkClipboard directly, in one run and one display (run under xvfb-run). Both wait for each
// answer by running the main loop, as the program would.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "base/async_runtime.h"
#include "manifest/permissions.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/clipboard_module.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"

namespace {

using nlohmann::json;
namespace shell = zephyn::shell;

const std::string& text() {
  static const std::string t = [] {
    std::string s(1 << 20, 'x');
    for (std::size_t i = 0; i < s.size(); i += 61) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return t;
}

// Runs the main loop until `done` is true, then what else is ready, as the program's loop
// would: GTK answers a read of its own clipboard at once, and what it leaves for the loop
// (one source per request) would otherwise pile up and slow each later call.
void run_until(const bool& done) {
  while (!done) g_main_context_iteration(nullptr, TRUE);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

struct ModuleApp {
  zephyn::media_ipc::MediaHelper helper;
  zephyn::Runtime runtime;
  std::unique_ptr<shell::App> app;
  ModuleApp() {
    shell::AppContext ctx;
    ctx.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
    ctx.permission_check = [](std::string_view key, std::string_view window,
                              std::string_view webview, bool local) {
      return zephyn::manifest::check_plugin_invocation(zephyn::manifest::permission_table(), key,
                                                       window, webview, local);
    };
    shell::AppBuilder builder;
    builder.module(std::make_unique<zephyn::ClipboardModule>(nullptr, helper));
    auto built =
        builder.build(std::move(ctx), runtime,
                      std::make_unique<shell::gtk::GtkBackend>(shell::gtk::GtkBackendOptions{}));
    if (built) app = std::move(built->app);
  }
  // One call, answered through the main loop.
  shell::InvokeReply call(const std::string& command, json args) {
    std::optional<shell::InvokeReply> reply;
    bool done = false;
    shell::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.window_label = inv.webview_label = "login";
    inv.origin = shell::Origin::local();
    inv.responder = shell::Responder(command, [&](shell::InvokeReply r) {
      reply = std::move(r);
      // The answer may come from another thread; the loop is woken to see it.
      g_main_context_invoke(
          nullptr,
          [](gpointer d) {
            *static_cast<bool*>(d) = true;
            return G_SOURCE_REMOVE;
          },
          &done);
    });
    app->handle_invocation(std::move(inv));
    run_until(done);
    return std::move(*reply);
  }
};

void BM_ClipboardModuleWriteRead1MB(benchmark::State& state) {
  if (!shell::gtk::display_available()) return state.SkipWithError("needs a display");
  // One application for every repetition, its first call (the back end's first use of the
  // clipboard) made before the timing.
  static ModuleApp m;
  if (!m.app) return state.SkipWithError("no application");
  benchmark::DoNotOptimize(m.call("plugin:clipboard-manager|write_text", {{"text", "warm"}}));
  benchmark::DoNotOptimize(m.call("plugin:clipboard-manager|read_text", json::object()));
  for (auto _ : state) {
    auto w = m.call("plugin:clipboard-manager|write_text", {{"text", text()}});
    auto r = m.call("plugin:clipboard-manager|read_text", json::object());
    if (!w || !r || r->get_ref<const std::string&>().size() != text().size())
      return state.SkipWithError("the text did not come back");
  }
}
BENCHMARK(BM_ClipboardModuleWriteRead1MB)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GtkClipboardWriteRead1MB(benchmark::State& state) {
  if (!shell::gtk::display_available()) return state.SkipWithError("needs a display");
  GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  for (auto _ : state) {
    gtk_clipboard_set_text(c, text().data(), static_cast<gint>(text().size()));
    struct Read {
      bool done = false;
      std::size_t size = 0;
    } read;
    gtk_clipboard_request_contents(
        c, gdk_atom_intern_static_string("UTF8_STRING"),
        [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
          auto* r = static_cast<Read*>(user);
          r->size = static_cast<std::size_t>(std::max(0, gtk_selection_data_get_length(data)));
          r->done = true;
        },
        &read);
    run_until(read.done);
    if (read.size != text().size()) return state.SkipWithError("the text did not come back");
  }
}
BENCHMARK(BM_GtkClipboardWriteRead1MB)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
