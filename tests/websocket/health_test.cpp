// The health the front end reads, and the check that runs when the application returns to
// the foreground, on a driven clock with a scripted connection attempt: the healthy edge,
// the forced reconnection of a silent connection, the test heartbeat and every report on
// "ws-connection-lost".
#include "websocket/health.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tests/websocket/recording_host.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

using std::chrono::milliseconds;
using testing::DrivenClient;
using testing::state_event;
using zephyn::testing::LogCapture;

// Connects when told to, and counts its attempts.
struct Attempts {
  // When false, the attempt still reports Connecting and then returns a Network error, so the
  // client is left in Connecting and not marked connected.
  bool succeed = true;
  int made = 0;
};

// Each call adds one to `made`, so cases can tell whether the check tried to reconnect. On success
// the order is: report Connected, then set the connected flag.
Awaitable<AppResult<>> scripted_attempt(std::shared_ptr<Attempts> a, WsClient c) {
  ++a->made;
  co_await set_connection_state(c, ConnectionState::Connecting, false);
  if (!a->succeed) co_return fail(AppError::Kind::Network, "refused");
  // Reading and clearing `reconnecting` in one step makes the Connected event carry whether this
  // attempt was a reconnection. It also leaves the flag false for the next attempt.
  const bool was = std::exchange(c->core().reconnecting, false);
  co_await set_connection_state(c, ConnectionState::Connected, was);
  c->set_connected(true);
  co_return AppResult<>();
}

// Builds a client whose connection attempts follow `Attempts`, and gives it a URL and an attempt
// limit. It then puts the client in the given state and empties the host's record, so a case sees
// only what the code under test emits.
struct Checked {
  explicit Checked(ConnectionState state, std::uint32_t max_attempts = 0)
      : attempts(std::make_shared<Attempts>()),
        d(WsTiming{}, [a = attempts](WsClient c) { return scripted_attempt(a, c); }) {
    WsConfig config;
    config.url = "ws://h/ws";
    config.maxReconnectAttempts = max_attempts;
    d.set(&ConnectionCore::config, config);
    d.run(set_connection_state(d.client, state, false));
    // Only the Connected state also sets the connected flag; for other states the flag stays as
    // the driven client set it.
    if (state == ConnectionState::Connected) d.set_connected(true);
    d.host->clear();
  }
  // A heartbeat response `age` ago on the driven clock: it came, then time went on.
  void pong_aged(milliseconds age) {
    // Stamps the response at the current driven time and then moves the clock on. For example,
    // `pong_aged(30000)` at time t leaves `last_pong_time` = t with now = t+30000.
    d.set(&ConnectionCore::last_pong_time, d.clock.now_millis());
    d.advance(age);
  }
  WsHealth health() { return d.run(build_ws_health(d.client)); }
  std::vector<std::string> lost() { return d.host->payloads("ws-connection-lost"); }
  // The expected timestamp is the driven clock's current reading. Comparing against it assumes the
  // clock does not move between the check's report and this call.
  std::string lost_text(std::string_view error, std::string_view reason) {
    return R"({"error":")" + std::string(error) + R"(","reason":")" + std::string(reason) +
           R"(","timestamp":)" + std::to_string(d.clock.now_millis()) + "}";
  }

  std::shared_ptr<Attempts> attempts;
  DrivenClient d;
  std::optional<Receiver<std::string>> held;  // frames a case keeps unread
};

TEST(WsHealthValue, HealthyWhileTheLastResponseIsUnderThirtySecondsOld) {
  struct Case {
    std::string name;
    ConnectionState state;
    std::optional<milliseconds> pong_age;  // none: no response yet
    bool from_the_future;
    std::string written;  // the record with `lastPongTime` shown as @
  };
  const std::vector<Case> cases = {
      {"29999 ms", ConnectionState::Connected, milliseconds(29999), false,
       R"({"isHealthy":true,"lastPongTime":@,"consecutiveFailures":2,"roundTripTime":null})"},
      {"30000 ms", ConnectionState::Connected, milliseconds(30000), false,
       R"({"isHealthy":false,"lastPongTime":@,"consecutiveFailures":2,"roundTripTime":null})"},
      {"state does not matter once a response came", ConnectionState::Reconnecting,
       milliseconds(10000), false,
       R"({"isHealthy":true,"lastPongTime":@,"consecutiveFailures":2,"roundTripTime":null})"},
      {"a response from the future", ConnectionState::Connected, milliseconds(0), true,
       R"({"isHealthy":false,"lastPongTime":@,"consecutiveFailures":2,"roundTripTime":null})"},
      {"no response, connected", ConnectionState::Connected, std::nullopt, false,
       R"({"isHealthy":true,"lastPongTime":null,"consecutiveFailures":2,"roundTripTime":null})"},
      {"no response, connecting", ConnectionState::Connecting, std::nullopt, false,
       R"({"isHealthy":false,"lastPongTime":null,"consecutiveFailures":2,"roundTripTime":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked k(c.state);
    k.d.set(&ConnectionCore::heartbeat_failures, 2);
    std::string written = c.written;
    if (c.pong_age) {
      k.pong_aged(*c.pong_age);
      // Set after `pong_aged(0)`, so the stored response is exactly 1 ms ahead of now.
      if (c.from_the_future) k.d.set(&ConnectionCore::last_pong_time, k.d.clock.now_millis() + 1);
      // The expected time is read back from the core, not computed, so it matches whatever
      // `pong_aged` or the future stamp stored.
      written.replace(written.find('@'), 1,
                      std::to_string(k.d.get(&ConnectionCore::last_pong_time)));
    }
    EXPECT_EQ(json::encode(k.health()), written);
  }
}

// On resume, a Connected client silent for at most 60000 ms gets a test heartbeat, and one silent
// for 60001 ms is reconnected. Disconnected and Error clients reconnect. Connecting and
// Reconnecting clients only wait, even after 90 s of silence. No case reports a lost connection.
TEST(WsHealthCheck, ReturningToTheForegroundRepairsOrTestsByStateAndSilence) {
  enum class Then { TestHeartbeat, Reconnect, Wait };
  struct Case {
    std::string name;
    ConnectionState state;
    std::optional<milliseconds> pong_age;
    Then then;
    logging::Level level;
    std::string line;  // logged by the check after its first line
  };
  const std::vector<Case> cases = {
      {"silent exactly 60 s", ConnectionState::Connected, milliseconds(60000), Then::TestHeartbeat,
       logging::Level::Info, "Test heartbeat sent successfully"},
      {"silent 60001 ms", ConnectionState::Connected, milliseconds(60001), Then::Reconnect,
       logging::Level::Warn, "Connection may be lost, forcing reconnection"},
      {"no response yet", ConnectionState::Connected, std::nullopt, Then::TestHeartbeat,
       logging::Level::Info, "Test heartbeat sent successfully"},
      {"disconnected", ConnectionState::Disconnected, std::nullopt, Then::Reconnect,
       logging::Level::Info, "Connection disconnected, attempting to reconnect"},
      {"gave up", ConnectionState::Error, milliseconds(1000), Then::Reconnect, logging::Level::Info,
       "Connection disconnected, attempting to reconnect"},
      {"connecting", ConnectionState::Connecting, std::nullopt, Then::Wait, logging::Level::Info,
       "Connection state: Connecting, waiting for connection to complete"},
      {"reconnecting", ConnectionState::Reconnecting, milliseconds(90000), Then::Wait,
       logging::Level::Info, "Connection state: Reconnecting, waiting for connection to complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked k(c.state);
    auto installed = testing::install_frames(k.d);
    if (c.pong_age) k.pong_aged(*c.pong_age);
    // With no response yet, the expected check line reports "0ms ago".
    const std::uint64_t age = c.pong_age ? static_cast<std::uint64_t>(c.pong_age->count()) : 0;
    LogCapture logs;
    // Going to the background and back is what makes the resume line and the check run.
    k.d.run(apply_background_state(k.d.client, true));
    k.d.run(apply_background_state(k.d.client, false));
    // Drains pending work, such as the forced reconnection, before anything is inspected.
    k.d.drain();
    EXPECT_EQ(logs.count(logging::Level::Info, "App resumed from background to foreground"), 1u);
    EXPECT_EQ(logs.count(logging::Level::Info,
                         "Checking connection state: " + std::string(log_name(c.state)) +
                             ", last heartbeat: " + std::to_string(age) + "ms ago"),
              1u);
    EXPECT_EQ(logs.count(c.level, c.line), 1u);
    switch (c.then) {
      case Then::TestHeartbeat:
        EXPECT_EQ(installed.frames.try_recv(), R"({"type":"2"})");
        EXPECT_EQ(k.attempts->made, 0);
        break;
      case Then::Reconnect:
        EXPECT_EQ(logs.count(logging::Level::Info, "Force reconnecting"), 1u);
        EXPECT_EQ(k.attempts->made, 1);
        EXPECT_EQ(k.d.host->payloads("websocket-event").back(), state_event("CONNECTED", true));
        EXPECT_FALSE(installed.frames.try_recv().has_value());
        break;
      case Then::Wait:
        EXPECT_EQ(k.attempts->made, 0);
        EXPECT_FALSE(installed.frames.try_recv().has_value());
        // In Wait cases the host receives no events at all, not just no reconnection.
        EXPECT_TRUE(k.d.host->events().empty());
        break;
    }
    EXPECT_TRUE(k.lost().empty());
  }
}

// Each failed repair logs one warning and sends exactly one "ws-connection-lost" payload with its
// error and reason. The last host event goes to target "*".
TEST(WsHealthCheck, FailedRepairsAreReportedAsConnectionLost) {
  struct Case {
    std::string name;
    ConnectionState state;
    milliseconds pong_age;
    std::function<void(Checked&)> arrange;
    std::string warning;
    std::string error, reason;
  };
  const std::vector<Case> cases = {
      {"forced reconnection gives up", ConnectionState::Connected, milliseconds(60001),
       [](Checked& k) {
         // With every attempt refused and a limit of one, the forced reconnection reaches its
         // limit.
         k.attempts->succeed = false;
         WsConfig config = k.d.get(&ConnectionCore::config);
         config.maxReconnectAttempts = 1;
         k.d.set(&ConnectionCore::config, config);
       },
       "Auto-reconnection failed: Max reconnection attempts reached",
       "Max reconnection attempts reached", "auto_reconnect_failed"},
      {"no sender for the test heartbeat", ConnectionState::Connected, milliseconds(1000),
       [](Checked&) {}, "Test heartbeat failed: Connection not fully established, message queued",
       "Connection not fully established, message queued", "test_heartbeat_failed"},
      {"full queue refuses the test heartbeat", ConnectionState::Connected, milliseconds(1000),
       [](Checked& k) {
         // Room for one frame and 100 bytes; the message sent on the next line takes the only
         // slot, so the test heartbeat is refused.
         auto installed = testing::install_frames(k.d, FrameQueueLimits{1, 100});
         // An `ASSERT` here leaves only this lambda, not the test case.
         ASSERT_TRUE(k.d.run(send_ws_message(k.d.client, nlohmann::json(1))).ok());
         k.held.emplace(std::move(installed.frames));
       },
       "Test heartbeat failed: Failed to queue message for sending: outgoing queue full (limit 1 "
       "frames, 100 bytes)",
       "Failed to queue message for sending: outgoing queue full (limit 1 frames, 100 bytes)",
       "test_heartbeat_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Checked k(c.state);
    k.pong_aged(c.pong_age);
    c.arrange(k);
    LogCapture logs;
    k.d.run(check_connection_health(k.d.client));
    EXPECT_EQ(logs.count(logging::Level::Warn, c.warning), 1u);
    EXPECT_EQ(k.lost(), std::vector<std::string>{k.lost_text(c.error, c.reason)});
    EXPECT_EQ(k.d.host->events().back().target, "*");
  }
}

// When the host fails to emit, the check logs the error text and stops. The recording host still
// lists the one payload it was asked to send.
TEST(WsHealthCheck, AFailedReportIsLoggedAndTheCheckEnds) {
  Checked k(ConnectionState::Connected);
  k.pong_aged(milliseconds(1000));
  k.d.host->fail_emits = true;
  LogCapture logs;
  k.d.run(check_connection_health(k.d.client));
  EXPECT_EQ(logs.count(logging::Level::Error, "Failed to emit connection lost event: window gone"),
            1u);
  EXPECT_EQ(k.lost().size(), 1u);
}

}  // namespace
}  // namespace zephyn::websocket
