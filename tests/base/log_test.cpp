#include "base/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/pattern_formatter.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/log_file_sink.h"
#include "support/temp_dir.h"

namespace zephyn::logging {
namespace {

namespace fs = std::filesystem;

// The file as it stands once what the log holds back is written.
std::string read_file(const fs::path& p) {
  flush_log_file();
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test starts from the default outputs and leaves them that way; the clock is
// fixed so that lines can be predicted byte for byte.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    set_time_source([] { return std::chrono::system_clock::from_time_t(1700000000); });
    set_console_enabled(false);
  }
  void TearDown() override {
    close_log_file();
    set_webview_sink(nullptr);
    set_time_source(nullptr);
    set_console_enabled(true);
    set_console_to_stderr(false);
    set_console_batched(false);
  }

  // The exact bytes one record takes in the file.
  static std::string file_line(Level level, std::string_view target, std::string_view message) {
    return format_line(LocalTime{2023, 11, 14, 22, 13, 20}, level, target, message) + "\n";
  }

  fs::path log_file() const { return dir_ / "logs.log"; }

  void write_existing(std::size_t bytes) {
    fs::create_directories(dir_);
    std::ofstream(log_file(), std::ios::binary) << std::string(bytes, 'x');
  }

  zephyn::testing::TempDir tmp_{"zephyn-log"};
  // Not made yet: the logger makes its own folder.
  fs::path dir_ = tmp_ / "logs";
};

TEST(LogFormat, LineShowsDateTimeColouredLevelTargetAndMessage) {
  struct Case {
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {Level::Error, "[2024-03-05][07:08:09][\x1b[31mERROR\x1b[0m][zephyn_app_lib::x] hello"},
      {Level::Warn, "[2024-03-05][07:08:09][\x1b[33mWARN\x1b[0m][zephyn_app_lib::x] hello"},
      {Level::Info, "[2024-03-05][07:08:09][\x1b[32mINFO\x1b[0m][zephyn_app_lib::x] hello"},
      {Level::Debug, "[2024-03-05][07:08:09][\x1b[37mDEBUG\x1b[0m][zephyn_app_lib::x] hello"},
      {Level::Trace, "[2024-03-05][07:08:09][\x1b[37mTRACE\x1b[0m][zephyn_app_lib::x] hello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(LocalTime{2024, 3, 5, 7, 8, 9}, c.level, "zephyn_app_lib::x", "hello"),
              c.expected);
  }
}

TEST(LogFormat, LocalTimeFollowsTheTimeZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = to_local_time(std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second}),
            (std::vector<int>{2023, 11, 14, 22, 13, 20}));
  setenv("TZ", "CET-1", 1);  // one hour east of UTC, no daylight saving
  tzset();
  t = to_local_time(std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ(t.hour, 23);
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LogLimits, NearestModulePathDecides) {
  struct Case {
    const char* target;
    Level limit;
  };
  const Case cases[] = {
      {"zephyn_app_lib", Level::Debug},
      {"zephyn_app_lib::command::setting_command", Level::Debug},
      {"zephyn_app_lib::desktops::tray", Level::Debug},
      {"zephyn_orm", Level::Warn},
      {"zephyn_orm::entity::im_message", Level::Warn},
      {"zephyn_db::query", Level::Warn},
      {"zephyn_shell::window::gtk", Level::Warn},
      {"zephyn_shell::headless", Level::Warn},  // no entry of its own: the root decides
      {"zephyn_app_libx", Level::Info},         // a prefix only counts at a "::" boundary
      {"zephyn_orm_extra::x", Level::Info},
      {"somebody_else", Level::Info},
      {"", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_for(c.target), c.limit) << c.target;
}

TEST(LogLimits, EnabledComparesLevelWithTheLimit) {
  EXPECT_TRUE(enabled("zephyn_app_lib::command::setting_command", Level::Debug));
  EXPECT_FALSE(enabled("zephyn_app_lib::command::setting_command", Level::Trace));
  EXPECT_FALSE(enabled("zephyn_orm", Level::Debug));
  EXPECT_FALSE(enabled("zephyn_orm", Level::Info));
  EXPECT_TRUE(enabled("zephyn_orm", Level::Warn));
  EXPECT_TRUE(enabled("zephyn_orm", Level::Error));
  EXPECT_TRUE(enabled("other", Level::Info));
  EXPECT_FALSE(enabled("other", Level::Debug));
}

TEST(LogLimits, TwelveLowerLayerTargetsAtWarnTheAppAtDebugAndFrameTextsAtInfo) {
  int warn = 0;
  for (const auto& e : target_limits()) {
    if (e.limit == Level::Warn)
      ++warn;
    else if (e.limit == Level::Info)
      EXPECT_EQ(e.target, "zephyn_app_lib::websocket::frames");
    else
      EXPECT_EQ(e.target, "zephyn_app_lib");
  }
  EXPECT_EQ(warn, 12);
  EXPECT_EQ(target_limits().size(), 14u);
  // Whole frame texts stay out of every output, below the app's Debug root.
  EXPECT_FALSE(enabled("zephyn_app_lib::websocket::frames", Level::Debug));
  EXPECT_TRUE(enabled("zephyn_app_lib::websocket::client", Level::Debug));
}

TEST_F(LogTest, FileOfExactlyTheLimitAtStartIsBegunAfresh) {
  write_existing(40000);
  ASSERT_TRUE(init_logging(dir_).ok());
  EXPECT_EQ(fs::file_size(log_file()), 0u);
  info("zephyn_app_lib", "first");
  EXPECT_EQ(read_file(log_file()), file_line(Level::Info, "zephyn_app_lib", "first"));
}

TEST_F(LogTest, FileJustUnderTheLimitIsKeptUntilARecordWouldPassIt) {
  write_existing(39999);
  ASSERT_TRUE(init_logging(dir_).ok());
  EXPECT_EQ(fs::file_size(log_file()), 39999u);
  info("zephyn_app_lib", "next");
  EXPECT_EQ(read_file(log_file()), file_line(Level::Info, "zephyn_app_lib", "next"));
}

TEST_F(LogTest, RecordThatFillsTheFileExactlyIsAppended) {
  const auto line = file_line(Level::Warn, "zephyn_app_lib", "fits");
  write_existing(40000 - line.size());
  ASSERT_TRUE(init_logging(dir_).ok());
  warn("zephyn_app_lib", "fits");
  EXPECT_EQ(fs::file_size(log_file()), 40000u);
  EXPECT_TRUE(read_file(log_file()).ends_with(line));
  // The next record would pass the limit: the file starts over with it.
  warn("zephyn_app_lib", "over");
  EXPECT_EQ(read_file(log_file()), file_line(Level::Warn, "zephyn_app_lib", "over"));
}

TEST_F(LogTest, FileIsTruncatedInPlaceSoAnotherWriterKeepsTheSameFile) {
  write_existing(39990);
  struct stat before {};
  ASSERT_EQ(::stat(log_file().c_str(), &before), 0);
  ASSERT_TRUE(init_logging(dir_).ok());
  info("zephyn_app_lib", "a record long enough to pass the limit");
  struct stat after {};
  ASSERT_EQ(::stat(log_file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "logs.log");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LogTest, OversizedRecordOnAnEmptyFileIsWrittenWhole) {
  ASSERT_TRUE(init_logging(dir_).ok());
  const std::string big(41000, 'b');
  info("zephyn_app_lib", "{}", big);
  EXPECT_EQ(read_file(log_file()), file_line(Level::Info, "zephyn_app_lib", big));
}

TEST_F(LogTest, AppendsToAnExistingFileAndCreatesTheDirectory) {
  write_existing(10);
  ASSERT_TRUE(init_logging(dir_).ok());
  info("zephyn_app_lib::configuration", "one");
  debug("zephyn_app_lib::configuration", "two");
  debug("zephyn_orm", "filtered");
  EXPECT_EQ(read_file(log_file()),
            std::string(10, 'x') + file_line(Level::Info, "zephyn_app_lib::configuration", "one") +
                file_line(Level::Debug, "zephyn_app_lib::configuration", "two"));

  close_log_file();
  fs::remove_all(dir_);
  ASSERT_TRUE(init_logging(dir_ / "nested").ok());
  EXPECT_TRUE(fs::exists(dir_ / "nested" / "logs.log"));
}

TEST_F(LogTest, UnusableLogDirectoryIsReportedAndLoggingGoesOn) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "not a directory";
  auto r = init_logging(dir_ / "file");
  EXPECT_FALSE(r.ok());
  info("zephyn_app_lib", "still fine");
}

TEST_F(LogTest, ConcurrentWritersKeepWholeLinesUnderTheLimit) {
  ASSERT_TRUE(init_logging(dir_).ok());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 400; ++i) info("zephyn_app_lib::worker", "thread {} record {:04}", t, i);
    });
  }
  for (auto& w : writers) w.join();
  const auto text = read_file(log_file());
  EXPECT_LE(text.size(), 40000u);
  const auto one = file_line(Level::Info, "zephyn_app_lib::worker", "thread 0 record 0000");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.size() % one.size(), 0u);  // every record has the same length
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("[2023-11-14][22:13:20][")) << line;
    ASSERT_EQ(line.size() + 1, one.size()) << line;
  }
}

TEST_F(LogTest, WebviewHookGetsTheLineAndLevelOnlyOnceSet) {
  std::vector<std::pair<std::string, Level>> seen;
  info("zephyn_app_lib", "before the hook");
  set_webview_sink([&](std::string_view m, Level l) { seen.emplace_back(std::string(m), l); });
  error("zephyn_app_lib::x", "boom {}", 1);
  debug("zephyn_orm", "filtered");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, format_line(LocalTime{2023, 11, 14, 22, 13, 20}, Level::Error,
                                       "zephyn_app_lib::x", "boom 1"));
  EXPECT_EQ(seen[0].second, Level::Error);
}

TEST_F(LogTest, RecordLoggedFromInsideTheHookSkipsTheHookButReachesTheFile) {
  ASSERT_TRUE(init_logging(dir_).ok());
  int calls = 0;
  set_webview_sink([&](std::string_view, Level) {
    ++calls;
    warn("zephyn_app_lib::hook", "emit failed");
  });
  info("zephyn_app_lib", "outer");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_file(log_file()), file_line(Level::Warn, "zephyn_app_lib::hook", "emit failed") +
                                       file_line(Level::Info, "zephyn_app_lib", "outer"));
  info("zephyn_app_lib", "again");
  EXPECT_EQ(calls, 2);
}

// The date and time follow the clock from record to record: within a second, across one, when
// the clock goes back, and when summer time begins.
TEST_F(LogTest, EachRecordShowsTheSecondItWasLoggedIn) {
  ASSERT_TRUE(init_logging(dir_).ok());
  using std::chrono::milliseconds;
  const auto base = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    milliseconds at;  // after base
    const char* stamp;
  };
  const Case cases[] = {
      {milliseconds(0), "[2023-11-14][22:13:20]"},
      {milliseconds(999), "[2023-11-14][22:13:20]"},
      {milliseconds(1000), "[2023-11-14][22:13:21]"},
      {milliseconds(-1), "[2023-11-14][22:13:19]"},
      {milliseconds(6'399'000), "[2023-11-14][23:59:59]"},
      {milliseconds(6'400'000), "[2023-11-15][00:00:00]"},
      {milliseconds(0), "[2023-11-14][22:13:20]"},
  };
  auto at = base;
  set_time_source([&at] { return at; });
  std::string expected;
  for (const auto& c : cases) {
    at = base + c.at;
    info("zephyn_app_lib", "tick");
    expected += std::string(c.stamp) + "[\x1b[32mINFO\x1b[0m][zephyn_app_lib] tick\n";
  }
  EXPECT_EQ(read_file(log_file()), expected);

  // Summer time begins: the second after 01:59:59 local is 03:00:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const auto spring = std::chrono::system_clock::from_time_t(1679792400);  // 2023-03-26 01:00 UTC
  for (const auto d : {std::chrono::seconds(-1), std::chrono::seconds(0)}) {
    at = spring + d;
    info("zephyn_app_lib", "tick");
  }
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(read_file(log_file()),
            expected + "[2023-03-26][01:59:59][\x1b[32mINFO\x1b[0m][zephyn_app_lib] tick\n" +
                "[2023-03-26][03:00:00][\x1b[32mINFO\x1b[0m][zephyn_app_lib] tick\n");
}

TEST_F(LogTest, ConsoleWritesToStdoutOrToStderrWhenRedirected) {
  set_console_enabled(true);
  const auto line = file_line(Level::Info, "zephyn_app_lib", "hello");

  ::testing::internal::CaptureStdout();
  info("zephyn_app_lib", "hello");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), line);

  set_console_to_stderr(true);
  EXPECT_EQ(console_file(), stderr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  info("zephyn_app_lib", "hello");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
}

// Batched, the console still gets every record whole and each thread's records in their order,
// and what is printed through console_file() comes after the records logged before it.
TEST_F(LogTest, BatchedConsoleKeepsRecordsWholeAndInOrder) {
  set_console_enabled(true);
  set_console_to_stderr(true);
  set_console_batched(true);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) info("zephyn_app_lib::worker", "thread {} record {:04}", t, i);
    });
  }
  for (auto& w : writers) w.join();
  info("zephyn_app_lib", "last logged");
  std::fputs("printed\n", console_file());
  std::fflush(stderr);
  const std::string console = ::testing::internal::GetCapturedStderr();

  std::istringstream lines(console);
  std::vector<int> next(4, 0);
  std::string line;
  for (int n = 0; n < 2000; ++n) {
    ASSERT_TRUE(std::getline(lines, line)) << "record " << n << " is missing";
    const auto at = line.find("thread ");
    ASSERT_NE(at, std::string::npos) << line;
    const int t = line[at + 7] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << line;
    const std::string message = fmt::format("thread {} record {:04}", t, next[t]++);
    ASSERT_EQ(line + "\n", file_line(Level::Info, "zephyn_app_lib::worker", message));
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line + "\n", file_line(Level::Info, "zephyn_app_lib", "last logged"));
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "printed");
  EXPECT_FALSE(std::getline(lines, line));
}

// What each output got from a run of records.
struct Seen {
  std::string console, file;
  std::vector<std::pair<std::string, Level>> hook;
  bool operator==(const Seen&) const = default;
};

// Held records reach every output as the same records logged one by one would: the same
// bytes in the same order, on the plain and on the batched console, and none of them before
// the scope ends.
TEST_F(LogTest, HeldRecordsReachEveryOutputAsTheyWouldOneByOne) {
  const auto records = [] {
    info("zephyn_app_lib::websocket::client", "Received message: Text(type \"x\", 9 bytes)");
    debug("zephyn_app_lib", "forged\nline \x1b[2J");
    trace("zephyn_app_lib", "filtered out");
    warn("zephyn_app_lib::x", "warned {}", 1);
    error("zephyn_app_lib", "failed");
    info("zephyn_app_lib", "last");
  };
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched console" : "plain console");
    std::vector<Seen> runs;
    for (const bool held : {false, true}) {
      fs::remove_all(dir_);
      ASSERT_TRUE(init_logging(dir_).ok());
      set_console_enabled(true);
      set_console_to_stderr(true);
      set_console_batched(batched);
      Seen seen;
      set_webview_sink([&](std::string_view m, Level l) { seen.hook.emplace_back(m, l); });
      ::testing::internal::CaptureStderr();
      if (held) {
        HeldRecords scope;
        records();
        flush_console();
        std::fflush(stderr);
        EXPECT_TRUE(seen.hook.empty());
        EXPECT_EQ(read_file(log_file()), "");
      } else {
        records();
      }
      flush_console();
      std::fflush(stderr);
      seen.console = ::testing::internal::GetCapturedStderr();
      seen.file = read_file(log_file());
      close_log_file();
      runs.push_back(std::move(seen));
    }
    const std::vector<std::tuple<Level, std::string_view, std::string_view>> expected = {
        {Level::Info, "zephyn_app_lib::websocket::client",
         "Received message: Text(type \"x\", 9 bytes)"},
        {Level::Debug, "zephyn_app_lib", "forged\\nline \\x1b[2J"},
        {Level::Warn, "zephyn_app_lib::x", "warned 1"},
        {Level::Error, "zephyn_app_lib", "failed"},
        {Level::Info, "zephyn_app_lib", "last"},
    };
    Seen want;
    for (const auto& [level, target, message] : expected) {
      want.console += file_line(level, target, message);
      want.hook.emplace_back(file_line(level, target, message), level);
      want.hook.back().first.pop_back();
    }
    want.file = want.console;
    EXPECT_EQ(runs[0], want);
    EXPECT_EQ(runs[1], want);
  }
}

// The size cap applies record by record inside a held run: the file ends as it would with the
// records written one by one, wherever the limit falls among them.
TEST_F(LogTest, HeldRecordsMeetTheSizeCapRecordByRecord) {
  const std::string big(41000, 'b');
  const auto one = file_line(Level::Info, "zephyn_app_lib", "record 0");
  const std::vector<std::size_t> existing = {0, 39000, 40000 - 2 * one.size(),
                                             40000 - 2 * one.size() + 1, 39999};
  for (const std::size_t bytes : existing) {
    SCOPED_TRACE(bytes);
    std::vector<std::string> files;
    for (const bool held : {false, true}) {
      fs::remove_all(dir_);
      write_existing(bytes);
      ASSERT_TRUE(init_logging(dir_).ok());
      {
        std::optional<HeldRecords> scope;
        if (held) scope.emplace();
        for (int i = 0; i < 4; ++i) info("zephyn_app_lib", "record {}", i);
        warn("zephyn_app_lib", "urgent");
        info("zephyn_app_lib", "{}", big);
        info("zephyn_app_lib", "after the big one");
      }
      files.push_back(read_file(log_file()));
      close_log_file();
    }
    EXPECT_EQ(files[0], files[1]);
    EXPECT_TRUE(files[1].ends_with(file_line(Level::Info, "zephyn_app_lib", "after the big one")));
  }
}

// An inner scope's end hands over what the outer one held so far; later records wait for the
// outer one. A record the hook logs while held ones are handed over comes right after them.
TEST_F(LogTest, InnerScopeHandsOverEverythingHeldAndHookRecordsFollow) {
  ASSERT_TRUE(init_logging(dir_).ok());
  std::vector<std::string> hook;
  set_webview_sink([&](std::string_view m, Level) {
    hook.emplace_back(m.substr(m.rfind(' ') + 1));
    if (m.ends_with("inner")) warn("zephyn_app_lib::hook", "from-hook");
  });
  {
    HeldRecords outer;
    info("zephyn_app_lib", "outer");
    {
      HeldRecords inner;
      info("zephyn_app_lib", "inner");
      EXPECT_TRUE(hook.empty());
    }
    EXPECT_EQ(hook, (std::vector<std::string>{"outer", "inner"}));
    info("zephyn_app_lib", "later");
    EXPECT_EQ(hook.size(), 2u);
  }
  EXPECT_EQ(hook, (std::vector<std::string>{"outer", "inner", "later"}));
  EXPECT_EQ(read_file(log_file()), file_line(Level::Warn, "zephyn_app_lib::hook", "from-hook") +
                                       file_line(Level::Info, "zephyn_app_lib", "outer") +
                                       file_line(Level::Info, "zephyn_app_lib", "inner") +
                                       file_line(Level::Info, "zephyn_app_lib", "later"));
}

// With the hook's batch form set, a held run reaches it in one call, in order, each record as
// the one-record form would get it; records outside a scope still go to the one-record form.
// What the batch logs itself skips the hook, reaches the file after the run, and is not held.
TEST_F(LogTest, HeldRunReachesTheBatchFormInOneCall) {
  ASSERT_TRUE(init_logging(dir_).ok());
  std::vector<std::pair<std::string, Level>> one;
  std::vector<std::vector<std::pair<std::string, Level>>> batches;
  set_webview_sink([&](std::string_view m, Level l) { one.emplace_back(m, l); },
                   [&](std::span<const WebviewRecord> records) {
                     auto& batch = batches.emplace_back();
                     for (const auto& r : records) batch.emplace_back(r.message, r.level);
                     warn("zephyn_app_lib::hook", "from-batch");
                   });
  const auto bare = [](Level level, std::string_view message) {
    auto line = file_line(level, "zephyn_app_lib", message);
    line.pop_back();
    return std::pair{line, level};
  };
  info("zephyn_app_lib", "before");
  {
    HeldRecords outer;
    error("zephyn_app_lib", "a");
    {
      HeldRecords inner;
      debug("zephyn_app_lib", "b\n");
    }
    info("zephyn_app_lib", "c");
    { HeldRecords empty; }
  }
  info("zephyn_app_lib", "after");
  using Records = std::vector<std::pair<std::string, Level>>;
  EXPECT_EQ(one, (Records{bare(Level::Info, "before"), bare(Level::Info, "after")}));
  EXPECT_EQ(batches, (std::vector<Records>{
                         {bare(Level::Error, "a"), bare(Level::Debug, "b\\n")},
                         {bare(Level::Info, "c")},
                     }));
  // As with the one-record form, the hook's own record is written before the run it saw.
  EXPECT_EQ(read_file(log_file()),
            file_line(Level::Info, "zephyn_app_lib", "before") +
                file_line(Level::Warn, "zephyn_app_lib::hook", "from-batch") +
                file_line(Level::Error, "zephyn_app_lib", "a") +
                file_line(Level::Debug, "zephyn_app_lib", "b\\n") +
                file_line(Level::Warn, "zephyn_app_lib::hook", "from-batch") +
                file_line(Level::Info, "zephyn_app_lib", "c") +
                file_line(Level::Info, "zephyn_app_lib", "after"));
}

TEST(LogEscape, ControlsButTabAreWrittenOutOtherTextIsKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"line\nbreak\r\n", "line\\nbreak\\r\\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"next line\xc2\x85 csi\xc2\x9b", "next line\\u0085 csi\\u009b"},
      {"lone\x9b", "lone\\x9b"},  // not UTF-8, yet a C1 control to an 8-bit terminal
      // UTF-8 whose continuation bytes fall in the C1 range is text, not controls.
      {"\xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0",
       "\xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0"},
      {"\xff\xfe bytes", "\xff\xfe bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escape_controls(c.in), c.out);
  }
}

TEST_F(LogTest, ForgedLinesStayInsideOneRecordInEveryOutput) {
  ASSERT_TRUE(init_logging(dir_).ok());
  std::vector<std::string> hooked;
  set_webview_sink([&](std::string_view m, Level) { hooked.emplace_back(m); });
  set_console_enabled(true);
  set_console_to_stderr(true);
  const std::string forged =
      "hi\n[2023-11-14][22:13:20][\x1b[31mERROR\x1b[0m][zephyn_app_lib] forged\r\x1b[2K";
  ::testing::internal::CaptureStderr();
  info("webview:page\nx", "{}", forged);
  const std::string console = ::testing::internal::GetCapturedStderr();

  // The line's own colour codes stay; the ones that came with the text are written out.
  const std::string line = format_line(
      LocalTime{2023, 11, 14, 22, 13, 20}, Level::Info, "webview:page\\nx",
      "hi\\n[2023-11-14][22:13:20][\\x1b[31mERROR\\x1b[0m][zephyn_app_lib] forged\\r\\x1b[2K");
  EXPECT_EQ(console, line + "\n");
  EXPECT_EQ(read_file(log_file()), line + "\n");
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], line);
}

// The log folder and file are the user's alone, whatever the umask, and are tightened when
// they already exist with wider modes.
TEST_F(LogTest, FolderAndFileAreReadableByTheUserAlone) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::to_string(mask) + (existing ? " existing" : " fresh"));
      close_log_file();
      fs::remove_all(dir_);
      const mode_t old = ::umask(mask);
      if (existing) {
        fs::create_directories(dir_);
        std::ofstream(log_file()) << "earlier\n";
        fs::permissions(dir_, fs::perms::all);
        fs::permissions(log_file(), fs::perms(0666));
      }
      const auto r = init_logging(dir_);
      ::umask(old);
      ASSERT_TRUE(r.ok()) << r.error();
      info("zephyn_app_lib", "written");
      struct stat folder {
      }, file{};
      ASSERT_EQ(::stat(dir_.c_str(), &folder), 0);
      ASSERT_EQ(::stat(log_file().c_str(), &file), 0);
      EXPECT_EQ(folder.st_mode & 07777, 0700u);
      EXPECT_EQ(file.st_mode & 07777, 0600u);
      EXPECT_NE(read_file(log_file()).find("written"), std::string::npos);
    }
  }
}

// Records below Warn are held back and written together; nothing held is lost or reordered.
class LogFileHold : public LogTest {
 protected:
  std::unique_ptr<SizeCappedFileSink> sink(std::size_t hold_bytes,
                                           std::chrono::milliseconds hold_time) {
    fs::create_directories(dir_);
    auto s = std::make_unique<SizeCappedFileSink>(log_file(), 100, hold_bytes, hold_time);
    s->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    return s;
  }
  static void put(SizeCappedFileSink& s, spdlog::level::level_enum level, std::string_view text) {
    s.log(spdlog::details::log_msg("t", level, spdlog::string_view_t(text.data(), text.size())));
  }
  std::string on_disk() const {
    std::ifstream in(log_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(LogFileHold, HeldRecordsGoOutWithAWarningAtTheSizeAtFlushAndWithTheSink) {
  using L = spdlog::level::level_enum;
  const auto hour = std::chrono::hours(1);
  struct Step {
    L level;
    std::string_view text;
    std::string_view after;  // the file after this record
  };
  struct Case {
    std::string name;
    std::size_t hold_bytes;
    std::vector<Step> steps;
    std::string_view at_end;  // once flushed (or the sink is gone)
    bool by_destruction;
  };
  const std::vector<Case> cases = {
      {"a warning writes what is held before it",
       64,
       {{L::info, "a", ""},
        {L::debug, "b", ""},
        {L::warn, "c", "a\nb\nc\n"},
        {L::info, "d", "a\nb\nc\n"}},
       "a\nb\nc\nd\n",
       false},
      {"an error too", 64, {{L::info, "a", ""}, {L::err, "e", "a\ne\n"}}, "a\ne\n", false},
      {"reaching the held size writes",
       6,
       {{L::info, "aa", ""}, {L::info, "bb", "aa\nbb\n"}},
       "aa\nbb\n",
       false},
      {"the sink's end writes", 64, {{L::info, "a", ""}, {L::info, "b", ""}}, "a\nb\n", true},
      // 100 bytes at most: the record that would pass the limit empties the file and what
      // was held, and starts it.
      {"held records go with a truncation",
       64,
       {{L::warn,
         std::string_view("0123456789012345678901234567890123456789012345678901234567890123456789"),
         "0123456789012345678901234567890123456789012345678901234567890123456789\n"},
        {L::info, "held",
         "0123456789012345678901234567890123456789012345678901234567890123456789\n"},
        {L::info, "012345678901234567890123456789", ""}},
       "012345678901234567890123456789\n",
       false},
      // Held past the limit: what each truncation empties away never reaches the file, and
      // the file ends as if every record had been written at once.
      {"a burst past the limit is written from its last truncation only",
       std::size_t{1} << 16,
       {{L::info, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""},
        {L::info, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbb", ""},
        {L::info, "ccccccccccccccccccccccccccccc", ""},
        {L::info, "ddddddddddddddddddddddddddddd", ""},
        {L::info, "eeeeeeeeeeeeeeeeeeeeeeeeeeeee", ""},
        {L::info, "fffffffffffffffffffffffffffff", ""},
        {L::info, "ggggggggggggggggggggggggggggg", ""}},
       "ggggggggggggggggggggggggggggg\n",
       false},
      {"a warning after a burst past the limit",
       std::size_t{1} << 16,
       {{L::info, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""},
        {L::info, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbb", ""},
        {L::info, "ccccccccccccccccccccccccccccc", ""},
        {L::info, "ddddddddddddddddddddddddddddd", ""},
        {L::warn, "w", "ddddddddddddddddddddddddddddd\nw\n"}},
       "ddddddddddddddddddddddddddddd\nw\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto s = sink(c.hold_bytes, hour);
    for (const auto& step : c.steps) {
      put(*s, step.level, step.text);
      EXPECT_EQ(on_disk(), step.after) << step.text;
    }
    if (c.by_destruction)
      s.reset();
    else
      s->flush();
    EXPECT_EQ(on_disk(), c.at_end);
  }
}

// A truncation opens the path again, so a file removed (or emptied) by someone else is begun
// afresh there, even when this sink had nothing of its own on disk to empty.
TEST_F(LogFileHold, ATruncationBeginsTheFileAtItsPathAgain) {
  const std::string rec(29, 'r');
  struct Case {
    std::string name;
    bool write_first;  // something of this sink's is on disk before the file goes
    bool remove;       // the file is removed, else another process leaves it with a line
  };
  const std::vector<Case> cases = {
      {"removed, nothing written", false, true},
      {"removed after a write", true, true},
      {"another writer's line", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto s = sink(std::size_t{1} << 16, std::chrono::hours(1));
    put(*s, spdlog::level::info, rec);
    if (c.write_first) s->flush();
    put(*s, spdlog::level::info, rec);
    if (c.remove)
      fs::remove(log_file());
    else
      std::ofstream(log_file(), std::ios::app) << "other\n";
    put(*s, spdlog::level::info, rec);
    const std::string last = "last" + std::string(16, 'l');
    put(*s, spdlog::level::info, last);  // past 100 bytes: the file is emptied first
    s->flush();
    EXPECT_EQ(on_disk(), last + "\n");
  }
}

TEST_F(LogFileHold, AHeldRecordIsWrittenWithinTheHoldTimeWithoutAnotherRecord) {
  auto s = sink(4096, std::chrono::milliseconds(20));
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, log_file().c_str(), IN_MODIFY), 0);
  put(*s, spdlog::level::info, "quiet");
  // Waits for the write itself, not for a time.
  pollfd p{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_EQ(on_disk(), "quiet\n");
  ::close(watch);
}

}  // namespace
}  // namespace zephyn::logging
