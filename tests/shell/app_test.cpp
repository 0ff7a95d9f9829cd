// The application on the headless back end, in process: start-up order, routing of page
// calls, window close requests and focus, events, managed state, tray events and the
// single-instance hand-over.
#include "shell/app.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "shell/headless/headless_backend.h"
#include "shell/shell_harness.h"
#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace zephyn::shell {
namespace {

using nlohmann::json;

// Windows marked create=false are skipped. The hook sees the other three hidden and in declaration
// order, and the exit status set inside the hook becomes run's result.
TEST(AppRun, DeclaredWindowsExistHiddenBeforeTheSetupHookRuns) {
  std::vector<std::string> seen_at_setup;
  AppBuilder builder;
  builder.setup([&](App& app) -> Result<void, std::string> {
    for (const auto& w : app.windows()) {
      seen_at_setup.push_back(w->label() + (w->is_visible() ? ":visible" : ":hidden"));
    }
    app.exit(7);
    return {};
  });
  AppContext ctx;
  ctx.windows = {window("login"), window("tray"), window("notify")};
  WindowConfig not_created = window("later");
  not_created.create = false;
  ctx.windows.push_back(not_created);
  Harness h(std::move(builder), std::move(ctx));
  EXPECT_EQ(h.app().run(), 7);
  EXPECT_EQ(seen_at_setup,
            (std::vector<std::string>{"login:hidden", "tray:hidden", "notify:hidden"}));
}

// A label declared twice makes window creation fail before the hook can run. A hook that returns
// an error ends the loop the same way, so both give status 1.
TEST(AppRun, AFailingWindowOrSetupEndsTheLoopWithStatusOne) {
  for (bool window_fails : {true, false}) {
    bool setup_ran = false;
    AppBuilder builder;
    builder.setup([&](App&) -> Result<void, std::string> {
      setup_ran = true;
      return Err(std::string("no"));
    });
    AppContext ctx;
    ctx.windows = {window("login")};
    if (window_fails) ctx.windows.push_back(window("login"));  // a label taken twice
    Harness h(std::move(builder), std::move(ctx));
    EXPECT_EQ(h.app().run(), 1);
    EXPECT_EQ(setup_ran, !window_fails);
  }
}

// A page call passes the permission check, then goes to a module by its plugin prefix, then to the
// invoke handler. Commands without the plugin: prefix, such as mine, reach the handler even though
// this check would refuse their key.
TEST(AppRouting, PageCallsGoThroughPermissionsModulesAndTheInvokeHandler) {
  AppBuilder builder;
  builder.invoke_handler([](App&, Invocation& inv) {
    if (inv.command != "mine") return false;
    inv.responder.resolve("handled");
    return true;
  });
  AppContext ctx;
  ctx.permission_check = [](std::string_view key, std::string_view window, std::string_view,
                            bool local) -> Result<void, std::string> {
    // Allows only two keys, and only from the local window named main; everything else gets the
    // ACL refusal text.
    if (local && window == "main" && (key == "plugin:app|version" || key == "plugin:nomodule|x"))
      return {};
    return Err(command_not_allowed_text(key));
  };
  Harness h(std::move(builder), std::move(ctx));
  struct Case {
    std::string cmd;
    std::string window;
    bool local;
    json expected;
  };
  // nomodule|x passes the check but has no module, so it is not found. yours is declined by the
  // handler and is also not found.
  const std::vector<Case> cases{
      {"plugin:app|version", "main", true, {{"ok", "9.9.9"}}},
      {"plugin:app|version",
       "other",
       true,
       {{"error", "Command plugin:app|version not allowed by ACL"}}},
      {"plugin:app|version",
       "main",
       false,
       {{"error", "Command plugin:app|version not allowed by ACL"}}},
      {"plugin:app|name", "main", true, {{"error", "Command plugin:app|name not allowed by ACL"}}},
      {"plugin:nomodule|x", "main", true, {{"error", "Command plugin:nomodule|x not found"}}},
      {"mine", "main", true, {{"ok", "handled"}}},
      {"yours", "main", true, {{"error", "Command yours not found"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.call(c.cmd, json::object(), c.window, c.local), c.expected) << c.cmd;

  // Without a permission check every module call is refused.
  Harness bare{AppBuilder{}};
  // With no permission check in the context, even version, which the first harness allowed, is
  // refused.
  EXPECT_EQ(bare.call("plugin:app|version"),
            (json{{"error", "Command plugin:app|version not allowed by ACL"}}));
}

// Expected order: creating keep focuses it, and creating gone moves focus away from keep. Closing
// keep is requested and prevented by the handler; closing gone is requested and then destroyed,
// with no focus-out for gone. Finally set_focus gives keep focus again. The duplicate create of
// keep fails without any event.
TEST(AppWindows, CloseRequestsFocusAndDestructionAsAWindowingSystemReportsThem) {
  std::vector<std::string> events;
  AppBuilder builder;
  builder.on_window_event([&](App&, WindowEvent& e) {
    events.push_back(e.label + " " + std::string(to_string(e.kind)) +
                     (e.kind == WindowEventKind::Focused ? (e.focused ? " in" : " out") : ""));
    if (e.kind == WindowEventKind::CloseRequested && e.label == "keep") e.prevent_close();
  });
  builder.setup([&](App& app) -> Result<void, std::string> {
    auto keep = app.create_window(window("keep", true));
    auto gone = app.create_window(window("gone", true));
    EXPECT_TRUE(keep.ok() && gone.ok());
    EXPECT_FALSE(app.create_window(window("keep")).ok());
    (void)(*keep)->close();
    (void)(*gone)->close();
    (void)(*keep)->set_focus();
    app.backend().post([&app] { app.exit(0); });
    return {};
  });
  Harness h(std::move(builder));
  ASSERT_EQ(h.app().run(), 0);
  EXPECT_EQ(events,
            (std::vector<std::string>{"keep focused in", "keep focused out", "gone focused in",
                                      "keep close-requested", "gone close-requested",
                                      "gone destroyed", "keep focused in"}));
  EXPECT_TRUE(h.app().get_window("keep"));
  EXPECT_FALSE(h.app().get_window("gone"));
  auto lines = h.lines();
  // The headless back end also writes a destroyed line for the page side.
  EXPECT_NE(std::find(lines.begin(), lines.end(), json{{"window", "destroyed"}, {"label", "gone"}}),
            lines.end());
}

// A resize to the size a window has already is no resize: a windowing system reports none.
TEST(AppWindows, ResizeIsReportedOnlyWhenTheSizeChanges) {
  // Reported sizes are whole numbers: 800x600 equals the window's starting size, the repeated
  // 800x750 is unchanged, and 800.2 comes out as 800. Only the first change to 750 is reported.
  std::vector<std::string> events;
  AppBuilder builder;
  builder.on_window_event([&](App&, WindowEvent& e) {
    if (e.kind == WindowEventKind::Resized)
      events.push_back(e.label + " " + std::to_string(e.size.width) + "x" +
                       std::to_string(e.size.height));
  });
  builder.setup([&](App& app) -> Result<void, std::string> {
    WindowConfig config = window("w");
    config.width = 800;
    config.height = 600;
    auto w = app.create_window(config);
    EXPECT_TRUE(w.ok());
    for (const LogicalSize size : {LogicalSize{800, 600}, LogicalSize{800, 750},
                                   LogicalSize{800, 750}, LogicalSize{800.2, 750}}) {
      EXPECT_TRUE((*w)->set_size(size).ok());
    }
    app.backend().post([&app] { app.exit(0); });
    return {};
  });
  Harness h(std::move(builder));
  ASSERT_EQ(h.app().run(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"w 800x750"}));
}

// A native emit has an empty source window, while one from a page carries that page's label.
// emit_to a tray event does not reach the logout listener. After unlisten, the third emit is
// written but not heard, and the name with a space is refused with no line written, leaving four
// lines.
TEST(AppEvents, EmittedEventsReachPagesAndNativeListeners) {
  Harness h{AppBuilder{}};
  std::vector<std::string> heard;
  auto id = h.app().listen(
      "logout", [&](const Event& e) { heard.push_back(e.payload.dump() + "@" + e.source_window); });
  ASSERT_TRUE(h.app().emit("logout", 1).ok());
  ASSERT_TRUE(h.app().emit_from_page("home", EventTarget::any(), "logout", 2).ok());
  ASSERT_TRUE(h.app().emit_to("tray", "notify_enter", nullptr).ok());
  h.app().unlisten(id);
  ASSERT_TRUE(h.app().emit("logout", 3).ok());
  EXPECT_FALSE(h.app().emit("bad name", 4).ok());
  EXPECT_EQ(heard, (std::vector<std::string>{"1@", "2@home"}));
  auto lines = h.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], (json{{"event", "notify_enter"}, {"target", "tray"}, {"payload", nullptr}}));
  EXPECT_EQ(lines[3]["payload"], 3);
}

// The payload is written once and spliced into the event's line as it stands: a record keeps
// its declared key order, and the line's own keys come in byte order.
TEST(AppEvents, EventLinesCarryThePayloadAsWritten) {
  std::vector<std::string> raw;
  std::mutex mu;
  // The back end is built here rather than by a Harness so the test sees each line's exact text.
  // The mutex guards raw, since the writer may be called from a thread other than the test's.
  auto backend = std::make_unique<HeadlessBackend>([&](const std::string& line) {
    std::lock_guard lock(mu);
    raw.push_back(line);
  });
  AppContext context;
  context.info = {"Test", "9.9.9", "com.zephyn.test"};
  context.env = Harness::env_reader(Harness::data_dir());
  Runtime runtime;
  auto built = AppBuilder{}.build(std::move(context), runtime, std::move(backend));
  ASSERT_TRUE(built.ok());
  App& app = *built->app;
  struct Case {
    std::optional<std::string> to;
    json payload;
    std::string line;
  };
  const std::vector<Case> cases{
      {std::nullopt, raw_json(R"({"zeta":1,"alpha":"\u00e9"})"),
       R"({"event":"rec","payload":{"zeta":1,"alpha":"\u00e9"},"target":"*"})"},
      {"tray", json{{"list", json::array({raw_json(R"({"b":2,"a":1})"), nullptr})}},
       R"({"event":"rec","payload":{"list":[{"b":2,"a":1},null]},"target":"tray"})"},
      {"a\"b", "text", R"({"event":"rec","payload":"text","target":"a\"b"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE((c.to ? app.emit_to(*c.to, "rec", c.payload) : app.emit("rec", c.payload)).ok());
    std::lock_guard lock(mu);
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), c.line);
  }
}

// A reply whose own text stands in its line as it is (raw JSON text, a long string that needs
// no escape) is handed to a parts writer between the line's head and tail, never copied into a
// line; every line is byte for byte what it was, with the parts writer or without it (the
// parts joined for the line writer), and every other reply comes as a whole line.
TEST(AppReplies, AReplyLineIsTheSameWrittenInPartsOrWhole) {
  // 70000 characters: long_escaped needs escaping and long_bad is not valid UTF-8, so neither can
  // be spliced as it stands. The bad byte comes out as the UTF-8 replacement character EF BF BD.
  const std::string long_text(70000, 'a');
  const std::string long_escaped = long_text + "\"\n";
  const std::string long_bad = long_text + "\xff";
  struct Case {
    const char* name;
    std::string id;  // as written in the request
    InvokeReply reply;
    std::string line;
    bool in_parts;  // given to the parts writer when there is one
  };
  std::vector<Case> cases;
  cases.push_back({"raw record", "1", raw_json(R"({"zeta":1,"alpha":"\u00e9"})"),
                   R"({"id":1,"ok":{"zeta":1,"alpha":"\u00e9"}})", true});
  cases.push_back({"raw text from bytes", R"("s\"q")",
                   raw_json(std::vector<std::uint8_t>{'[', '"', 'x', '"', ',', '0', ']'}),
                   R"({"id":"s\"q","ok":["x",0]})", true});
  cases.push_back(
      {"long plain string", "3", json(long_text), R"({"id":3,"ok":")" + long_text + R"("})", true});
  cases.push_back({"long string with escapes", "4", json(long_escaped),
                   R"({"id":4,"ok":")" + long_text + R"(\"\n"})", false});
  cases.push_back({"long string not UTF-8", "5", json(long_bad),
                   R"({"id":5,"ok":")" + long_text + "\xEF\xBF\xBD\"}", false});
  cases.push_back({"short string", "6", json("hi"), R"({"id":6,"ok":"hi"})", false});
  cases.push_back({"value", "7", json{{"b", 1}}, R"({"id":7,"ok":{"b":1}})", false});
  cases.push_back({"raw inside a value", "8", json::array({raw_json("{\"b\":2,\"a\":1}")}),
                   R"({"id":8,"ok":[{"b":2,"a":1}]})", false});
  cases.push_back({"bytes", "9", byte_reply({1, 2, 3}), R"({"id":9,"bytes":"AQID"})", false});
  // Error lines have the error key before the id, the byte order of the line's keys.
  cases.push_back({"error", "10", InvokeReply(Err(std::string("no \"way\""))),
                   R"({"error":"no \"way\"","id":10})", false});
  for (const bool parts_writer : {false, true}) {
    SCOPED_TRACE(parts_writer ? "with a parts writer" : "with the line writer alone");
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<bool> came_in_parts;
    auto whole = [&](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
      came_in_parts.push_back(false);
    };
    HeadlessBackend::PartsWriter in_parts;
    if (parts_writer) {
      in_parts = [&](std::string_view head, std::string_view body, std::string_view tail) {
        std::lock_guard lock(mu);
        lines.push_back(std::string(head) + std::string(body) + std::string(tail));
        came_in_parts.push_back(true);
      };
    }
    auto backend = std::make_unique<HeadlessBackend>(whole, nullptr, false, in_parts);
    // A raw pointer is kept because the back end itself is moved into the build.
    auto* inbox = backend->inbox().get();
    AppBuilder builder;
    builder.invoke_handler([&](App&, Invocation& inv) {
      // The handler picks its reply by the case index each request carries.
      inv.responder.reply(cases.at(inv.args.at("case").get<std::size_t>()).reply);
      return true;
    });
    AppContext context;
    context.info = {"Test", "9.9.9", "com.zephyn.test"};
    context.env = Harness::env_reader(Harness::data_dir());
    Runtime runtime;
    auto built = builder.build(std::move(context), runtime, std::move(backend));
    ASSERT_TRUE(built.ok());
    // Every request is queued and the inbox closed before run, so run answers them all and returns
    // 0 at the end of input.
    for (std::size_t i = 0; i < cases.size(); ++i)
      inbox->push_line(
          fmt::format(R"({{"id":{},"cmd":"reply","args":{{"case":{}}}}})", cases[i].id, i));
    inbox->close();
    ASSERT_EQ(built->app->run(), 0);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      // Compares with == instead of EXPECT_EQ so that a failure prints at most 200 characters of a
      // 70000-character line.
      EXPECT_TRUE(lines[i] == cases[i].line) << lines[i].substr(0, 200);
      EXPECT_EQ(came_in_parts[i], parts_writer && cases[i].in_parts);
    }
  }
}

// `depth` arrays nested in one another, as text.
std::string nested_text(std::size_t depth) {
  // For example, depth 3 gives [[[]]].
  return std::string(depth, '[') + std::string(depth, ']');
}

// Deep input is refused where it enters, and its reply names the request when its id was
// readable; nothing recurses over the input's depth on the way.
TEST(AppInput, RequestsNestedPastTheLimitAreRefused) {
  // The protocol's lines have their keys in alphabetical order.
  const std::string refused = "{\"error\":\"malformed request: nested deeper than 128 levels\"";
  // An unreadable deep id gives id null. 128 arrays inside the request object make 129 levels and
  // are refused, while 127 arrays make exactly 128 levels: they are emitted and answered ok null.
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> out;
  };
  // The request object is the first level: a payload of 127 arrays reaches the limit.
  const std::vector<Case> cases{
      {"deep id",
       "{\"id\":" + nested_text(50'000) + ",\"cmd\":\"plugin:app|version\"}",
       {refused + ",\"id\":null}"}},
      {"deep args",
       "{\"id\":7,\"cmd\":\"plugin:app|version\",\"args\":{\"a\":" + nested_text(130'000) + "}}",
       {refused + ",\"id\":7}"}},
      {"deep emit payload",
       "{\"id\":8,\"emit\":\"logout\",\"payload\":" + nested_text(130'000) + "}",
       {refused + ",\"id\":8}"}},
      {"one level past the limit",
       "{\"id\":9,\"emit\":\"logout\",\"payload\":" + nested_text(128) + "}",
       {refused + ",\"id\":9}"}},
      {"at the limit",
       "{\"id\":10,\"emit\":\"logout\",\"payload\":" + nested_text(127) + "}",
       {"{\"event\":\"logout\",\"payload\":" + nested_text(127) + ",\"target\":\"*\"}",
        "{\"id\":10,\"ok\":null}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h{AppBuilder{}};
    auto inbox = h.backend().inbox();
    inbox->push_line(c.line);
    inbox->close();
    ASSERT_EQ(h.app().run(), 0);
    EXPECT_EQ(h.raw_lines(), c.out);
  }
}

// A driver's number that the field cannot hold is refused, never converted (the conversion
// would be undefined); numbers in range keep working, fractions cut as before.
TEST(AppInput, ControlNumbersOutOfRangeAreRefused) {
  // Formats the refusal line for a field name and request id, with keys in byte order.
  auto refused = [](int id, const char* key) {
    return fmt::format("{{\"error\":\"malformed request: `{}` is out of range\",\"id\":{}}}", key,
                       id);
  };
  auto tray_line = [](int id, const std::string& rect) {
    return fmt::format(R"({{"id":{},"control":"tray_event","kind":"click","rect":{}}})", id, rect);
  };
  const std::string created =
      R"({"state":{"hasIcon":false,"id":"tray","tooltip":null,"visible":true},"tray":"created"})";
  struct Case {
    const char* name;
    std::string line;
    std::string out;
    int status;
  };
  // 1e300 and numbers just past int's range are refused; 7.9 is cut to 7, and INT_MAX becomes
  // run's status. In the rect, x at INT_MIN is accepted, and width -0.5 cuts to 0 and is accepted,
  // while -1.0 is refused. A refused exit leaves run to end with status 0 at the end of input.
  const std::vector<Case> cases{
      {"huge exit code", R"({"id":1,"control":"exit","code":1e300})", refused(1, "code"), 0},
      {"huge negative exit code", R"({"id":1,"control":"exit","code":-1e300})", refused(1, "code"),
       0},
      {"exit code past int", R"({"id":1,"control":"exit","code":2147483648})", refused(1, "code"),
       0},
      {"exit code below int", R"({"id":1,"control":"exit","code":-2147483649})", refused(1, "code"),
       0},
      {"fractional exit code", R"({"id":1,"control":"exit","code":7.9})", R"({"id":1,"ok":null})",
       7},
      {"largest exit code", R"({"id":1,"control":"exit","code":2147483647})",
       R"({"id":1,"ok":null})", 2147483647},
      {"negative width", tray_line(2, R"({"x":0,"y":0,"width":-1.0,"height":1})"),
       refused(2, "width"), 0},
      {"huge x", tray_line(2, R"({"x":1e300,"y":0,"width":1,"height":1})"), refused(2, "x"), 0},
      {"negative height", tray_line(2, R"({"x":0,"y":0,"width":1,"height":-3})"),
       refused(2, "height"), 0},
      {"edges of the range",
       tray_line(2, R"({"x":-2147483648,"y":0,"width":-0.5,"height":4294967295})"),
       R"({"id":2,"ok":null})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h{AppBuilder{}};
    TrayOptions o;
    o.id = "tray";
    // The tray is created before any input, so its created line is always the first raw line.
    ASSERT_TRUE(h.app().create_tray(o).ok());
    auto inbox = h.backend().inbox();
    inbox->push_line(c.line);
    inbox->close();
    EXPECT_EQ(h.app().run(), c.status);
    EXPECT_EQ(h.raw_lines(), (std::vector<std::string>{created, c.out}));
  }
}

// Lines are answered one by one in their order, whether a reader thread hands them over or the
// main loop reads them itself, and however the bytes are cut into reads: blank lines are
// skipped, an oversized line keeps its place, a last line without a line break counts, and
// nothing after an exit request is handled.
TEST(AppInput, LinesReadTogetherAreAnsweredInOrderUntilExit) {
  const std::string input = std::string("{\"id\":1,\"emit\":\"a-b\",\"payload\":{\"k\":[1,2]}}\n") +
                            "  \t\n" + "{\"id\":2,\n" +
                            "{\"id\":3,\"cmd\":\"nope\",\"args\":{\"a\":[1,{\"b\":null}]}}\n" +
                            "{\"id\":4,\"pad\":\"" + std::string(300, 'x') + "\"}\n" +
                            "{\"id\":5,\"control\":\"cursor\",\"x\":1,\"y\":2}\n" +
                            "{\"id\":6,\"control\":\"exit\",\"code\":3}\n" +
                            "{\"id\":7,\"emit\":\"late\",\"payload\":null}\n";
  // Trace: the first line emits and is answered, and the whitespace line is skipped. id 2's line
  // is not a complete object, so its id is unknown. id 4's 300-byte padding passes the 200-byte
  // cap. id 6 exits with code 3, so id 7 is never answered.
  const std::vector<std::string> answered{
      R"({"event":"a-b","payload":{"k":[1,2]},"target":"*"})",
      R"({"id":1,"ok":null})",
      R"({"error":"malformed request: expected one JSON object per line","id":null})",
      R"({"error":"Command nope not found","id":3})",
      R"({"error":"malformed request: line longer than 200 bytes","id":null})",
      R"({"id":5,"ok":null})",
      R"({"id":6,"ok":null})",
  };
  struct Case {
    const char* name;
    bool in_loop;
    std::size_t piece;  // bytes per write; 0: the whole input before the loop starts
    std::string input;
    std::vector<std::string> out;
    int status;
  };
  const std::string cursor = R"({"id":8,"control":"cursor","x":3,"y":4})";
  // A 199-byte write cuts lines near the cap. A last line with no line break is still answered,
  // and without an exit run ends at the end of input with status 0.
  const std::vector<Case> cases{
      {"reader thread", false, 0, input, answered, 3},
      {"main loop", true, 0, input, answered, 3},
      {"main loop, seven bytes a write", true, 7, input, answered, 3},
      {"main loop, a line cut at the cap", true, 199, input, answered, 3},
      {"main loop, no line break at the end", true, 5, "\n" + cursor, {R"({"id":8,"ok":null})"}, 0},
      {"main loop, oversized at the end",
       true,
       0,
       std::string(201, 'x'),
       {R"({"error":"malformed request: line longer than 200 bytes","id":null})"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h{AppBuilder{}};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer;
    // With piece 0, the whole input and its end are already in the pipe before reading starts.
    if (c.piece == 0) {
      ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
                static_cast<ssize_t>(c.input.size()));
      ::close(fds[1]);
    } else {
      // The writer sends piece bytes per write and closes its end when done or when a write falls
      // short.
      writer = std::thread([&c, fd = fds[1]] {
        for (std::size_t at = 0; at < c.input.size(); at += c.piece) {
          const std::size_t n = std::min(c.piece, c.input.size() - at);
          if (::write(fd, c.input.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(fd);
      });
    }
    // The 200 given here is the line cap that the oversized cases exceed.
    if (c.in_loop)
      ASSERT_TRUE(h.backend().inbox()->read_in_loop(fds[0], 200));
    else
      read_request_lines(fds[0], *h.backend().inbox(), 200);
    EXPECT_EQ(h.app().run(), c.status);
    // Joined only after run returns, since run may stop reading at the exit line before the writer
    // finishes.
    if (writer.joinable()) writer.join();
    ::close(fds[0]);
    EXPECT_EQ(h.raw_lines(), c.out);
  }
}

// While the main loop waits for input, work posted from another thread wakes it: the exit
// comes from the post, not from the end of input given to a loop that never woke.
TEST(AppInput, TheLoopWaitingForInputRunsPostedWork) {
  // If run has not returned within 30 seconds, the poster closes the write end so run can end at
  // the end of input. input_ended then marks that the posted exit never woke the loop.
  Harness h{AppBuilder{}};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(h.backend().inbox()->read_in_loop(fds[0], 200));
  std::promise<void> returned;
  std::atomic<bool> input_ended{false};
  std::thread poster;
  // The first post starts the poster thread from inside the loop.
  h.backend().post([&] {
    // Started from the loop, so that the post comes while it waits on the silent pipe.
    poster = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      h.backend().post([&] { h.app().exit(4); });
      if (returned.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        input_ended = true;
        ::close(fds[1]);
      }
    });
  });
  EXPECT_EQ(h.app().run(), 4);
  returned.set_value();
  poster.join();
  EXPECT_FALSE(input_ended.load());
  // The write end is closed here only if the poster did not already close it.
  if (!input_ended) ::close(fds[1]);
  ::close(fds[0]);
}

// Work that keeps posting more work does not keep a request waiting: the request is read and
// answered while the posts go on.
TEST(AppInput, RequestsAreReadWhilePostedWorkKeepsComing) {
  // again reposts itself until the deadline. The exit line is written during the first post, so
  // run returning 5 with gave_up false means the line was read while posts kept arriving.
  Harness h{AppBuilder{}};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(h.backend().inbox()->read_in_loop(fds[0], 200));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool gave_up = false;
  std::function<void()> again = [&] {
    if (std::chrono::steady_clock::now() > give_up) {
      gave_up = true;  // the request was never read while the posts went on
      return;
    }
    h.backend().post(again);
  };
  h.backend().post([&] {
    again();
    const std::string exit_line = R"({"id":1,"control":"exit","code":5})"
                                  "\n";
    ASSERT_EQ(::write(fds[1], exit_line.data(), exit_line.size()),
              static_cast<ssize_t>(exit_line.size()));
  });
  EXPECT_EQ(h.app().run(), 5);
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(h.raw_lines(), (std::vector<std::string>{R"({"id":1,"ok":null})"}));
  ::close(fds[1]);
  ::close(fds[0]);
}

// Work posted before a request is read runs before it, even when both are found in one
// look: here the post and the line come while the loop is busy with other work.
TEST(AppInput, WorkPostedBeforeARequestIsReadRunsFirst) {
  // Inside one post, the exit(7) post is queued before the exit line is written. Both are pending
  // when this post returns, and status 7 shows the post ran first.
  Harness h{AppBuilder{}};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_TRUE(h.backend().inbox()->read_in_loop(fds[0], 200));
  h.backend().post([&] {
    h.backend().post([&] { h.app().exit(7); });
    const std::string exit_line = R"({"id":1,"control":"exit","code":5})"
                                  "\n";
    ASSERT_EQ(::write(fds[1], exit_line.data(), exit_line.size()),
              static_cast<ssize_t>(exit_line.size()));
  });
  EXPECT_EQ(h.app().run(), 7);
  ::close(fds[1]);
  ::close(fds[0]);
}

// Builds 130000 nested arrays in a loop, descending through the reference emplace_back returns, so
// building the payload itself does not recurse. The refused emit writes no line.
TEST(AppEvents, PayloadsNestedPastTheLimitAreRefused) {
  Harness h{AppBuilder{}};
  json deep = json::array();
  json* inner = &deep;
  for (int i = 1; i < 130'000; ++i) inner = &inner->emplace_back(json::array());
  auto r = h.app().emit("logout", deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid payload for event `logout`: nested deeper than 128 levels");
  EXPECT_TRUE(h.lines().empty());
}

// A second tray with the same id is refused. Events go only to the handler of the icon whose id
// they carry, so the click for other is dropped.
TEST(AppTray, EventsGoToTheHandlerOfTheirIcon) {
  Harness h{AppBuilder{}};
  std::vector<std::string> seen;
  TrayOptions o;
  o.id = "tray";
  o.tooltip = "Zephyn";
  o.on_event = [&](App&, const TrayIconEvent& e) {
    seen.push_back(std::string(to_string(e.kind)) + ":" + e.id);
  };
  ASSERT_TRUE(h.app().create_tray(o).ok());
  EXPECT_FALSE(h.app().create_tray(o).ok());
  TrayIconEvent enter{};
  enter.kind = TrayIconEvent::Kind::Enter;
  enter.id = "tray";
  h.app().handle_tray_event(enter);
  TrayIconEvent click{};
  click.kind = TrayIconEvent::Kind::Click;
  click.id = "other";
  h.app().handle_tray_event(click);
  EXPECT_EQ(seen, (std::vector<std::string>{"enter:tray"}));
  EXPECT_EQ(h.app().tray_by_id("tray")->tooltip(), "Zephyn");
}

// The first instance runs its loop on its own thread. The second instance's build ends with exit
// code 0 before the Probe module after SingleInstanceModule is started. The first instance's
// handler then receives the second's arguments and working directory on its loop thread.
TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndEndsTheBuild) {
  zephyn::testing::TempDir dir("zephyn-single");
  const std::string data_home = dir.path().string();
  auto context = [&] {
    AppContext ctx;
    ctx.info = {"Test", "9.9.9", "com.zephyn.test"};
    ctx.env = Harness::env_reader(data_home);
    return ctx;
  };
  std::promise<SecondStart> handed;
  std::thread::id handler_thread;
  AppBuilder first_builder;
  first_builder.module(std::make_unique<SingleInstanceModule>(
      [&](App&, const SecondStart& s) {
        handler_thread = std::this_thread::get_id();
        handed.set_value(s);
      },
      std::vector<std::string>{"first"}));
  Harness first(std::move(first_builder), context());
  // No exit code means the first build went on to run normally.
  ASSERT_FALSE(first.exit_code());
  std::thread::id loop_thread;
  std::thread loop([&] {
    loop_thread = std::this_thread::get_id();
    first.app().run();
  });

  AppBuilder second_builder;
  bool later_module_started = false;
  // Records whether its init was called, to show that modules after the single-instance one are
  // not started.
  struct Probe : Module {
    bool* started;
    explicit Probe(bool* s) : started(s) {}
    std::string_view name() const override { return "probe"; }
    Result<void, std::string> init(ModuleContext&) override {
      *started = true;
      return {};
    }
    void invoke(App&, Invocation&, std::string_view) override {}
  };
  second_builder.module(
      std::make_unique<SingleInstanceModule>(nullptr, std::vector<std::string>{"prog", "--x"}));
  second_builder.module(std::make_unique<Probe>(&later_module_started));
  Harness second(std::move(second_builder), context());
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_FALSE(later_module_started);

  // Blocks until the first instance's handler has been called.
  auto start = handed.get_future().get();
  EXPECT_EQ(start.args, (std::vector<std::string>{"prog", "--x"}));
  EXPECT_EQ(start.cwd, std::filesystem::current_path().string());
  first.app().exit(0);
  loop.join();
  // Compared after join, so both thread ids have been written by then.
  EXPECT_EQ(handler_thread, loop_thread);  // delivered on the main thread
}

}  // namespace
}  // namespace zephyn::shell
