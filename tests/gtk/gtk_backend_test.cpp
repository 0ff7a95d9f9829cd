// The GTK back end in a real display (run under xvfb-run): windows and their flags, the IPC
// bridge, channels, events both ways, the origin of calls, both custom schemes and a
// screenshot of a page.
#include "shell/gtk/gtk_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "base/async_runtime.h"
#include "gtk/gtk_harness.h"
#include "manifest/asset_local_file.h"
#include "manifest/asset_server.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace zephyn::shell::gtk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Harness;

// A module of our own, to see replies from this and other threads and channel messages.
class EchoModule : public Module {
 public:
  // Pages reach this module as "plugin:echo|<command>", which is why the permission check below
  // lets the "plugin:echo|" prefix through for local pages.
  std::string_view name() const override { return "echo"; }
  // Dispatches on the command name, and every branch settles the responder. "later" settles it
  // from a detached thread after this call has already returned; unknown commands are rejected
  // with the not-available text.
  void invoke(App&, Invocation& inv, std::string_view command) override {
    if (command == "ping") {
      // Resolves with the arguments unchanged. The page then compares its own JSON after a full
      // round trip, including non-ASCII text, null, "</script>" and U+2028.
      inv.responder.resolve(inv.args);
    } else if (command == "stream") {
      // The page passes a Channel object under the argument "onEvent". If it is missing or
      // unusable, the call is rejected with the lookup's error instead of sending anything.
      auto channel = inv.channel("onEvent");
      if (!channel) return (void)inv.responder.reject(channel.error());
      // Sends 1, 2, 3 before resolving. The page expects all three in its channel callback by the
      // time the "done" reply is awaited.
      for (int i = 1; i <= 3; ++i) channel->send(i);
      inv.responder.resolve("done");
    } else if (command == "bytes") {
      // `size` bytes (i * 7 + i / 256) & 255, then `tail` when given: the end flag of a body.
      const auto size = inv.args.value("size", std::size_t{0});
      std::vector<std::uint8_t> bytes(size);
      // For i = 0, 1, 2 this gives 0, 7, 14, which together with tail 1 is the [0,7,14,1] that the
      // bytes step expects.
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
      // The tail byte is added only when the key exists, so the reply's length is size + 1 with a
      // tail and size without one.
      if (auto tail = inv.args.find("tail"); tail != inv.args.end())
        bytes.push_back(tail->get<std::uint8_t>());
      // The page receives this reply as a Uint8Array rather than JSON, as the check function in
      // the bytes step requires.
      inv.responder.resolve(byte_reply(std::move(bytes)));
    } else if (command == "later") {
      // The responder is copied into the thread, so it outlives this call. The thread resolves
      // after invoke has returned and off the window loop, which tests replies from another
      // thread.
      std::thread([responder = inv.responder] {
        responder.resolve("from another thread");
      }).detach();
    } else {
      // Any other echo command is refused rather than left unanswered.
      inv.responder.reject(not_available_text("echo", command));
    }
  }
};

// Describes a hidden, transparent, undecorated, fixed-size 320×448 window at "/login". The first
// step reads each of these flags back through `window_hints`.
WindowConfig login_window() {
  WindowConfig c;
  c.label = "login";
  c.url = "/login";
  // Only login sets a title; the first step expects the tray to report `kDefaultWindowTitle`.
  c.title = "登录";
  c.width = 320;
  c.height = 448;
  c.center = true;
  c.transparent = true;
  c.visible = false;
  c.resizable = false;
  c.decorations = false;
  return c;
}

// Describes a hidden 130×44 window that differs from login by being always on top and left out of
// the taskbar. These are exactly the two hints the first step expects only the tray to carry.
WindowConfig tray_window() {
  WindowConfig c;
  c.label = "tray";
  c.url = "/tray";
  c.width = 130;
  c.height = 44;
  c.transparent = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.visible = false;
  c.resizable = false;
  c.decorations = false;
  return c;
}

// Reads a whole file as raw bytes. If the file cannot be opened, the stream fails at once and the
// vector is empty, which the screenshot step's size assertion catches.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GtkBackendTest : public ::testing::Test {
 protected:
  // Builds root/data/inside.txt, which lies inside the directory mapped to "$APPDATA", and
  // root/outside.txt, which lies outside it. The local-file step expects 200 for the first and 403
  // for the second.
  void SetUp() override {
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data" / "inside.txt") << "inside the scope";
    std::ofstream(root_ / "outside.txt") << "outside the scope";
    // The assertion comes after the files are written but before any window exists, so a missing
    // display stops the test before GTK is touched.
    ASSERT_TRUE(display_available()) << "needs a display: run under xvfb-run";
  }

  // Wires both custom schemes and the page-loaded callback into fresh options. The test itself
  // adds `on_started` and `open_external` before building the back end.
  GtkBackendOptions options(Harness& harness) {
    GtkBackendOptions o;
    // Answers the application scheme from the embedded asset table. When `get_asset` finds
    // nothing, it returns nullopt instead of a response.
    o.serve_app = [](std::string_view path) -> std::optional<SchemeResponse> {
      auto asset = manifest::get_asset(manifest::embedded_asset_table(), path);
      if (!asset) return std::nullopt;
      // Fields in order: status, MIME type, body moved out of the asset, no open file, and the
      // asset's own headers.
      return SchemeResponse{200, asset->mime_type, std::move(asset->body), nullptr, asset->headers};
    };
    o.serve_local_file =
        [dirs = manifest::BaseDirectories{{"$APPDATA", root_ / "data"}}](std::string_view path) {
          auto answer = manifest::local_file_answer(path, dirs);
          SchemeResponse r{answer.status, answer.mime_type, {}, nullptr, {}};
          // A 200 answer hands over the opened file instead of copying a body. Any other status
          // sends the message text as the body, which is where the local-file step finds its
          // "forbidden path: " prefix.
          if (answer.status == 200)
            r.file = answer.opened;
          else
            r.body.assign(answer.message.begin(), answer.message.end());
          return r;
        };
    // Captures the harness by reference, so the harness must outlive the back end; here `h` lives
    // until the end of the test.
    o.on_page_loaded = [&harness](std::string_view label, std::string_view url) {
      harness.page_loaded(label, url);
    };
    return o;
  }

  // `root_` is declared after `tmp_`, so it is initialised from a temporary directory that already
  // exists.
  zephyn::testing::TempDir tmp_{"zephyn-gtk"};
  fs::path root_ = tmp_.path();
};

// One test drives every check as a chain of harness steps run inside `app.run()`. Each step hands
// control on by calling its `next`, and the run must end with exit code 0.
TEST_F(GtkBackendTest, WindowsBridgeEventsSchemesAndScreenshot) {
  Harness h;
  GtkBackend* backend = nullptr;
  std::vector<json> page_events;
  bool login_was_local = false;
  int hello_calls = 0;

  // Links handed to the desktop, and a step waiting for the next one.
  std::vector<std::string> opened;
  // A one-shot waiter that `open_external` runs when the next link reaches the desktop.
  std::function<void()> on_opened;

  GtkBackendOptions opts = options(h);
  // Once the app has started, the harness receives the app and back end it drives the steps with.
  opts.on_started = [&](App& app) { h.start(app, *backend); };
  opts.open_external = [&](std::string_view url) {
    opened.emplace_back(url);
    // `std::exchange` clears the waiter before calling it, so it runs at most once. A waiter that
    // installs a new one therefore does not overwrite itself.
    if (auto waiter = std::exchange(on_opened, nullptr)) waiter();
  };
  // A page of another origin, for the top frame and for a frame; it calls with the key it is
  // given after "#".
  std::ofstream(root_ / "data" / "elsewhere.html") << R"(<!doctype html><script>
    window.webkit.messageHandlers.zephyn.postMessage(
        JSON.stringify({ id: 1, cmd: 'hello', args: {}, key: location.hash.slice(1) }));
    parent.postMessage('sent', '*');
  </script>)";
  const std::string elsewhere =
      "zephyn-file://localhost" + (root_ / "data" / "elsewhere.html").string();
  // Filled by the step that captures the page's key; used after the reload to show that the old
  // key no longer works.
  std::string old_key;
  auto owned = std::make_unique<GtkBackend>(std::move(opts));
  backend = owned.get();

  AppContext context;
  context.info = {"Zephyn", "3.0.9", "com.zephyn.pc"};
  context.windows = {login_window(), tray_window()};
  context.permission_check = [](std::string_view key, std::string_view, std::string_view,
                                bool local) {
    const bool ours = key.starts_with("plugin:echo|") || key.starts_with("plugin:event|") ||
                      key.starts_with("plugin:webview|") || key.starts_with("plugin:window|");
    if (local && ours) return Result<void, std::string>{};
    return Result<void, std::string>(Err(command_not_allowed_text(key)));
  };

  // Window events as the window-event handler sees them; a step may wait for one.
  std::vector<std::string> window_events;
  // A step-local hook. The resize step installs it, and the close step clears it so that the
  // resize logic stops reacting.
  std::function<void(const WindowEvent&)> on_window_event;
  AppBuilder builder;
  builder.module(std::make_unique<EchoModule>());
  // Logs every window event as "label:kind", which lets the close step look for the ordered pair
  // CloseRequested, then Destroyed.
  builder.on_window_event([&](App&, WindowEvent& e) {
    window_events.push_back(e.label + ":" + std::string(to_string(e.kind)));
    if (on_window_event) on_window_event(e);
  });
  // Handles only "hello" and returns false for every other command, so those fall through to the
  // modules or to the "not found" answer. The reply's "local"/"remote" comes from the origin the
  // native side recorded, never from the arguments.
  builder.invoke_handler([&](App&, Invocation& inv) {
    if (inv.command != "hello") return false;
    if (inv.window_label == "login") login_was_local = inv.origin.is_local();
    // Counts every hello that is actually served. Later steps compare it before and after to prove
    // that frame, stale-key, malformed and too-deep calls never reached here.
    ++hello_calls;
    inv.responder.resolve("hi " + inv.window_label +
                          (inv.origin.is_local() ? " local" : " remote"));
    return true;
  });
  Runtime runtime;
  // Consumes the context, the runtime reference and the back end. On failure, the error text
  // explains why.
  auto built = builder.build(std::move(context), runtime, std::move(owned));
  ASSERT_TRUE(built) << built.error();
  App& app = *built->app;
  // Records each "page-said" event with its source window. The events step expects exactly one
  // entry, from login.
  app.listen("page-said", [&](const Event& e) {
    page_events.push_back({{"from", e.source_window}, {"payload", e.payload}});
  });

  // Checks the declared windows while they are still hidden, then waits for login's first load
  // before the page-driven steps begin.
  h.step("declared windows",
         [&](Harness::Next next) {
           ASSERT_EQ(app.windows().size(), 2u);
           auto login = app.get_window("login");
           auto tray = app.get_window("tray");
           ASSERT_TRUE(login && tray);
           // Sizes are checked in physical pixels, logical size × scale. At scale 2, login must
           // measure 640×896 and the tray 260×88.
           const double scale = *login->scale_factor();
           for (auto& [w, width, height] :
                {std::tuple{login, 320.0, 448.0}, std::tuple{tray, 130.0, 44.0}}) {
             SCOPED_TRACE(w->label());
             EXPECT_FALSE(w->is_visible());
             auto size = w->inner_size();
             ASSERT_TRUE(size);
             EXPECT_EQ(size->width, static_cast<std::uint32_t>(width * scale));
             EXPECT_EQ(size->height, static_cast<std::uint32_t>(height * scale));
             auto hints = backend->window_hints(w->label());
             ASSERT_TRUE(hints);
             EXPECT_FALSE(hints->decorated);
             EXPECT_FALSE(hints->resizable);
           }
           EXPECT_EQ(backend->window_hints("login")->title, "登录");
           EXPECT_FALSE(backend->window_hints("login")->keep_above);
           EXPECT_FALSE(backend->window_hints("login")->skip_taskbar);
           // The tray declares no title, so it falls back to the default.
           EXPECT_EQ(backend->window_hints("tray")->title, kDefaultWindowTitle);
           EXPECT_TRUE(backend->window_hints("tray")->keep_above);
           EXPECT_TRUE(backend->window_hints("tray")->skip_taskbar);
           EXPECT_EQ(login->webview().url(), "zephyn://localhost/login");
           h.when_loaded("login", next);
         })
      .step("invocations from the page",
            [&](Harness::Next next) {
              // The script body uses await, and its return value comes back as JSON to the
              // checker. The final callable continues the chain.
              h.script(
                  "login", R"JS(
          const c = __ZEPHYN__.core;
          const out = {};
          out.hello = await c.invoke('hello', { origin: 'remote' });
          out.ping = await c.invoke('plugin:echo|ping', { a: [1, 'ü', null], s: '</script>\u2028' });
          try { await c.invoke('plugin:nope|x'); out.refused = null; } catch (e) { out.refused = e; }
          try { await c.invoke('no_such_command'); out.unknown = null; } catch (e) { out.unknown = e; }
          const got = [];
          const channel = new c.Channel((m) => got.push(m));
          out.streamReply = await c.invoke('plugin:echo|stream', { onEvent: channel });
          out.streamed = got;
          out.later = await c.invoke('plugin:echo|later');
          const members = ['app', 'core', 'dpi', 'event', 'image', 'menu', 'mocks', 'path', 'tray', 'webview',
            'webviewWindow', 'window', 'autostart', 'clipboardManager', 'dialog', 'fs', 'globalShortcut', 'http',
            'log', 'notification', 'opener', 'os', 'process', 'shell', 'sql', 'updater', 'upload'];
          out.missing = members.filter((m) => !(m in __ZEPHYN__));
          out.micRecorder = 'micRecorder' in __ZEPHYN__;
          return out;
        )JS",
                  [&](const json& out) {
                    // The page passed { origin: 'remote' } as an argument, yet the reply says
                    // local: the origin is taken from where the call came from.
                    EXPECT_EQ(out["hello"], "hi login local")
                        << "the page cannot choose its origin";
                    EXPECT_TRUE(login_was_local);
                    // The round trip must preserve the array, the non-ASCII character, the null,
                    // the closing script tag and the line separator exactly.
                    EXPECT_EQ(out["ping"],
                              json::parse(R"({"a":[1,"ü",null],"s":"</script>\u2028"})"));
                    // A plugin command outside the allowed prefixes is refused by the permission
                    // check. An unprefixed unknown command gets "not found" instead, as the next
                    // line expects.
                    EXPECT_EQ(out["refused"], "Command plugin:nope|x not allowed by ACL");
                    EXPECT_EQ(out["unknown"], "Command no_such_command not found");
                    EXPECT_EQ(out["streamReply"], "done");
                    // All three channel messages were delivered before the "done" reply settled
                    // the awaited call.
                    EXPECT_EQ(out["streamed"], json::parse("[1,2,3]"));
                    EXPECT_EQ(out["later"], "from another thread");
                    // Every listed namespace exists on `__ZEPHYN__`, and "micRecorder" must not.
                    EXPECT_EQ(out["missing"], json::array());
                    EXPECT_EQ(out["micRecorder"], false);
                  },
                  next);
            })
      .step("replies of bytes",
            [&](Harness::Next next) {
              // Sends seven byte requests at once: empty, one byte, one full 256-byte cycle, just
              // over 1 MiB, and several tail variants. Each reply must come back whole and reach
              // the call that asked for it.
              h.script(
                  "login", R"JS(
          const c = __ZEPHYN__.core;
          const expected = (i) => (i * 7 + Math.floor(i / 256)) & 255;
          const check = (r, size, tail) => {
            if (!(r instanceof Uint8Array)) return 'not a Uint8Array: ' + JSON.stringify(r);
            if (r.length !== size + (tail === undefined ? 0 : 1)) return 'length ' + r.length;
            for (let i = 0; i < size; ++i) if (r[i] !== expected(i)) return 'byte ' + i + ' is ' + r[i];
            if (tail !== undefined && r[size] !== tail) return 'tail ' + r[size];
            return 'ok';
          };
          const cases = [
            { size: 0 }, { size: 1 }, { size: 256 }, { size: (1 << 20) + 3 },
            { size: 0, tail: 1 }, { size: 70000, tail: 0 }, { size: 5, tail: 1 },
          ];
          // All in flight at once: each reply reaches its own call.
          const replies = await Promise.all(cases.map((k) => c.invoke('plugin:echo|bytes', k)));
          const out = {};
          cases.forEach((k, n) => { out[k.size + '/' + k.tail] = check(replies[n], k.size, k.tail); });
          // Indexed like the array of numbers it stands for; the last element is the end flag.
          const chunk = await c.invoke('plugin:echo|bytes', { size: 3, tail: 1 });
          out.asArray = Array.from(chunk);
          out.ended = chunk[chunk.length - 1] === 1;
          out.after = await c.invoke('plugin:echo|ping', { still: 'json' });
          // Bytes held for a page are fetched by their token; a token nobody was given finds nothing.
          out.unknown = (await fetch('zephyn-ipc://localhost/' + '0'.repeat(32))).status;
          return out;
        )JS",
                  [&](const json& out) {
                    // The keys are built in the page as size + "/" + tail, so a missing tail reads
                    // "undefined", and (1 << 20) + 3 is 1048579.
                    for (const char* k : {"0/undefined", "1/undefined", "256/undefined",
                                          "1048579/undefined", "0/1", "70000/0", "5/1"})
                      EXPECT_EQ(out.value(k, json()), "ok") << k;
                    // Three generated bytes plus the tail, indexed like a plain array.
                    EXPECT_EQ(out["asArray"], json::parse("[0,7,14,1]"));
                    EXPECT_EQ(out["ended"], true);
                    // A JSON call made after all the byte replies still gets an ordinary JSON
                    // answer.
                    EXPECT_EQ(out["after"], json::parse(R"({"still":"json"})"));
                    // A token that was never issued to a page finds nothing and gets 404.
                    EXPECT_EQ(out["unknown"], 404);
                  },
                  next);
            })
      .step("events both ways",
            [&](Harness::Next next) {
              // The page registers three listeners, awaiting each registration, then emits
              // "page-said". Only after the script returns does the native side emit back to it.
              h.script(
                  "login", R"JS(
          window.__events = [];
          for (const name of ['native-said', 'only-tray', 'after']) {
            await __ZEPHYN__.event.listen(name, (e) => window.__events.push([e.event, e.payload]));
          }
          window.__after = new Promise((resolve) => __ZEPHYN__.event.once('after', resolve));
          await __ZEPHYN__.event.emit('page-said', { n: 7 });
          return true;
        )JS",
                  [](const json&) {},
                  [&, next] {
                    // The pages have loaded, so the extension in their web process is there:
                    // what follows goes through it, not one script call per page.
                    EXPECT_TRUE(backend->events_through_extension());
                    // Goes to every listening page, while the next line's "only-tray" goes to the
                    // tray alone. Login's list must therefore not contain "only-tray".
                    EXPECT_TRUE(app.emit("native-said", json{{"k", "v"}}));
                    EXPECT_TRUE(app.emit_to("tray", "only-tray", 1));
                    // Emitted last. The page awaits it before reading its list, so the list is
                    // expected to hold exactly native-said and after, in that order.
                    EXPECT_TRUE(app.emit("after", nullptr));
                    h.script(
                        "login", "await window.__after; return window.__events;",
                        [&](const json& events) {
                          EXPECT_EQ(events,
                                    json::parse(R"([["native-said",{"k":"v"}],["after",null]])"));
                          // The page's own emit reached the native listener once, tagged with the
                          // window it came from.
                          ASSERT_EQ(page_events.size(), 1u);
                          EXPECT_EQ(page_events[0],
                                    json::parse(R"({"from":"login","payload":{"n":7}})"));
                        },
                        next);
                  });
            })
      .step("events run only in the pages that listen to them",
            [&](Harness::Next next) {
              // Registration is tracked per page and per name. Login never listened to
              // "page-said", which it only emitted, and the tray registered nothing.
              EXPECT_TRUE(backend->page_listens("login", "native-said"));
              EXPECT_TRUE(backend->page_listens("login", "after"));
              EXPECT_FALSE(backend->page_listens("login", "page-said"));
              EXPECT_FALSE(backend->page_listens("tray", "native-said"));
              h.script(
                  "login", R"JS(
          let got;
          window.__onceGot = new Promise((resolve) => { got = resolve; });
          await __ZEPHYN__.event.once('once-only', (e) => got(e.payload));
          return true;
        )JS",
                  [](const json&) {},
                  [&, next] {
                    // once() asks the native side as listen() does, so its event still comes.
                    EXPECT_TRUE(backend->page_listens("login", "once-only"));
                    EXPECT_TRUE(app.emit("once-only", 5));
                    h.script(
                        "login", "return await window.__onceGot;",
                        [](const json& got) { EXPECT_EQ(got, 5); }, next);
                  });
            })
      .step("a frame of another origin inside the page",
            [&](Harness::Next next) {
              // The sandboxed srcdoc frame posts a hello straight to the message handler with no
              // key. Only the page's own invoke may raise the count, so the expected increase is
              // exactly one.
              const int before = hello_calls;
              h.script(
                  "login", R"JS(
          const sent = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
          const frame = document.createElement('iframe');
          frame.setAttribute('sandbox', 'allow-scripts');
          frame.srcdoc = `<script>
            window.webkit.messageHandlers.zephyn.postMessage(JSON.stringify({ id: 1, cmd: 'hello', args: {} }));
            parent.postMessage('sent', '*');
          </scr` + `ipt>`;
          document.body.appendChild(frame);
          const from_frame = await sent;
          const hello = await __ZEPHYN__.core.invoke('hello');
          frame.remove();
          return [from_frame, hello];
        )JS",
                  [&, before](const json& out) {
                    // "sent" shows the frame's script did run past its post. The reply shows that
                    // the page's own call is still served as local.
                    EXPECT_EQ(out, json::parse(R"(["sent","hi login local"])"));
                    EXPECT_EQ(hello_calls, before + 1)
                        << "the frame's call must not reach the handler";
                  },
                  next);
            })
      .step("a link elsewhere goes to the desktop, not into the window",
            [&](Harness::Next next) {
              // Clicks a file link and an https link. Only the https one may reach
              // `open_external`, and the page's own URL must not change.
              h.script(
                  "login", R"JS(
          for (const href of ['file:///etc/passwd', 'https://example.invalid/elsewhere?a=1']) {
            const a = document.createElement('a');
            a.href = href;
            document.body.appendChild(a);
            a.click();
            a.remove();
          }
          return location.href;
        )JS",
                  [](const json& out) { EXPECT_EQ(out, "zephyn://localhost/login"); },
                  [&, next] {
                    // Compares the list of handed-out links, then moves on. If the link has not
                    // arrived yet, the check is parked in `on_opened`, and `open_external` runs it
                    // when the link comes.
                    auto check = [&, next] {
                      EXPECT_EQ(opened,
                                std::vector<std::string>{"https://example.invalid/elsewhere?a=1"});
                      next();
                    };
                    if (opened.empty())
                      on_opened = check;
                    else
                      check();
                  });
            })
      .step("a navigation elsewhere is refused and the page stays",
            [&](Harness::Next next) {
              h.forget_load("login");
              h.script(
                  "login",
                  "setTimeout(() => { location.href = " + json(elsewhere + "#x").dump() +
                      "; }, 0); return true;",
                  [](const json&) {},
                  [&, next] {
                    h.when_loaded("login", [&, next] {
                      h.script(
                          "login", "return [location.href, await __ZEPHYN__.core.invoke('hello')];",
                          [](const json& out) {
                            EXPECT_EQ(out, json::parse(
                                               R"(["zephyn://localhost/login","hi login local"])"));
                          },
                          next);
                    });
                  });
            })
      .step("the page's key as a page saw it",
            [&](Harness::Next next) {
              // Wraps `JSON.stringify` to catch the "key" field of the message the bridge builds,
              // then restores the original in finally even if the call throws.
              h.script(
                  "login", R"JS(
          const stringify = JSON.stringify;
          let seen = null;
          JSON.stringify = function (value, ...rest) {
            if (value && typeof value.key === 'string') seen = value.key;
            return stringify.call(this, value, ...rest);
          };
          try { await __ZEPHYN__.core.invoke('hello'); } finally { JSON.stringify = stringify; }
          return seen;
        )JS",
                  [&](const json& key) {
                    ASSERT_TRUE(key.is_string());
                    // Keeps the key the page used before the reload, for the next step.
                    old_key = key.get<std::string>();
                  },
                  [&, next] {
                    // Forgets the earlier load, then reloads from a timeout, so the step continues
                    // only once the fresh page has loaded.
                    h.forget_load("login");
                    h.script(
                        "login", "setTimeout(() => location.reload(), 0); return true;",
                        [](const json&) {}, [&, next] { h.when_loaded("login", next); });
                  });
            })
      .step("after a reload that key calls nothing, from the page or a framed remote page",
            [&](Harness::Next next) {
              // A reloaded page must register its listeners again. "native-said" was registered by
              // the page before the reload.
              EXPECT_FALSE(backend->page_listens("login", "native-said"))
                  << "a new page starts without the listeners of the one before";
              const int before = hello_calls;
              // Tries the old key twice: posted directly by the page with id 90, and by a framed
              // remote page that reads it from the URL after "#". Neither attempt may be served;
              // only the trailing invoke counts.
              h.script(
                  "login",
                  "const key = " + json(old_key).dump() + ";" + R"JS(
          window.webkit.messageHandlers.zephyn.postMessage(
              JSON.stringify({ id: 90, cmd: 'hello', args: {}, key }));
          const sent = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
          const frame = document.createElement('iframe');
          frame.src = )JS" +
                      json(elsewhere).dump() +
                      R"JS( + '#' + key;
          document.body.appendChild(frame);
          const from_frame = await sent;
          const hello = await __ZEPHYN__.core.invoke('hello');
          frame.remove();
          return [from_frame, hello];
        )JS",
                  [&, before](const json& out) {
                    EXPECT_EQ(out, json::parse(R"(["sent","hi login local"])"));
                    EXPECT_EQ(hello_calls, before + 1) << "a call with an old key was served";
                  },
                  next);
            })
      .step("malformed messages are dropped",
            [&](Harness::Next next) {
              // Posts nine malformed strings and a bare number: non-JSON, an array, a negative id,
              // a fractional id, a numeric cmd, a missing id, and a wrong, numeric or null key.
              // None may reach the handler, and the bridge must still answer the final invoke.
              const int before = hello_calls;
              h.script(
                  "login", R"JS(
          const handler = window.webkit.messageHandlers.zephyn;
          for (const m of ['not json', '[]', '{"id":-1,"cmd":"hello"}', '{"id":1.5,"cmd":"hello"}',
                           '{"id":2,"cmd":7}', '{"cmd":"hello"}', '{"id":3,"cmd":"hello","key":"guess"}',
                           '{"id":4,"cmd":"hello","key":5}', '{"id":5,"cmd":"hello","key":null}']) {
            handler.postMessage(m);
          }
          handler.postMessage(42);
          return await __ZEPHYN__.core.invoke('hello');
        )JS",
                  [&, before](const json& out) {
                    EXPECT_EQ(out, "hi login local");
                    EXPECT_EQ(hello_calls, before + 1);
                  },
                  next);
            })
      .step(
          "arguments nested past the limit are refused with an answer",
          [&](Harness::Next next) {
            // The loop wraps the empty array 199 times, giving 200 levels of nesting. That exceeds
            // 128, so the call is rejected with a message before the handler runs, and only the
            // following hello counts.
            const int before = hello_calls;
            h.script(
                "login", R"JS(
          let deep = [];
          for (let i = 1; i < 200; ++i) deep = [deep];
          let refused = null;
          try { await __ZEPHYN__.core.invoke('hello', { deep }); } catch (e) { refused = e; }
          return [refused, await __ZEPHYN__.core.invoke('hello')];
        )JS",
                [&, before](const json& out) {
                  EXPECT_EQ(
                      out,
                      json::parse(
                          R"(["invalid args for command `hello`: nested deeper than 128 levels","hi login local"])"));
                  EXPECT_EQ(hello_calls, before + 1);
                },
                next);
          })
      .step("application origin",
            [&](Harness::Next next) {
              // Fetches eight paths on the application origin and records status, content type,
              // length, CSP header and the first 15 bytes of each.
              h.script(
                  "login", R"JS(
          const out = {};
          for (const path of ['/', '/login', '/tray', '/nope.js', '/sound/message.mp3', '/sound/message.mp3/',
                              '/file/%70df.svg', '/file/pdf.svg']) {
            const r = await fetch(path);
            const body = new Uint8Array(await r.arrayBuffer());
            out[path] = { status: r.status, type: r.headers.get('content-type'), size: body.length,
                          csp: r.headers.get('content-security-policy'),
                          head: String.fromCharCode(...body.slice(0, 15)) };
          }
          return out;
        )JS",
                  [&](const json& out) {
                    // There must be one entry per fetched path. Two paths differing only by a
                    // trailing slash would otherwise share nothing, so this guards against a
                    // collapsed key.
                    ASSERT_EQ(out.size(), 8u) << out.dump();
                    const auto index_size =
                        manifest::embedded_asset_table().get("/index.html")->size();
                    const auto sound_size =
                        manifest::embedded_asset_table().get("/sound/message.mp3")->size();
                    // These four paths all answer with the bytes of /index.html: the two declared
                    // pages, the root, and an unknown script path.
                    for (const char* path : {"/", "/login", "/tray", "/nope.js"}) {
                      SCOPED_TRACE(path);
                      EXPECT_EQ(out[path]["status"], 200);
                      EXPECT_EQ(out[path]["type"], "text/html");
                      EXPECT_EQ(out[path]["size"], index_size);
                      EXPECT_EQ(out[path]["head"], "<!doctype html>");
                    }
                    // The trailing-slash form serves the same audio, which begins with an "ID3"
                    // tag.
                    for (const char* path : {"/sound/message.mp3", "/sound/message.mp3/"}) {
                      SCOPED_TRACE(path);
                      EXPECT_EQ(out[path]["type"], "audio/mpeg");
                      EXPECT_EQ(out[path]["size"], sound_size);
                      EXPECT_EQ(out[path]["head"].get<std::string>().substr(0, 3), "ID3");
                    }
                    // The percent-escaped path must serve the same SVG as the plain /file/pdf.svg,
                    // as the equal sizes show.
                    EXPECT_EQ(out["/file/%70df.svg"]["type"], "image/svg+xml");
                    EXPECT_EQ(out["/file/%70df.svg"]["size"], out["/file/pdf.svg"]["size"]);
                    // No application response carries a content-security-policy header.
                    for (const auto& [path, r] : out.items())
                      EXPECT_TRUE(r["csp"].is_null()) << path;
                  },
                  next);
            })
      .step("local-file scheme",
            [&](Harness::Next next) {
              const std::string inside = (root_ / "data" / "inside.txt").string();
              const std::string outside = (root_ / "outside.txt").string();
              // `convertFileSrc` turns each absolute path into a local-file scheme URL. The paths
              // are embedded through JSON dumps, so any quotes or backslashes in them stay valid
              // JavaScript.
              h.script(
                  "login",
                  "const out = {};"
                  "for (const p of [" +
                      json(inside).dump() + ", " + json(outside).dump() +
                      "]) {"
                      "  const r = await fetch(__ZEPHYN__.core.convertFileSrc(p));"
                      "  out[p] = { status: r.status, text: await r.text() };"
                      "}"
                      "return out;",
                  [inside, outside](const json& out) {
                    ASSERT_TRUE(out.contains(inside) && out.contains(outside)) << out.dump();
                    EXPECT_EQ(out[inside]["status"], 200);
                    EXPECT_EQ(out[inside]["text"], "inside the scope");
                    // The file outside the "$APPDATA" scope is refused with 403 and a body
                    // starting with "forbidden path: ".
                    EXPECT_EQ(out[outside]["status"], 403);
                    EXPECT_EQ(out[outside]["text"].get<std::string>().rfind("forbidden path: ", 0),
                              0u);
                  },
                  next);
            })
      .step("a window made by the page",
            [&](Harness::Next next) {
              // The page creates a hidden "home" window. By the time `w.created` resolves, the
              // native app already knows it; the step then waits for its first load.
              h.script(
                  "login",
                  "const w = new __ZEPHYN__.webviewWindow.WebviewWindow('home', { url: '/home', "
                  "visible: false });"
                  "await w.created; return true;",
                  [&](const json&) {
                    auto home = app.get_window("home");
                    ASSERT_TRUE(home);
                    EXPECT_FALSE(home->is_visible());
                  },
                  [&, next] { h.when_loaded("home", next); });
            })
      .step("a remote page",
            [&](Harness::Next next) {
              // Replaces the tray's page with HTML under an https base URL. Hello then reports
              // remote, and echo is refused because the permission check only admits local
              // callers.
              h.forget_load("tray");
              backend->load_html("tray", "<p>remote</p>", "https://example.invalid/page");
              h.when_loaded("tray", [&, next] {
                h.script(
                    "tray",
                    "const out = {}; out.hello = await __ZEPHYN__.core.invoke('hello');"
                    "try { await __ZEPHYN__.core.invoke('plugin:echo|ping', {}); } catch (e) { "
                    "out.ping = e; }"
                    "return out;",
                    [&](const json& out) {
                      EXPECT_EQ(out["hello"], "hi tray remote");
                      EXPECT_EQ(out["ping"], "Command plugin:echo|ping not allowed by ACL");
                    },
                    [&, next] {
                      // The program's events don't reach a page of another origin.
                      h.script(
                          "tray",
                          "window.__got = []; __ZEPHYN__.event.once('for-own-pages', (e) => "
                          "window.__got.push(e.payload));"
                          "return true;",
                          [](const json&) {},
                          [&, next] {
                            // `emit` still reports success even though the remote page must
                            // receive nothing.
                            EXPECT_TRUE(app.emit("for-own-pages", "secret"));
                            // Posted after the event's delivery, so it runs after it.
                            backend->post([&, next] {
                              h.script(
                                  "tray", "return window.__got;",
                                  [](const json& got) { EXPECT_EQ(got, json::array()); }, next);
                            });
                          });
                    });
              });
            })
      .step(
          "screenshot of the login page",
          [&](Harness::Next next) {
            // Login was declared hidden. By now its own page has shown the window, which is
            // asserted before showing it again.
            auto login = app.get_window("login");
            EXPECT_TRUE(login->is_visible()) << "the sign-in page shows its own window once loaded";
            ASSERT_TRUE(login->show());
            // Waiting two animation frames gives the page a painted frame before the snapshot is
            // taken.
            h.script(
                "login",
                "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); "
                "return document.querySelector('#login-form') !== null;",
                [&](const json& has_form) { EXPECT_EQ(has_form, true); },
                [&, next] {
                  // Written to the working directory, so the image is left behind for inspection
                  // after the run.
                  const fs::path file = fs::current_path() / "gtk_backend_login.png";
                  backend->snapshot_png(
                      "login", file, [&, file, next](Result<void, std::string> r) {
                        EXPECT_TRUE(r) << (r ? "" : r.error());
                        const auto png = read_file(file);
                        ASSERT_GT(png.size(), 24u);
                        // Bytes 1 to 3 of a PNG signature spell "PNG". The size assertion before
                        // it makes sure these bytes exist.
                        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
                        next();
                      });
                });
          })
      .step("resizing and moving a shown window",
            [&](Harness::Next next) {
              // Sets a new size and position, then waits for the matching window events instead of
              // trusting the setters' return values.
              auto login = app.get_window("login");
              const double scale = *login->scale_factor();
              // The flags are shared pointers because the hook is copied into `on_window_event`
              // and fires after this step body has returned.
              auto resized = std::make_shared<bool>(false);
              auto moved = std::make_shared<bool>(false);
              auto done = std::make_shared<bool>(false);
              on_window_event = [&, login, scale, resized, moved, done,
                                 next](const WindowEvent& e) {
                // Once both events have arrived, `done` stops any later resize or move of login
                // from calling `next` a second time.
                if (e.label != "login" || *done) return;
                // Events report physical pixels. At scale 1.5, the width to wait for is 600.
                if (e.kind == WindowEventKind::Resized &&
                    e.size.width == static_cast<std::uint32_t>(400 * scale)) {
                  *resized = true;
                }
                // Likewise, the x position is 37 × scale, e.g. 74 at scale 2.
                if (e.kind == WindowEventKind::Moved &&
                    e.position.x == static_cast<std::int32_t>(37 * scale))
                  *moved = true;
                if (*resized && *moved) {
                  *done = true;  // later events of this window are not this step's
                  // The height is checked only once both events have arrived, when the resize has
                  // surely taken effect.
                  EXPECT_EQ(login->inner_size()->height, static_cast<std::uint32_t>(500 * scale));
                  next();
                }
              };
              ASSERT_TRUE(login->set_size({400, 500}));
              ASSERT_TRUE(login->set_position({37, 41}));
            })
      .step("closing a window", [&](Harness::Next next) {
        // Drops the resize hook, so later login events no longer run the previous step's logic.
        on_window_event = nullptr;
        auto home = app.get_window("home");
        // After the close, the app no longer knows "home", the old handle reports it is dead, and
        // `show` on it fails.
        ASSERT_TRUE(home->close());
        EXPECT_FALSE(app.get_window("home"));
        EXPECT_FALSE(home->is_alive());
        EXPECT_FALSE(home->show());
        // The log must hold home's CloseRequested, and its Destroyed must come after it.
        const auto closed =
            std::find(window_events.begin(), window_events.end(),
                      "home:" + std::string(to_string(WindowEventKind::CloseRequested)));
        ASSERT_NE(closed, window_events.end());
        EXPECT_NE(std::find(closed, window_events.end(),
                            "home:" + std::string(to_string(WindowEventKind::Destroyed))),
                  window_events.end());
        next();
      });

  // `run` returns once the loop ends. If it returns nonzero, the harness names the step that was
  // running.
  EXPECT_EQ(app.run(), 0) << "stopped in step " << h.current_step();

  // After the loop: another thread asking a window for something gets an answer, not a hang.
  auto login = app.get_window("login");
  ASSERT_TRUE(login);
  // Runs after the window loop has ended. A call from another thread must return an error instead
  // of waiting on a loop that no longer runs.
  auto later = std::async(std::launch::async, [login] { return login->set_size({300, 300}); });
  const auto answer = later.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the window loop has ended");
  // Asking for monitors after the loop has ended yields an empty list instead of blocking.
  EXPECT_TRUE(std::async(std::launch::async, [&] { return backend->monitors(); }).get().empty());
}

}  // namespace
}  // namespace zephyn::shell::gtk
