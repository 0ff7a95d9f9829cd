// The connection loop on a driven clock with a scripted attempt, the back-off and give-up
// rules, forced reconnection and retired clients; and the connection URL.
#include "websocket/loop.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/log_capture.h"
#include "tests/websocket/recording_host.h"
#include "websocket/connection.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

using std::chrono::milliseconds;
using testing::DrivenClient;
using testing::state_event;
using zephyn::testing::LogCapture;

// The delay starts at the base and doubles with each failure. It is raised to a 10 ms floor after
// doubling and capped at 15000 ms. For example, base 3 gives 3 and 6, both floored to 10, then 12
// and 24. Doubling stops after ten steps: base 10 stays at 10240 from failure 11 on. Huge bases
// saturate at the cap without wrapping.
TEST(WsBackOff, DelaysGrowAndSaturate) {
  const WsTiming t;
  struct Case {
    std::uint64_t base;
    std::vector<std::uint64_t> delays;  // after failure 1, 2, ...
  };
  const std::vector<Case> cases = {
      {1000, {1000, 2000, 4000, 8000, 15000, 15000}},
      {10, {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240, 10240, 10240}},
      {0, {10, 10, 10}},
      {3, {10, 10, 12, 24}},
      {std::uint64_t{1} << 62, {15000, 15000, 15000, 15000}},
      {UINT64_MAX, {15000, 15000, 15000}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.delays.size(); ++i)
      EXPECT_EQ(reconnect_delay_ms(static_cast<std::uint32_t>(i + 1), c.base, t), c.delays[i])
          << "base " << c.base << " failure " << i + 1;
  }
  // Even the largest failure count keeps the ten-step limit, so the result is 10240 and does not
  // wrap.
  EXPECT_EQ(reconnect_delay_ms(UINT32_MAX, 10, t), 10240u);
}

// A limit of 0 never gives up. Otherwise the loop gives up once the failure count reaches the
// limit: 3/3 and 4/3 give up, 2/3 does not.
TEST(WsBackOff, GiveUpRule) {
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> cases = {
      {1, 0, false}, {UINT32_MAX, 0, false}, {1, 1, true}, {1, 3, false},
      {2, 3, false}, {3, 3, true},           {4, 3, true}};
  for (const auto& [n, max, gives] : cases) EXPECT_EQ(gives_up(n, max), gives) << n << "/" << max;
}

// Each case checks several things. clientId and Token are appended as query parameters: space
// becomes '+', UTF-8 and "/+=" are percent-encoded, and an empty token is still written and
// masked. Existing parameters stay, and every Token value is masked. The scheme and host are
// lowercased, default ports are dropped, dot segments are resolved and an empty path becomes "/".
TEST(WsUrl, BuiltAsTheServerSeesItAndMaskedInLogs) {
  struct Case {
    std::string url, client_id;
    std::optional<std::string> token;
    std::string full, masked;
  };
  const std::vector<Case> cases = {
      {"ws://h:9/ws", "c1", std::nullopt, "ws://h:9/ws?clientId=c1", "ws://h:9/ws?clientId=c1"},
      {"ws://h/ws", "c 1é", "t/+=", "ws://h/ws?clientId=c+1%C3%A9&Token=t%2F%2B%3D",
       "ws://h/ws?clientId=c+1%C3%A9&Token=***"},
      {"ws://h/ws", "", "", "ws://h/ws?clientId=&Token=", "ws://h/ws?clientId=&Token=***"},
      {"ws://h/ws?a=1&Token=old", "c", "new", "ws://h/ws?a=1&Token=old&clientId=c&Token=new",
       "ws://h/ws?a=1&Token=***&clientId=c&Token=***"},
      {"WSS://Example.COM:443", "c", std::nullopt, "wss://example.com/?clientId=c",
       "wss://example.com/?clientId=c"},
      {"ws://example.com:80/a/./b/../c", "c", std::nullopt, "ws://example.com/a/c?clientId=c",
       "ws://example.com/a/c?clientId=c"},
      {"ws://example.com:8080", "c", std::nullopt, "ws://example.com:8080/?clientId=c",
       "ws://example.com:8080/?clientId=c"},
  };
  for (const auto& c : cases) {
    auto full = build_connection_url(c.url, c.client_id, c.token);
    ASSERT_TRUE(full.ok()) << c.url << ": " << full.error();
    EXPECT_EQ(*full, c.full) << c.url;
    EXPECT_EQ(mask_token(*full), c.masked) << c.url;
  }
  // Each malformed URL fails with InvalidArgument. The text quotes the URL but not the token
  // passed with it.
  for (const std::string bad : {"", "not a url", "/relative/ws", "ws//missing"}) {
    auto full = build_connection_url(bad, "c", std::string("secret"));
    ASSERT_FALSE(full.ok()) << bad;
    EXPECT_TRUE(full.error().text().starts_with("Invalid WebSocket URL '" + bad + "': "))
        << full.error();
    EXPECT_EQ(full.error().text().find("secret"), std::string::npos);
    EXPECT_EQ(full.error().kind(), AppError::Kind::InvalidArgument);
  }
}

// --- The loop with a scripted attempt -------------------------------------------------------

struct Script {
  std::deque<bool> outcomes;  // true: the attempt connects; when empty, attempts fail
  // Counts every call of scripted_attempt, failed or not.
  int attempts = 0;
  // Counts successful attempts made while the core's reconnecting flag was set.
  int syncs = 0;
};

// Emits CONNECTING, then takes the next scripted outcome. A failure returns a Network error
// "refused". A success emits CONNECTED with the old reconnecting flag as is_reconnection and sets
// connected.
Awaitable<AppResult<>> scripted_attempt(std::shared_ptr<Script> s, WsClient c) {
  ++s->attempts;
  co_await set_connection_state(c, ConnectionState::Connecting, false);
  // An exhausted script makes every further attempt fail, which is how `Looped l({})` fails
  // forever.
  const bool ok = !s->outcomes.empty() && s->outcomes.front();
  if (!s->outcomes.empty()) s->outcomes.pop_front();
  if (!ok) co_return fail(AppError::Kind::Network, "refused");
  // Reading and clearing the flag together means only the first connection after a loss reports a
  // reconnection.
  const bool was = std::exchange(c->core().reconnecting, false);
  co_await set_connection_state(c, ConnectionState::Connected, was);
  if (was) ++s->syncs;
  c->set_connected(true);
  co_return AppResult<>();
}

// A DrivenClient whose attempts follow a shared Script, configured with a URL and a reconnect
// limit. A limit of 0 shows as "∞" in the logs.
struct Looped {
  explicit Looped(std::deque<bool> outcomes, std::uint32_t max = 0)
      : script(std::make_shared<Script>(Script{std::move(outcomes)})),
        d(WsTiming{}, [s = script](WsClient c) { return scripted_attempt(s, c); }) {
    WsConfig config;
    config.url = "ws://h/ws";
    config.maxReconnectAttempts = max;
    // The config is stored on the lane before any loop reads it.
    d.set(&ConnectionCore::config, config);
  }
  // The "websocket-event" payloads, oldest first.
  std::vector<std::string> states() { return d.host->payloads("websocket-event"); }
  WsConfig config() { return d.get(&ConnectionCore::config); }
  std::shared_ptr<Script> script;
  DrivenClient d;
};

// All attempts fail and the limit is 3, with the default 1000 ms base. Attempts come at 0, 1000
// and 3000 ms. Each failure before the last emits RECONNECTING with is_reconnection true, and the
// next attempt emits CONNECTING.
TEST(WsLoop, GivesUpOnTheThirdFailureAfterOneAndTwoSeconds) {
  Looped l({}, 3);
  LogCapture logs;
  // start drains what is ready, so the first attempt has already run and failed when it returns.
  auto done = l.d.start(run_connection_loop(l.d.client));
  EXPECT_EQ(l.script->attempts, 1);
  // At 999 ms the first back-off is not yet due. The extra millisecond at 131 makes it exactly
  // 1000.
  l.d.advance(milliseconds(999));
  EXPECT_EQ(l.script->attempts, 1);
  l.d.advance(milliseconds(1));
  EXPECT_EQ(l.script->attempts, 2);
  l.d.advance(milliseconds(1999));
  EXPECT_EQ(l.script->attempts, 2);
  l.d.advance(milliseconds(1));
  // No further clock time is needed: the third failure gives up at once instead of sleeping.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto gave_up = done.get();
  EXPECT_EQ(gave_up.error().text(), "Max reconnection attempts reached");
  EXPECT_EQ(gave_up.error().kind(), AppError::Kind::LimitReached);
  EXPECT_EQ(
      l.states(),
      (std::vector<std::string>{
          state_event("CONNECTING", false), state_event("RECONNECTING", true),
          state_event("CONNECTING", false), state_event("RECONNECTING", true),
          state_event("CONNECTING", false),
          R"({"type":"error","message":"Too many connection failures, stopping retry","details":null})",
          state_event("ERROR", false)}));
  EXPECT_EQ(
      logs.count(logging::Level::Error, " WebSocket connection failed (attempt 3/3) : refused"),
      1u);
  // Only the second failure logs a 2000 ms retry. The third logs the failure but no retry.
  EXPECT_EQ(logs.count(logging::Level::Info, "Retrying connection in 2000ms..."), 1u);
  EXPECT_FALSE(l.d.get(&ConnectionCore::connected));
}

// With no limit, a stop set during the back-off ends the loop successfully after the delay. With a
// limit of 1, the first failure ends it at once.
TEST(WsLoop, UnlimitedAttemptsShowTheMarkAndLimitOneGivesUpAtOnce) {
  {
    Looped l({});
    LogCapture logs;
    auto done = l.d.start(run_connection_loop(l.d.client));
    EXPECT_EQ(logs.count(logging::Level::Error, "(attempt 1/∞) : refused"), 1u);
    l.d.set(&ConnectionCore::stop, true);
    l.d.advance(milliseconds(1000));
    EXPECT_TRUE(done.get().ok());
  }
  {
    Looped l({}, 1);
    auto done = l.d.start(run_connection_loop(l.d.client));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(done.get().ok());
    EXPECT_EQ(l.script->attempts, 1);
  }
}

// The outcomes are fail, connect, fail, connect. The loss after 5000 ms is followed by an
// immediate attempt, and that failure is backed off 1000 ms.
TEST(WsLoop, SuccessResetsTheCountAndALostConnectionIsReplacedOnce) {
  Looped l({false, true, false, true});
  LogCapture logs;
  auto done = l.d.start(run_connection_loop(l.d.client));
  l.d.advance(milliseconds(1000));  // the second attempt connects
  EXPECT_TRUE(l.d.get(&ConnectionCore::connected));
  EXPECT_EQ(l.script->syncs, 0);    // failures before the first success are no reconnection
  l.d.advance(milliseconds(5000));  // long enough to count as a success
  l.d.set_connected(false);         // the connection is lost
  l.d.advance(milliseconds(100));
  // Both failures are logged as attempt 1: the success in between reset the count.
  EXPECT_EQ(logs.count(logging::Level::Error, "(attempt 1/∞)"), 2u);
  EXPECT_EQ(logs.count(logging::Level::Info, "Retrying connection in 1000ms..."), 2u);
  l.d.advance(milliseconds(1000));
  EXPECT_TRUE(l.d.get(&ConnectionCore::connected));
  EXPECT_EQ(l.script->syncs, 1);
  auto states = l.states();
  EXPECT_EQ(states.back(), state_event("CONNECTED", true));
  l.d.set(&ConnectionCore::stop, true);
  l.d.advance(milliseconds(100));
  EXPECT_TRUE(done.get().ok());
}

// The loss is seen 4900 ms after the upgrade in the first case and 5000 ms in the second. Only the
// first is short enough to count as a failed attempt under the default timing.
TEST(WsLoop, ConnectionEndingSoonAfterItsUpgradeIsAFailedAttempt) {
  struct Case {
    milliseconds lost_at;  // the loss is seen at the next watch look, 100 ms later
    bool counted;
  };
  for (const Case& c : {Case{milliseconds(4800), true}, Case{milliseconds(4900), false}}) {
    SCOPED_TRACE(c.lost_at.count());
    Looped l({true, true});
    LogCapture logs;
    auto done = l.d.start(run_connection_loop(l.d.client));
    l.d.advance(c.lost_at);
    l.d.set_connected(false);
    l.d.advance(milliseconds(100));
    // lived is the connection's age when the watch sees the loss: lost_at + 100.
    const std::string lived = std::to_string(c.lost_at.count() + 100);
    EXPECT_EQ(logs.count(logging::Level::Error,
                         " WebSocket connection failed (attempt 1/∞) : "
                         "connection ended " +
                             lived + "ms after its upgrade"),
              c.counted ? 1u : 0u);
    // A counted loss waits for a back-off before its next attempt, so only one attempt has run. An
    // uncounted loss is replaced at once, by a second attempt.
    EXPECT_EQ(l.script->attempts, c.counted ? 1 : 2);
    if (c.counted) {
      l.d.advance(milliseconds(999));
      EXPECT_EQ(l.script->attempts, 1);
      l.d.advance(milliseconds(1));
      EXPECT_EQ(l.script->attempts, 2);
    }
    // Either way the replacement is a reconnection, with its synchronisation.
    EXPECT_EQ(l.states().back(), state_event("CONNECTED", true));
    EXPECT_EQ(l.script->syncs, 1);
    l.d.set(&ConnectionCore::stop, true);
    l.d.advance(milliseconds(100));
    EXPECT_TRUE(done.get().ok());
  }
}

// Each connection ends right after its upgrade, so each counts as a failure. The back-offs are
// 1000 then 2000 ms, and the third such loss reaches the limit of 3.
TEST(WsLoop, ConnectionsEndedAtOnceBackOffLikeRefusalsAndGiveUp) {
  Looped l({true, true, true}, 3);
  LogCapture logs;
  auto done = l.d.start(run_connection_loop(l.d.client));
  for (const milliseconds delay : {milliseconds(1000), milliseconds(2000)}) {
    l.d.set_connected(false);
    l.d.advance(milliseconds(100));
    EXPECT_EQ(logs.count(logging::Level::Info,
                         "Retrying connection in " + std::to_string(delay.count()) + "ms..."),
              1u);
    l.d.advance(delay);
  }
  l.d.set_connected(false);
  l.d.advance(milliseconds(100));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto gave_up = done.get();
  EXPECT_EQ(gave_up.error().text(), "Max reconnection attempts reached");
  EXPECT_EQ(gave_up.error().kind(), AppError::Kind::LimitReached);
  EXPECT_EQ(l.script->attempts, 3);
  EXPECT_EQ(l.states().back(), state_event("ERROR", false));
}

// With the 10 ms floor, attempts come at 0, 10, 20, 30 and 40 ms. The sixth is held until 10000
// ms, 9950 ms after the fifth. The next burst runs from 10000 to 10040 ms, and the following
// attempt comes at 20000.
TEST(WsLoop, AtMostFiveAttemptsStartInAnyTenSeconds) {
  Looped l({});
  {
    WsConfig config = l.config();
    config.reconnectDelayMs = 0;  // the 10 ms floor: without the limit, a hundred a second
    l.d.set(&ConnectionCore::config, config);
  }
  LogCapture logs;
  auto done = l.d.start(run_connection_loop(l.d.client));
  struct Step {
    milliseconds to;  // since the start
    int attempts;
  };
  const std::vector<Step> steps = {
      {milliseconds(0), 1},      {milliseconds(40), 5},     {milliseconds(9999), 5},
      {milliseconds(10000), 6},  {milliseconds(10040), 10}, {milliseconds(19999), 10},
      {milliseconds(20000), 11},
  };
  milliseconds now(0);
  for (const Step& step : steps) {
    // In steps of the back-off, so that each wake-up comes at its own time.
    while (now < step.to) {
      // With steps of at most 10 ms, the clock never jumps past a wake-up that would schedule the
      // next one.
      const milliseconds d = std::min(milliseconds(10), step.to - now);
      l.d.advance(d);
      now += d;
    }
    EXPECT_EQ(l.script->attempts, step.attempts) << step.to.count();
  }
  // After the fifth attempt of each burst, 50 ms from its first.
  EXPECT_EQ(logs.count(logging::Level::Info,
                       "At most 5 connection attempts in 10000ms: next attempt in 9950ms"),
            2u);
  // 10000 ms covers any wait the attempt limit may still be holding.
  l.d.set(&ConnectionCore::stop, true);
  l.d.advance(milliseconds(10000));
  EXPECT_TRUE(done.get().ok());
}

// A stop does not cut the back-off short: the loop checks it only after the 1000 ms sleep.
TEST(WsLoop, StopDuringBackOffEndsAfterTheDelayWithoutAnotherAttempt) {
  Looped l({});
  auto done = l.d.start(run_connection_loop(l.d.client));
  l.d.set(&ConnectionCore::stop, true);
  l.d.advance(milliseconds(999));
  EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  l.d.advance(milliseconds(1));
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(l.script->attempts, 1);
}

// An explicit disconnection ends the loop at its next 100 ms look. It emits DISCONNECTED and never
// RECONNECTING.
TEST(WsLoop, LastEventAfterADisconnectionIsDisconnected) {
  Looped l({true});
  auto done = l.d.start(run_connection_loop(l.d.client));
  l.d.run(disconnect_websocket(l.d.client));
  l.d.advance(milliseconds(100));
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(l.states().back(), state_event("DISCONNECTED", false));
  for (const auto& s : l.states()) EXPECT_EQ(s.find("RECONNECTING"), std::string::npos);
}

// A lost connection being replaced, a send and a disconnection meeting on the lane: the send
// made during the back-off is held back, the disconnection has the last word, and the loop
// ends at its next look without another attempt.
TEST(WsLoop, SendAndDisconnectionDuringAReconnectionsBackOff) {
  Looped l({true});
  LogCapture logs;
  auto done = l.d.start(run_connection_loop(l.d.client));
  // After 5000 ms the connection counts as a success, so its loss triggers an immediate attempt
  // rather than a counted failure.
  l.d.advance(milliseconds(5000));
  l.d.set_connected(false);  // the connection is lost
  l.d.advance(milliseconds(100));
  ASSERT_EQ(logs.count(logging::Level::Info, "Retrying connection in 1000ms..."), 1u);
  EXPECT_EQ(l.d.client->published.state(), ConnectionState::Reconnecting);
  auto held = l.d.run(send_ws_message(l.d.client, nlohmann::json{{"n", 1}}));
  EXPECT_EQ(held.error().text(), "WebSocket is connecting, message queued");
  l.d.run(disconnect_websocket(l.d.client));
  EXPECT_EQ(l.d.client->published.state(), ConnectionState::Disconnected);
  l.d.advance(milliseconds(1000));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  // The second attempt is the immediate one after the loss. It failed and started the back-off,
  // and nothing follows the disconnection.
  EXPECT_EQ(l.script->attempts, 2);
  EXPECT_EQ(l.states().back(), state_event("DISCONNECTED", false));
  // The message held back during the back-off stays pending after the disconnection.
  EXPECT_EQ(testing::pending_texts(l.d), std::vector<std::string>{R"({"n":1})"});
  auto refused = l.d.run(send_ws_message(l.d.client, nlohmann::json{{"n", 2}}));
  // Once Disconnected, sends are refused instead of queued.
  EXPECT_EQ(refused.error().text(), "WebSocket not connected (state: Disconnected)");
  EXPECT_FALSE(l.d.get(&ConnectionCore::connected) || l.d.client->published.connected());
}

// The loop's steps and a command's run on the lane in turn: a configuration stored while the
// loop backs off is the one its next attempt and back-off use.
TEST(WsLoop, ConfigurationStoredDuringTheBackOffIsUsedByTheNextAttempt) {
  // The new delay and limit are stored while the first 1000 ms back-off is running. That sleep
  // keeps its length, and the second failure then meets the new limit of 2 and gives up.
  Looped l({});
  LogCapture logs;
  auto done = l.d.start(run_connection_loop(l.d.client));
  ASSERT_EQ(logs.count(logging::Level::Info, "Retrying connection in 1000ms..."), 1u);
  WsConfig config = l.config();
  config.reconnectDelayMs = 3000;
  config.maxReconnectAttempts = 2;
  l.d.set(&ConnectionCore::config, config);
  l.d.advance(milliseconds(1000));
  EXPECT_EQ(l.script->attempts, 2);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get().error().text(), "Max reconnection attempts reached");
  EXPECT_EQ(
      logs.count(logging::Level::Error, " WebSocket connection failed (attempt 2/2) : refused"),
      1u);
}

// force_reconnect waits for the live loop to end at its next 100 ms look. It then calls on_started
// and runs a new loop, whose attempt connects as a reconnection.
TEST(WsLoop, ForcedReconnectionTakesOverALiveLoop) {
  Looped l({true, true});
  {
    WsConfig config = l.config();
    l.d.start(connect_websocket(l.d.client, config));
  }
  ASSERT_TRUE(l.d.get(&ConnectionCore::connected));
  bool started = false;
  std::function<void()> on_started = [&] { started = true; };
  auto forced = l.d.start(force_reconnect(l.d.client, on_started));
  EXPECT_FALSE(started);  // the old loop ends at its next look
  l.d.advance(milliseconds(100));
  EXPECT_TRUE(started);
  EXPECT_EQ(l.script->attempts, 2);
  EXPECT_EQ(l.script->syncs, 1);
  EXPECT_EQ(l.states().back(), state_event("CONNECTED", true));
  l.d.run(disconnect_websocket(l.d.client));
  l.d.advance(milliseconds(100));
  EXPECT_TRUE(forced.get().ok());
}

// A second connect_websocket and a force_reconnect are both waiting when the client is retired and
// disconnected. Neither makes an attempt. The forced reconnection reports Retired.
TEST(WsLoop, RetiredClientIsNotConnectedByAQueuedStarter) {
  Looped l({true, true, true});
  {
    WsConfig config = l.config();
    l.d.start(connect_websocket(l.d.client, config));
  }
  WsConfig config = l.config();
  auto queued = l.d.start(connect_websocket(l.d.client, config));
  auto forced = l.d.start(force_reconnect(l.d.client));
  l.d.set(&ConnectionCore::retired, true);
  l.d.run(disconnect_websocket(l.d.client));
  l.d.advance(milliseconds(100));
  l.d.advance(milliseconds(100));
  auto outcome = forced.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, ReconnectFailure::Kind::Retired);
  EXPECT_EQ(outcome.error().text, "WebSocket 未初始化");
  queued.get();
  EXPECT_EQ(l.script->attempts, 1);
  EXPECT_FALSE(l.d.get(&ConnectionCore::connected));
}

// A forced reconnection whose new loop gives up ends with that loop's failure, told apart from
// a retired client by its kind, not by its text.
TEST(WsLoop, ForcedReconnectionThatGivesUpReportsTheLoopsFailure) {
  // The limit is 1, so the new loop's first failure gives up. The forced reconnection reports
  // LoopFailed with that loop's text.
  Looped l({}, 1);
  bool started = false;
  std::function<void()> on_started = [&] { started = true; };
  auto forced = l.d.start(force_reconnect(l.d.client, on_started));
  l.d.advance(milliseconds(100));
  EXPECT_TRUE(started);
  auto outcome = forced.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind, ReconnectFailure::Kind::LoopFailed);
  EXPECT_EQ(outcome.error().text, "Max reconnection attempts reached");
}

}  // namespace
}  // namespace zephyn::websocket
