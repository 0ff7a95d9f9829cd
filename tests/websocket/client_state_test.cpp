// Client state and events, outgoing frames by state, the bounded queue and disconnection.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tests/websocket/recording_host.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

using nlohmann::json;
using testing::DrivenClient;
using testing::state_event;
using zephyn::testing::LogCapture;

// Reads the core's state member through the driven client's get accessor.
ConnectionState read_state(DrivenClient& d) { return d.get(&ConnectionCore::state); }

// Runs the state change to completion before returning, so the events and log lines it caused can
// be checked right after the call.
void set_state(DrivenClient& d, ConnectionState s, bool reconnection = false) {
  d.run(set_connection_state(d.client, s, reconnection));
}

// Each step changes the state once; a step that repeats the current state emits and logs nothing,
// even when its reconnection flag differs, as Connecting false then Connecting true shows.
TEST(WsClientState, ChangesEmitOnceAndRepeatsStaySilent) {
  struct Step {
    ConnectionState to;
    bool is_reconnection;
    std::optional<std::string> event;  // none: nothing emitted or logged
  };
  const std::vector<Step> steps = {
      {ConnectionState::Connecting, false, state_event("CONNECTING", false)},
      {ConnectionState::Connecting, true, std::nullopt},
      {ConnectionState::Connected, true, state_event("CONNECTED", true)},
      {ConnectionState::Reconnecting, true, state_event("RECONNECTING", true)},
      {ConnectionState::Error, false, state_event("ERROR", false)},
      {ConnectionState::Error, true, std::nullopt},
      {ConnectionState::Disconnected, false, state_event("DISCONNECTED", false)},
  };
  DrivenClient d;
  LogCapture logs;
  for (const auto& step : steps) {
    // The host and the log capture are cleared each step, so the counts below belong to that one
    // step alone.
    d.host->clear();
    logs.clear();
    set_state(d, step.to, step.is_reconnection);
    auto events = d.host->events();
    if (!step.event) {
      EXPECT_TRUE(events.empty()) << log_name(step.to);
      EXPECT_FALSE(logs.contains("Connection state changed"));
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    // Every change is broadcast to all windows ("*") under the event name "websocket-event".
    EXPECT_EQ(events[0], (testing::EmittedEvent{"*", "websocket-event", *step.event}));
    EXPECT_EQ(logs.count(logging::Level::Info,
                         "Connection state changed: " + std::string(log_name(step.to))),
              1u);
  }
}

TEST(WsClientState, EventVariantsKeepTheirDeclaredKeyOrder) {
  HeartbeatStatusChanged beat;
  // The largest 64-bit value must be written in full, not rounded through a double.
  beat.health = WsHealth{true, std::uint64_t{18446744073709551615u}, 0, std::nullopt};
  MessageReceived received;
  // The keys are written sorted, "a" before "z", while each event's own fields keep their declared
  // order, with "type" first.
  received.message = json::parse(R"({"z":1,"a":[true,null]})");
  ErrorEvent error;
  error.message = "Too many connection failures, stopping retry";
  ConnectionStateChanged changed;
  changed.state = "CONNECTING";
  const std::vector<std::pair<WsClientEvent, std::string>> cases = {
      {changed,
       R"({"type":"connectionStateChanged","state":"CONNECTING","is_reconnection":false})"},
      {received, R"({"type":"messageReceived","message":{"a":[true,null],"z":1}})"},
      {beat,
       R"({"type":"heartbeatStatusChanged","health":{"isHealthy":true,"lastPongTime":18446744073709551615,"consecutiveFailures":0,"roundTripTime":null}})"},
      {error,
       R"({"type":"error","message":"Too many connection failures, stopping retry","details":null})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(event_text(event), text);
}

// A failed emit is only logged: the state still becomes Connecting, which the later send shows by
// queueing its message.
TEST(WsClientState, FailedBroadcastIsLoggedAndTheStateStays) {
  DrivenClient d;
  LogCapture logs;
  d.host->fail_emits = true;
  set_state(d, ConnectionState::Connecting);
  // The expected text starts with a space, and count checks for it that way.
  EXPECT_EQ(logs.count(logging::Level::Error, " Failed to emit WebSocket event: window gone"), 1u);
  // A message sent while Connecting is queued, and the send reports that as an error.
  auto state = d.run(send_ws_message(d.client, json(1)));
  EXPECT_EQ(state.error().text(), "WebSocket is connecting, message queued");
}

TEST(WsClientState, NewClientStartsEmptyAndCopiesShareEveryMember) {
  DrivenClient d;
  // The copy shares the original's core, so changes made through d are seen through the copy.
  WsClient copy = d.client;
  auto fresh = d.run(with_core(copy, [](ConnectionCore& c) {
    // Adding the counters together checks that all four start at zero in one comparison.
    return !c.connected && !c.background && !c.stop && !c.heartbeat_active && !c.reconnecting &&
           c.last_pong_time + c.heartbeat_failures + c.reconnect_attempts +
                   c.background_heartbeat_failures ==
               0 &&
           c.state == ConnectionState::Disconnected && !c.sender && c.generation == 0;
  }));
  EXPECT_TRUE(fresh);
  // published is the snapshot other threads read without going through the core's lane, so it must
  // start out matching the core.
  EXPECT_EQ(copy->published.state(), ConnectionState::Disconnected);
  EXPECT_FALSE(copy->published.connected() || copy->published.background());
  d.set_connected(true);
  d.lane([](ConnectionCore& c) { c.heartbeat_failures += 2; });
  set_state(d, ConnectionState::Connected);
  EXPECT_TRUE(d.run(with_core(copy, [](ConnectionCore& c) { return c.connected; })));
  EXPECT_EQ(d.run(with_core(copy, [](ConnectionCore& c) { return c.heartbeat_failures; })), 2u);
  EXPECT_EQ(read_state(d), ConnectionState::Connected);
  // What other threads see follows every change.
  EXPECT_EQ(copy->published.state(), ConnectionState::Connected);
  EXPECT_TRUE(copy->published.connected());
  EXPECT_TRUE(copy.same_as(d.client));
}

// The holder is made on the first holder() call, not at construction; existing() returns null
// until then, and the second call returns the same holder without logging again.
TEST(WsClientHolderTest, TheApplicationsHolderIsMadeOnceWithOneLogLine) {
  LogCapture logs;
  WsClients clients;
  EXPECT_EQ(clients.existing(), nullptr);
  WsClientHolder& first = clients.holder();
  WsClientHolder& second = clients.holder();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(clients.existing(), &first);
  EXPECT_EQ(logs.count(logging::Level::Info, "Creating global WebSocket client container"), 1u);
}

// --- Outgoing frames ----------------------------------------------------------------------

using Installed = testing::InstalledFrames;

Installed install_sender(DrivenClient& d, FrameQueueLimits limits = {}) {
  return testing::install_frames(d, limits);
}

// Parses the held-back frame texts so tests compare them as values.
std::vector<json> pending(DrivenClient& d) {
  std::vector<json> out;
  for (const auto& text : testing::pending_texts(d)) out.push_back(json::parse(text));
  return out;
}

TEST(WsSend, ResultByStateAndSender) {
  using Kind = AppError::Kind;
  struct Case {
    ConnectionState state;
    bool sender;
    std::optional<std::string> error;
    bool queued;
    std::string warning;
    // Wrapped is only a default here; the one case that uses it succeeds, so its kind is never
    // checked.
    Kind kind = Kind::Wrapped;
  };
  // A queued value is Unavailable, a refused one Network: the kind says whether it was kept.
  const std::vector<Case> cases = {
      {ConnectionState::Disconnected, false, "WebSocket not connected (state: Disconnected)", false,
       "WebSocket 未连接 (状态: Disconnected)，无法发送消息", Kind::Network},
      {ConnectionState::Error, true, "WebSocket not connected (state: Error)", false,
       "WebSocket 未连接 (状态: Error)，无法发送消息", Kind::Network},
      {ConnectionState::Connecting, true, "WebSocket is connecting, message queued", true,
       "正在连接中，消息已加入待发队列 (队列长度: 1)", Kind::Unavailable},
      {ConnectionState::Reconnecting, false, "WebSocket is connecting, message queued", true,
       "正在连接中，消息已加入待发队列 (队列长度: 1)", Kind::Unavailable},
      {ConnectionState::Connected, false, "Connection not fully established, message queued", true,
       "Connection state is Connected but sender not ready, message queued", Kind::Unavailable},
      {ConnectionState::Connected, true, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    DrivenClient d;
    std::optional<Installed> installed;
    // The sender is installed before the state is set, matching how a connection becomes
    // Connected.
    if (c.sender) installed = install_sender(d);
    set_state(d, c.state);
    // The log capture starts after setup, so only the send's own lines are counted.
    LogCapture logs;
    auto sent = d.run(send_ws_message(d.client, json{{"b", 1}, {"a", "x y"}}));
    SCOPED_TRACE(std::string(log_name(c.state)) + (c.sender ? " with sender" : ""));
    if (c.error) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().text(), *c.error);
      EXPECT_EQ(sent.error().kind(), c.kind);
      EXPECT_EQ(logs.count(logging::Level::Warn, c.warning), 1u);
      // The warning for Connected without a sender must not include a queue length.
      EXPECT_FALSE(logs.contains("队列长度") && c.state == ConnectionState::Connected);
    } else {
      ASSERT_TRUE(sent.ok());
      // Compact, keys in byte order; the info line names the size, not the content.
      EXPECT_EQ(installed->frames.try_recv(), R"({"a":"x y","b":1})");
      EXPECT_EQ(logs.count(logging::Level::Info, "Message sent Text(17 bytes)"), 1u);
      EXPECT_FALSE(logs.contains("x y"));
    }
    // Only the Connecting, Reconnecting and Connected-without-sender cases keep the value; a
    // refused value is not held back.
    EXPECT_EQ(pending(d).size(), c.queued ? 1u : 0u);
  }
}

// The installed frames go out of scope at once, closing the receiving end, so the send fails with
// Network and nothing is queued.
TEST(WsSend, ClosedChannelDropsTheFrame) {
  DrivenClient d;
  { Installed gone = install_sender(d); }
  set_state(d, ConnectionState::Connected);
  auto sent = d.run(send_ws_message(d.client, json::object()));
  EXPECT_EQ(sent.error().text(), "Failed to queue message for sending: channel closed");
  EXPECT_EQ(sent.error().kind(), AppError::Kind::Network);
  EXPECT_TRUE(pending(d).empty());
}

TEST(WsSend, QueueKeepsTheNewestHundredAndCopiesOfRepeats) {
  DrivenClient d;
  set_state(d, ConnectionState::Reconnecting);
  LogCapture logs;
  // Sending 101 values while Reconnecting overflows the 100-slot queue by one: value 1 is dropped
  // and values 2 to 101 are kept.
  for (int i = 1; i <= 101; ++i) {
    auto sent = d.run(send_ws_message(d.client, json(i)));
    ASSERT_EQ(sent.error().text(), "WebSocket is connecting, message queued");
  }
  auto queued = pending(d);
  ASSERT_EQ(queued.size(), 100u);
  EXPECT_EQ(queued.front(), 2);
  EXPECT_EQ(queued.back(), 101);
  // The warning reports the length 101 before trimming; the drop happens only once.
  EXPECT_EQ(logs.count(logging::Level::Warn, "(队列长度: 101)"), 1u);
  EXPECT_EQ(logs.count(logging::Level::Warn, "Pending queue full, dropping oldest message"), 1u);
}

// A value whose frame text is exactly `size` bytes (at least 2): a JSON string.
json value_of_size(std::size_t size) { return json(std::string(size - 2, 'a')); }

// The limits are a frame count and a byte total. In "count", three 10-byte frames fill three slots
// and the fourth is refused. In "bytes", 40 + 40 = 80 and a third 40 would make 120. In "bytes up
// to the limit", 60 + 40 = 100 exactly, so the 2-byte frame would make 102. In the last case, one
// 150-byte frame is taken alone because the queue is empty, and then 2 more bytes are refused.
TEST(WsSend, LiveQueueRefusesBeyondItsBoundUntilAFrameIsWritten) {
  struct Case {
    std::string name;
    FrameQueueLimits limits;
    std::vector<std::size_t> sizes;  // sent in order; the last one is refused
  };
  const std::vector<Case> cases = {
      {"count", {3, 1000}, {10, 10, 10, 10}},
      {"bytes", {100, 100}, {40, 40, 40}},
      {"bytes up to the limit", {100, 100}, {60, 40, 2}},
      {"an empty queue takes a frame above the byte limit", {100, 100}, {150, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenClient d;
    Installed installed = install_sender(d, c.limits);
    set_state(d, ConnectionState::Connected);
    // All sizes except the last are sent and must succeed; the last is sent separately below.
    for (std::size_t i = 0; i + 1 < c.sizes.size(); ++i)
      ASSERT_TRUE(d.run(send_ws_message(d.client, value_of_size(c.sizes[i]))).ok()) << i;
    LogCapture logs;
    const std::string full = "Failed to queue message for sending: outgoing queue full (limit " +
                             std::to_string(c.limits.frames) + " frames, " +
                             std::to_string(c.limits.bytes) + " bytes)";
    // The refused value gets LimitReached, and no "Message sent" line is logged for it.
    auto refused = d.run(send_ws_message(d.client, value_of_size(c.sizes.back())));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), full);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::LimitReached);
    EXPECT_FALSE(logs.contains("Message sent"));
    EXPECT_TRUE(pending(d).empty()) << "a refused value is not held back";
    // The sending task writes the oldest frame: room again.
    auto first = installed.frames.try_recv();
    ASSERT_TRUE(first.has_value());
    installed.budget->give_back(first->size());
    EXPECT_TRUE(d.run(send_ws_message(d.client, value_of_size(c.sizes.back()))).ok());
  }
}

// The held-back queue takes at most 100 values and 64 bytes.
TEST(WsSend, HeldBackValuesAreBoundedInBytesTooKeepingTheNewest) {
  WsTiming timing;
  timing.pending_limits = FrameQueueLimits{100, 64};
  DrivenClient d(timing);
  set_state(d, ConnectionState::Reconnecting);
  LogCapture logs;
  // Each string is 28 characters plus two quotes, 30 bytes. The third makes 90 > 64, so "aaa…" is
  // dropped and 60 bytes stay held.
  for (const char* text : {"aaaaaaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                           "cccccccccccccccccccccccccccc"}) {
    auto queued = d.run(send_ws_message(d.client, json(text)));
    EXPECT_EQ(queued.error().text(), "WebSocket is connecting, message queued");
  }
  EXPECT_EQ(pending(d), (std::vector<json>{json("bbbbbbbbbbbbbbbbbbbbbbbbbbbb"),
                                           json("cccccccccccccccccccccccccccc")}));
  EXPECT_EQ(logs.count(logging::Level::Warn, "Pending queue full, dropping oldest message"), 1u);
  EXPECT_EQ(logs.count(logging::Level::Warn, "(队列长度: 3)"), 1u);
  // A value above the whole bound is kept alone.
  static_cast<void>(d.run(send_ws_message(d.client, value_of_size(100))));
  EXPECT_EQ(pending(d), std::vector<json>{value_of_size(100)});
  EXPECT_EQ(logs.count(logging::Level::Warn, "Pending queue full, dropping oldest message"), 3u);
}

// --- Disconnection ------------------------------------------------------------------------

TEST(WsDisconnect, LeavesTheClientStoppedAndIsSafeTwice) {
  DrivenClient d;
  Installed installed = install_sender(d);
  // The close channel lets the test see whether disconnect sends its close signal.
  auto closes = make_channel<CloseSignal>();
  bool aborted_ran_on = false;
  // A sleeping task that sets the flag only if it outlives its hour; a cancelled task never sets
  // it.
  Task sleeper = spawn(d.ioc.get_executor(), [](bool* flag, Clock* clock) -> Awaitable<void> {
    co_await sleep_for(*clock, std::chrono::hours(1));
    *flag = true;
  }(&aborted_ran_on, &d.clock));
  // The close sender and the task handle are given to the core, so disconnect has one task to
  // cancel and a signal to send.
  d.lane([&](ConnectionCore& c) {
    c.close_signal = std::move(closes.sender);
    c.task_handles.push_back(sleeper);
  });
  // The local handle is dropped, leaving the core's sender as the one in use.
  closes.sender.reset();
  set_state(d, ConnectionState::Connected);
  static_cast<void>(d.run(send_ws_message(d.client, json(0))));  // sent, not queued
  d.set_connected(true);
  // The counters are set to nonzero values, so the checks below show which ones disconnect resets
  // and which it leaves alone.
  d.lane([](ConnectionCore& c) {
    c.heartbeat_active = true;
    c.heartbeat_failures = 2;
    c.reconnect_attempts = 4;
    c.background_heartbeat_failures = 3;
    c.last_pong_time = 77;
  });
  static_cast<void>(d.run(send_ws_message(d.client, json(1))));

  LogCapture logs;
  d.host->clear();
  // The disconnect cancels the one task, sends the close signal and emits DISCONNECTED once.
  d.run(disconnect_websocket(d.client));
  EXPECT_EQ(logs.count(logging::Level::Info, "Cancelled 1 async tasks"), 1u);
  EXPECT_EQ(logs.count(logging::Level::Info, "WebSocket close signal sent"), 1u);
  EXPECT_TRUE(closes.receiver.try_recv().has_value());
  EXPECT_EQ(d.host->payloads("websocket-event"),
            std::vector<std::string>{state_event("DISCONNECTED", false)});
  EXPECT_TRUE(d.get(&ConnectionCore::stop));
  EXPECT_FALSE(d.get(&ConnectionCore::connected) || d.get(&ConnectionCore::heartbeat_active));
  EXPECT_FALSE(d.client->published.connected());
  EXPECT_EQ(d.get(&ConnectionCore::heartbeat_failures) + d.get(&ConnectionCore::reconnect_attempts),
            0u);
  // Left alone: the background counter, the last pong and the queue.
  EXPECT_EQ(d.get(&ConnectionCore::background_heartbeat_failures), 3u);
  EXPECT_EQ(d.get(&ConnectionCore::last_pong_time), 77);
  // After disconnect, a send is refused as Disconnected rather than queued.
  auto after = d.run(send_ws_message(d.client, json(2)));
  EXPECT_EQ(after.error().text(), "WebSocket not connected (state: Disconnected)");
  // The clock is moved past the sleeper's hour; the flag stays false because the task was
  // cancelled.
  d.advance(std::chrono::hours(2));
  EXPECT_FALSE(aborted_ran_on);

  logs.clear();
  d.host->clear();
  // A second disconnect finds no task and no sender, and emits nothing because the state is
  // already Disconnected, but it still logs that it finished.
  d.run(disconnect_websocket(d.client));
  EXPECT_EQ(logs.count(logging::Level::Info, "Cancelled 0 async tasks"), 1u);
  EXPECT_FALSE(logs.contains("close signal"));
  EXPECT_TRUE(d.host->events().empty());
  EXPECT_EQ(logs.count(logging::Level::Info, "WebSocket connection completely disconnected"), 1u);
}

TEST(WsDisconnect, EndedSendingTaskIsWarnedAboutAndStillSucceeds) {
  DrivenClient d;
  {
    auto closes = make_channel<CloseSignal>();
    // The core gets a sender whose receiver is destroyed at the end of this block, like a sending
    // task that has already ended.
    d.lane([&](ConnectionCore& c) { c.close_signal = closes.sender; });
  }  // the receiving end is gone with the task
  LogCapture logs;
  // Sending the close signal fails, which only produces a warning; disconnect still completes.
  d.run(disconnect_websocket(d.client));
  EXPECT_EQ(logs.count(logging::Level::Warn,
                       "Failed to send close signal, connection may already be closed"),
            1u);
  EXPECT_EQ(logs.count(logging::Level::Info, "WebSocket connection completely disconnected"), 1u);
}

}  // namespace
}  // namespace zephyn::websocket

namespace zephyn::websocket {
namespace {

// The stored token moves to a renewed pair of the same user, never to another user's.
TEST(WsClientState, StoredTokenFollowsItsUsersPair) {
  using im_request_client::ImRequestClient;
  // Each case changes the credentials and gives the token the client's config should hold
  // afterwards.
  struct Case {
    const char* name;
    std::function<void(session::Credentials&)> change;
    std::optional<std::string> token_after;
  };
  const Case cases[] = {
      {"renewed",
       [](session::Credentials& c) {
         // Renews with the current version; the renewer below always answers "t1".
         ASSERT_TRUE(c.renew_after(ImRequestClient{}, c.token_for_request().version).ok());
       },
       "t1"},
      {"another user signed in", [](session::Credentials& c) { c.install("u2", "T2", "R2"); },
       "t0"},
      {"removed", [](session::Credentials& c) { c.clear(); }, "t0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenClient d;
    d.lane([](ConnectionCore& c) { c.config.token = "t0"; });
    // The client is placed in the holder, which is where follow_pair looks for it.
    d.run([](DrivenClient& d) -> Awaitable<void> {
      *co_await d.holder.lock().write() = d.client;
    }(d));
    session::Credentials credentials([](const ImRequestClient&, const std::optional<std::string>&) {
      return Result<im_request_client::RenewedPair, im_request_client::RequestError>(
          im_request_client::RenewedPair{"t1", std::nullopt});
    });
    // User u1's token "t0" matches the client's config token, so only a change to u1's own pair
    // moves it.
    credentials.install("u1", "t0", "r0");
    c.change(credentials);
    d.run(follow_pair(d.holder, credentials));
    auto token = d.lane([](ConnectionCore& c) { return c.config.token; });
    // The token changes only in the "renewed" case and stays "t0" in the others.
    EXPECT_EQ(token, c.token_after);
  }
}

}  // namespace
}  // namespace zephyn::websocket
