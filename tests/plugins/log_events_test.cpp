// The log module's "log://log" events on the headless back end: a run of records held by a
// HeldRecords scope gives the same standard output lines, in the same order, as the same records
// logged one by one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async_runtime.h"
#include "base/log.h"
#include "media_ipc/media_helper_client.h"
#include "plugins/platform_modules.h"
#include "shell/app.h"
#include "shell/headless/headless_backend.h"
#include "support/temp_dir.h"

namespace zephyn {
namespace {

using logging::Level;

// What the back end wrote, in the order it was handed over: every line, and how many
// hand-overs the lines that may wait took.
struct Written {
  std::vector<std::string> lines;
  int soon_calls = 0;
  bool operator==(const Written&) const = default;
};

// An application with the log module alone, whose back end writes into `written`; with
// `soon`, the log's lines go through the writer of lines that may wait, as in the program.
class LogApp {
 public:
  explicit LogApp(bool soon) {
    setenv("TZ", "UTC", 1);
    tzset();
    logging::set_time_source([] { return std::chrono::system_clock::from_time_t(1700000000); });
    logging::set_console_enabled(false);
    auto out = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      written_.lines.push_back(line);
    };
    auto later = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      ++written_.soon_calls;
      for (std::size_t begin = 0;;) {
        const auto end = text.find('\n', begin);
        written_.lines.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 1;
      }
    };
    auto backend = soon ? std::make_unique<shell::HeadlessBackend>(out, later)
                        : std::make_unique<shell::HeadlessBackend>(out);
    shell::AppContext context;
    context.info = {"Test", "9.9.9", "com.zephyn.test"};
    context.env = [home =
                       dir_.path().string()](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name.starts_with("XDG_")) return home + "/" + std::string(name);
      return std::nullopt;
    };
    shell::AppBuilder builder;
    for (auto& m : make_platform_modules(manifest::permission_table(), {}, {}, media_))
      if (m->name() == "log") builder.module(std::move(m));
    auto built = builder.build(std::move(context), runtime_, std::move(backend));
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    if (built.ok()) app_ = std::move(built->app);
  }

  ~LogApp() {
    runtime_.stop();
    app_.reset();
    logging::close_log_file();
    logging::set_time_source(nullptr);
    logging::set_console_enabled(true);
  }

  shell::App& app() { return *app_; }
  Written written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  zephyn::testing::TempDir dir_{"zephyn-log-events"};
  media_ipc::MediaHelper media_;
  Runtime runtime_;
  std::unique_ptr<shell::App> app_;
  std::mutex mu_;
  Written written_;
};

constexpr std::string_view kTarget = "zephyn_app_lib::test";

// One record's line as the pages get it.
std::string record_line(std::string_view level, std::string_view colour, std::string_view name,
                        std::string_view message) {
  return std::string(R"({"event":"log://log","payload":{"level":)") + std::string(level) +
         R"(,"message":"[2023-11-14][22:13:20][\u001b[)" + std::string(colour) + "m" +
         std::string(name) + R"(\u001b[0m][zephyn_app_lib::test] )" + std::string(message) +
         R"("},"target":"*"})";
}

TEST(LogEvents, AHeldRunGivesTheSameLinesAsTheRecordsLoggedOneByOne) {
  struct Case {
    std::string name;
    std::function<void()> records;
    // Native listeners of "log://log" added before the records (each may log or emit).
    std::function<void(shell::App&)> listen;
    // The lines of the run logged one by one, exactly; empty: only compared with the held run.
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"one record",
       [] { logging::info(kTarget, "alone"); },
       {},
       {record_line("3", "32", "INFO", "alone")}},
      {"many records at every level, one filtered out",
       [] {
         logging::error(kTarget, "e");
         logging::warn(kTarget, "w");
         logging::info(kTarget, "i");
         logging::debug(kTarget, "d");
         logging::trace(kTarget, "filtered");
         logging::debug(kTarget, "last");
       },
       {},
       {record_line("5", "31", "ERROR", "e"), record_line("4", "33", "WARN", "w"),
        record_line("3", "32", "INFO", "i"), record_line("2", "37", "DEBUG", "d"),
        record_line("2", "37", "DEBUG", "last")}},
      {"text that needs escapes",
       [] {
         logging::info(kTarget, "quote \" backslash \\ tab\tend");
         logging::info(kTarget, "line\nbreak \x01 caf\xc3\xa9 \xff");
       },
       {},
       {}},
      {"a listener that logs and emits",
       [] {
         logging::info(kTarget, "first");
         logging::info(kTarget, "second");
       },
       [](shell::App& app) {
         app.listen("log://log", [&app](const shell::Event& e) {
           logging::warn(kTarget, "seen {}", e.listener_id);
           (void)app.emit("after-record", shell::raw_json(R"({"b":2,"a":1})"));
         });
       },
       {record_line("3", "32", "INFO", "first"),
        R"({"event":"after-record","payload":{"b":2,"a":1},"target":"*"})",
        record_line("3", "32", "INFO", "second"),
        R"({"event":"after-record","payload":{"b":2,"a":1},"target":"*"})"}},
      {"a listener that throws",
       [] {
         logging::info(kTarget, "first");
         logging::info(kTarget, "second");
       },
       [](shell::App& app) {
         app.listen("log://log", [](const shell::Event&) { throw std::runtime_error("no"); });
       },
       {record_line("3", "32", "INFO", "first"), record_line("3", "32", "INFO", "second")}},
  };
  for (const bool soon : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (soon ? ", lines that may wait" : ", every line at once"));
      std::vector<Written> runs;
      for (const bool held : {false, true}) {
        LogApp app(soon);
        if (c.listen) c.listen(app.app());
        if (held) {
          logging::HeldRecords scope;
          c.records();
          EXPECT_EQ(app.written().lines, std::vector<std::string>{}) << "handed over early";
        } else {
          c.records();
        }
        runs.push_back(app.written());
      }
      EXPECT_EQ(runs[1].lines, runs[0].lines);
      if (!c.lines.empty()) {
        EXPECT_EQ(runs[0].lines, c.lines);
      }
      // Without a listener, a held run of the log's lines is handed over once.
      if (soon && !c.listen) {
        EXPECT_EQ(runs[1].soon_calls, 1);
      }
    }
  }
}

}  // namespace
}  // namespace zephyn
