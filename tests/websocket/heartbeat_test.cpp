// The heartbeat task on a driven clock: frames per tick, time-outs by mode, the limits, and
// how the task ends.
#include "websocket/heartbeat.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tests/websocket/recording_host.h"

namespace zephyn::websocket {
namespace {

using std::chrono::milliseconds;
using testing::DrivenClient;
using zephyn::testing::LogCapture;

// Installs an outgoing frame queue with the given limits and keeps its receiver. It also marks the
// heartbeat active and the client connected before any task starts.
struct Beat {
  explicit Beat(DrivenClient& d, FrameQueueLimits limits = {}) : d(d) {
    auto installed = testing::install_frames(d, limits);
    frames.emplace(std::move(installed.frames));
    budget = installed.budget;
    d.set(&ConnectionCore::heartbeat_active, true);
    d.set_connected(true);
  }
  void start(std::uint64_t interval, std::uint64_t timeout) {
    task = d.spawn_on_lane(
        run_heartbeat_task(d.client, d.get(&ConnectionCore::generation), interval, timeout));
  }
  // Drains the queue, so each call counts only frames sent since the previous call, and checks
  // that each one is a heartbeat.
  std::size_t frames_sent() {
    std::size_t n = 0;
    while (auto f = frames->try_recv()) {
      EXPECT_EQ(*f, R"({"type":"2"})");
      ++n;
    }
    return n;
  }
  DrivenClient& d;
  std::optional<Receiver<std::string>> frames;
  std::shared_ptr<FrameBudget> budget;
  Task task;
};

// A time-out needs the response age to be strictly greater than the limit. Example, "defaults":
// ticks at 0 and 9900 pass, then 19800, 29700 and 39600 time out. The third time-out disconnects,
// and frames were sent at all five ticks. In background mode the limit is 120000 ms and five
// time-outs are needed, counted apart from foreground failures.
TEST(WsHeartbeat, TimeOutsByPongAgeAndMode) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> pong_age;  // at the first tick; none: no response ever
    bool background;
    std::uint64_t interval, timeout;
    // The first tick runs when the task starts, before any advance.
    int periods;  // advanced one period at a time after the first tick
    std::uint32_t foreground, background_failures;
    bool connected;
    std::size_t frames;
  };
  const std::vector<Case> cases = {
      {"no response never times out", std::nullopt, false, 9900, 15000, 20, 0, 0, true, 21},
      {"defaults: third time-out ends it", 0, false, 9900, 15000, 6, 3, 0, false, 5},
      {"two time-outs leave it connected", 0, false, 9900, 15000, 3, 2, 0, true, 4},
      {"equal age is no time-out", 15000, false, 1000, 15000, 0, 0, 0, true, 1},
      {"one past is", 15001, false, 1000, 15000, 0, 1, 0, true, 1},
      {"background waits 120 s", 100000, true, 10000, 15000, 2, 0, 0, true, 3},
      {"background fifth ends it", 120000, true, 1000, 15000, 9, 0, 5, false, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenClient d;
    Beat beat(d);
    // A case with no `pong_age` leaves `last_pong_time` unset.
    if (c.pong_age) d.set(&ConnectionCore::last_pong_time, d.clock.now_millis() - *c.pong_age);
    d.set(&ConnectionCore::background, c.background);
    beat.start(c.interval, c.timeout);
    for (int i = 0; i < c.periods; ++i) d.advance(milliseconds(c.interval));
    EXPECT_EQ(d.get(&ConnectionCore::heartbeat_failures), c.foreground);
    EXPECT_EQ(d.get(&ConnectionCore::background_heartbeat_failures), c.background_failures);
    EXPECT_EQ(d.get(&ConnectionCore::connected), c.connected);
    EXPECT_EQ(beat.frames_sent(), c.frames);
    // The task ends exactly when it has disconnected the client.
    EXPECT_EQ(beat.task.finished(), !c.connected);
  }
}

// One jump of 59400 ms delivers the missed ticks together. The response ages 19800, 29700 and
// 39600 ms exceed 15000, so there are three warnings, then one reconnection error, and the task
// ends.
TEST(WsHeartbeat, MissedTicksComeAtOnceAfterAClockJump) {
  DrivenClient d;
  Beat beat(d);
  d.set(&ConnectionCore::last_pong_time, d.clock.now_millis());
  LogCapture logs;
  beat.start(9900, 15000);
  d.advance(milliseconds(9900 * 6));
  EXPECT_EQ(logs.count(logging::Level::Warn, "Heartbeat timeout (foreground mode"), 3u);
  EXPECT_EQ(
      logs.count(logging::Level::Error, "Consecutive heartbeat timeouts, triggering reconnection"),
      1u);
  EXPECT_FALSE(d.get(&ConnectionCore::connected));
  EXPECT_EQ(logs.count(logging::Level::Info, "Heartbeat task ended"), 1u);
}

TEST(WsHeartbeat, FullQueueSkipsTheFrameAndTheTimeOutsStillEndTheConnection) {
  DrivenClient d;
  // Ticks at 1000 to 4000 are all skipped, giving four warnings. The time-out count still runs:
  // ages 2000, 3000 and 4000 exceed 1500, so the third time-out disconnects even though only one
  // frame ever went out.
  Beat beat(d, FrameQueueLimits{1, 1 << 20});  // the first heartbeat fills it; nobody writes
  d.set(&ConnectionCore::last_pong_time, d.clock.now_millis());
  LogCapture logs;
  beat.start(1000, 1500);
  for (int i = 0; i < 4; ++i) d.advance(milliseconds(1000));
  EXPECT_EQ(logs.count(logging::Level::Warn,
                       "Heartbeat skipped: outgoing queue full (limit 1 frames, 1048576 bytes)"),
            4u);
  EXPECT_EQ(d.get(&ConnectionCore::heartbeat_failures), 3u);
  EXPECT_FALSE(d.get(&ConnectionCore::connected));
  EXPECT_TRUE(beat.task.finished());
  EXPECT_EQ(beat.frames_sent(), 1u);
}

TEST(WsHeartbeat, PongFromTheFutureCountsAsATimeOut) {
  DrivenClient d;
  Beat beat(d);
  // Now minus a response 5 ms ahead wraps as an unsigned 64-bit value to 2^64 - 5. That counts as
  // a time-out at the first tick.
  d.set(&ConnectionCore::last_pong_time, d.clock.now_millis() + 5);
  LogCapture logs;
  beat.start(9900, 15000);
  EXPECT_EQ(d.get(&ConnectionCore::heartbeat_failures), 1u);
  EXPECT_EQ(logs.count(logging::Level::Warn,
                       "consecutive failures: 1, last heartbeat 18446744073709551611ms ago)"),
            1u);
}

// Stopping, deactivating the heartbeat, losing the sender and closing the channel each end the
// task with its end line. None of them disconnects the client.
TEST(WsHeartbeat, EndsWithItsLineUnlessAborted) {
  struct Case {
    std::string name;
    std::function<void(DrivenClient&, Beat&)> act;
    std::string line;  // logged before "Heartbeat task ended"
  };
  const std::vector<Case> cases = {
      {"stop", [](DrivenClient& d, Beat&) { d.set(&ConnectionCore::stop, true); }, ""},
      {"inactive", [](DrivenClient& d, Beat&) { d.set(&ConnectionCore::heartbeat_active, false); },
       ""},
      {"no sender",
       [](DrivenClient& d, Beat&) {
         d.lane([&d](ConnectionCore&) { d.client->set_sender(std::nullopt); });
       },
       "Heartbeat send failed: connection not established"},
      {"closed channel", [](DrivenClient&, Beat& b) { b.frames.reset(); },
       " Failed to send heartbeat: channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenClient d;
    Beat beat(d);
    beat.start(1000, 15000);
    LogCapture logs;
    c.act(d, beat);
    d.advance(milliseconds(1000));
    d.advance(milliseconds(1000));
    EXPECT_TRUE(beat.task.finished());
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.contains(c.line));
    }
    EXPECT_EQ(logs.count(logging::Level::Info, "Heartbeat task ended"), 1u);
    EXPECT_TRUE(d.get(&ConnectionCore::connected));
  }
}

// An aborted task ends without its end line, and only the frame from the first tick went out.
TEST(WsHeartbeat, AbortedTaskLeavesNoEndLine) {
  DrivenClient d;
  Beat beat(d);
  beat.start(1000, 15000);
  LogCapture logs;
  beat.task.abort();
  d.advance(milliseconds(3000));
  EXPECT_TRUE(beat.task.finished());
  EXPECT_FALSE(logs.contains("Heartbeat task ended"));
  EXPECT_EQ(beat.frames_sent(), 1u);
}

// The first tick, at an age of 100000 ms, counts one failure. After the generation changes, the
// old task's next tick sends nothing, leaves connected and failures alone, and ends with its line.
TEST(WsHeartbeat, TaskOfAnOlderConnectionSendsNothingMoreAndTouchesNothing) {
  DrivenClient d;
  Beat beat(d);
  d.set(&ConnectionCore::last_pong_time, d.clock.now_millis() - 100000);
  beat.start(1000, 15000);
  EXPECT_EQ(beat.frames_sent(), 1u);
  EXPECT_EQ(d.get(&ConnectionCore::heartbeat_failures), 1u);
  d.lane([](ConnectionCore& c) { ++c.generation; });  // a new connection took over
  d.set(&ConnectionCore::heartbeat_failures, 2);
  LogCapture logs;
  d.advance(milliseconds(1000));
  EXPECT_EQ(beat.frames_sent(), 0u);
  EXPECT_TRUE(beat.task.finished());
  EXPECT_TRUE(d.get(&ConnectionCore::connected));
  EXPECT_EQ(d.get(&ConnectionCore::heartbeat_failures), 2u);
  EXPECT_EQ(logs.count(logging::Level::Info, "Heartbeat task ended"), 1u);
}

// An interval below 1000 is raised to 1000 with a warning. Zero takes the `WsTiming{}` value of
// 9900, also with a warning. Accordingly, a task started with 0 sends its second frame at 9900 ms,
// not at 9899 ms.
TEST(WsHeartbeat, PeriodHasAFloor) {
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> cases = {{0, 9900, true},
                                                                             {1, 1000, true},
                                                                             {999, 1000, true},
                                                                             {1000, 1000, false},
                                                                             {9900, 9900, false}};
  for (const auto& [given, used, warned] : cases) {
    LogCapture logs;
    EXPECT_EQ(effective_heartbeat_interval(given, WsTiming{}), used) << given;
    EXPECT_EQ(logs.count(logging::Level::Warn, "Heartbeat interval"), warned ? 1u : 0u) << given;
  }
  DrivenClient d;
  Beat beat(d);
  beat.start(0, 15000);
  d.advance(milliseconds(9899));
  EXPECT_EQ(beat.frames_sent(), 1u);
  d.advance(milliseconds(1));
  EXPECT_EQ(beat.frames_sent(), 1u);
}

}  // namespace
}  // namespace zephyn::websocket
