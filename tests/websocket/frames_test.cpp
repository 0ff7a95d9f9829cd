// Incoming texts, the business fan-out table and the acknowledgement of chat messages.
#include "websocket/frames.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tests/websocket/recording_host.h"
#include "websocket/fanout.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

using nlohmann::json;
using testing::DrivenClient;
using testing::EmittedEvent;
using zephyn::testing::LogCapture;

// The fixed clock reading, in milliseconds, that each driven client is set to. The tests expect it
// back as lastPongTime and as the acknowledgement's timestamp, for example 1700000123456 inside
// ack_text("123", kNow).
constexpr std::int64_t kNow = 1'700'000'123'456;

// Wraps an already-written message text in the "messageReceived" record. The text is inserted as
// it stands, so callers pass JSON text: a frame that is not JSON arrives as a quoted string, as in
// received(R"("hello")").
std::string received(const std::string& message) {
  return R"({"type":"messageReceived","message":)" + message + "}";
}

// The record a counted heartbeat response produces: healthy, lastPongTime equal to `at`, no
// failures and no round-trip time. The 0 here is what lets the counter checks below expect a
// reset.
std::string heartbeat_event(std::int64_t at) {
  return R"({"type":"heartbeatStatusChanged","health":{"isHealthy":true,"lastPongTime":)" +
         std::to_string(at) + R"(,"consecutiveFailures":0,"roundTripTime":null}})";
}

// Each case gives a frame text, the events expected in their order, and whether the frame counts
// as a heartbeat response. Only type "3" with an unsigned integer timestamp counts, up to
// 18446744073709551615 and with extra keys allowed. A missing, negative, fractional, quoted or
// repeated timestamp takes the generic path. The recorded pong time is the clock's kNow, not the
// frame's timestamp: the first case carries 1700000000000 and still expects heartbeat_event(kNow).
TEST(WsIncoming, TextsGiveTheirEventsInOrder) {
  struct Case {
    std::string text;
    std::vector<EmittedEvent> events;
    bool pong;
  };
  const std::string unknown = "ws-unknown-message";
  // The generic path's expectation: "ws-unknown-message", then the websocket-event record, both to
  // every window ("*"). Both carry the frame re-written by shell::write_json, so key order and
  // spacing follow that writer and not the incoming text.
  auto unknown_then = [&](const std::string& frame_text) {
    const std::string written = shell::write_json(json::parse(frame_text));
    return std::vector<EmittedEvent>{{"*", unknown, written},
                                     {"*", "websocket-event", received(written)}};
  };
  const std::vector<Case> cases = {
      {R"({"type":"3","timestamp":1700000000000})",
       {{"*", "websocket-event", heartbeat_event(kNow)}},
       true},
      {R"({"timestamp":5,"type":"3","extra":true})",
       {{"*", "websocket-event", heartbeat_event(kNow)}},
       true},
      {R"({"type":"3","timestamp":18446744073709551615})",
       {{"*", "websocket-event", heartbeat_event(kNow)}},
       true},
      // Not heartbeat responses: the generic path.
      {R"({"type":"3"})", unknown_then(R"({"type":"3"})"), false},
      {R"({"type":"3","timestamp":-1})", unknown_then(R"({"type":"3","timestamp":-1})"), false},
      {R"({"type":"3","timestamp":1.5})", unknown_then(R"({"type":"3","timestamp":1.5})"), false},
      {R"({"type":"3","timestamp":"5"})", unknown_then(R"({"type":"3","timestamp":"5"})"), false},
      {R"({"type":"3","timestamp":1,"timestamp":2})",
       unknown_then(R"({"type":"3","timestamp":1,"timestamp":2})"), false},
      {R"({"type":"2"})", unknown_then(R"({"type":"2"})"), false},
      {R"({"type":"Message","a":1})", unknown_then(R"({"type":"Message","a":1})"), false},
      {R"([1,2])", unknown_then(R"([1,2])"), false},
      {R"("text")", unknown_then(R"("text")"), false},
      // Not JSON: the raw text as a string, no business event.
      {R"({"type":"3","timestamp":1}x)",
       {{"*", "websocket-event", received(R"("{\"type\":\"3\",\"timestamp\":1}x")")}},
       false},
      {"hello", {{"*", "websocket-event", received(R"("hello")")}}, false},
      {"", {{"*", "websocket-event", received(R"("")")}}, false},
      {R"({"type":"online"})",
       {{"home", "ws-online", "null"}, {"*", "websocket-event", received(R"({"type":"online"})")}},
       false},
  };
  // Each case gets a fresh client whose counters and pong time are non-zero. That way a reset (0,
  // kNow) can be told apart from a value left untouched (2, 4, 1).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DrivenClient d;
    d.clock.set_millis(kNow);
    d.set(&ConnectionCore::heartbeat_failures, 2);
    d.set(&ConnectionCore::background_heartbeat_failures, 4);
    d.set(&ConnectionCore::last_pong_time, 1);
    // The frame is tagged with the client's own current generation, so it counts as belonging to
    // the live connection; the next test shows what an older tag does.
    d.run_on_lane(handle_text_message(c.text, d.client, d.get(&ConnectionCore::generation)));
    EXPECT_EQ(d.host->events(), c.events);
    EXPECT_EQ(d.get(&ConnectionCore::last_pong_time), c.pong ? kNow : 1);
    // A response resets both counters: background time-outs spread over hours must not add up.
    EXPECT_EQ(d.get(&ConnectionCore::heartbeat_failures), c.pong ? 0u : 2u);
    EXPECT_EQ(d.get(&ConnectionCore::background_heartbeat_failures), c.pong ? 0u : 4u);
  }
}

// The frame carries generation 3 while the client is at 4. The pong time stays 0, the failure
// count stays 2, and not even the websocket-event record is emitted.
TEST(WsIncoming, HeartbeatResponseOfAnOlderConnectionChangesNothing) {
  DrivenClient d;
  d.set(&ConnectionCore::generation, 4);
  d.set(&ConnectionCore::heartbeat_failures, 2);
  d.run_on_lane(handle_text_message(R"({"type":"3","timestamp":1})", d.client, 3));
  EXPECT_EQ(d.get(&ConnectionCore::last_pong_time), 0);
  EXPECT_EQ(d.get(&ConnectionCore::heartbeat_failures), 2u);
  EXPECT_TRUE(d.host->events().empty());
}

// Only the frame's type and size reach the log. The 54 bytes is the length of the raw text below,
// counted character by character; its "sdp" value must not appear anywhere in the capture.
TEST(WsIncoming, FrameTextsStayOutOfTheLog) {
  DrivenClient d;
  LogCapture logs;
  d.run_on_lane(handle_text_message(R"({"type":"WEBRTC_SIGNAL","data":{"sdp":"secret-offer"}})",
                                    d.client, 0));
  EXPECT_EQ(
      logs.count(logging::Level::Info, R"(Received message: Text(type "WEBRTC_SIGNAL", 54 bytes))"),
      1u);
  EXPECT_FALSE(logs.contains("secret-offer"));
}

// The ping is {"type":"2"}, and a HeartbeatResponse writes type "3" with its timestamp. An object
// MessageFrame keeps its own type, a default one becomes {"type":"Message"}, and a frame holding a
// non-object value gives an error result instead of a value.
TEST(WsWireFrames, WritingTheClientsFrames) {
  EXPECT_EQ(heartbeat_text(), R"({"type":"2"})");
  EXPECT_EQ(ws_message_to_value(WsMessage(HeartbeatResponse{7})).value(),
            json::parse(R"({"type":"3","timestamp":7})"));
  EXPECT_EQ(
      ws_message_to_value(WsMessage(MessageFrame{json::parse(R"({"type":"x","a":1})")})).value(),
      json::parse(R"({"type":"x","a":1})"));
  EXPECT_EQ(ws_message_to_value(WsMessage(MessageFrame{})).value(),
            json::parse(R"({"type":"Message"})"));
  for (const auto& held : {json(true), json(1), json("s"), json::array()})
    EXPECT_FALSE(ws_message_to_value(WsMessage(MessageFrame{held})).ok()) << held;
}

// --- Fan-out ------------------------------------------------------------------------------

TEST(WsFanOut, EveryRowEmitsItsEventToItsTargetWithItsLogLine) {
  // The row count is pinned, so adding or removing a table row must change this number too.
  ASSERT_EQ(fan_out_table().size(), 34u);
  for (const auto& row : fan_out_table()) {
    // A chat message also sends an acknowledgement, so its row is covered by the WsAck tests
    // instead.
    if (row.type == "receiveMessage") continue;  // acknowledged: below
    SCOPED_TRACE(std::string(row.type));
    DrivenClient d;
    LogCapture logs;
    // The data {"k":1} must reach the event unchanged. A home_only row targets "home"; every other
    // row targets "*".
    json frame{{"type", row.type}, {"data", {{"k", 1}}}};
    d.run(handle_business_message(frame, *d.host, d.holder));
    EXPECT_EQ(d.host->events(),
              (std::vector<EmittedEvent>{
                  {row.home_only ? "home" : "*", std::string(row.event), R"({"k":1})"}}));
    // A row with a level must log its text exactly once at that level. A row without one must
    // leave a single line in the capture and nothing else.
    if (row.level)
      EXPECT_EQ(logs.count(*row.level, std::string(row.text)), 1u);
    else
      EXPECT_EQ(logs.lines().size(), 1u);  // the debug line only
  }
}

// Pins a few rows field by field. The texts are compared byte for byte, including leading spaces
// and emoji.
TEST(WsFanOut, SpotChecksOfTheTable) {
  const std::vector<std::tuple<std::string, std::string, bool, logging::Level, std::string>> rows =
      {
          {"notifyEvent", "ws-request-notify-event", true, logging::Level::Info, "新的notifyEvent"},
          {"deleteFriend", "ws-delete-friend", false, logging::Level::Warn, "Delete Friend"},
          {"CallRejected", "ws-call-rejected", false, logging::Level::Info, " Call rejected"},
          {"roomEditGroupNoticeMsg", "ws-room-edit-group-notice-msg", true, logging::Level::Info,
           "✏️ Group notice edited"},
          {"feedNotify", "ws-feed-notify", true, logging::Level::Info,
           "Feed notification received (like/comment)"},
      };
  for (const auto& [type, event, home, level, text] : rows) {
    auto it = std::find_if(fan_out_table().begin(), fan_out_table().end(),
                           [&](const FanOutRow& r) { return r.type == type; });
    ASSERT_NE(it, fan_out_table().end()) << type;
    EXPECT_EQ(it->event, event);
    EXPECT_EQ(it->home_only, home);
    EXPECT_EQ(it->level, level);
    EXPECT_EQ(it->text, text);
  }
}

// Matching is exact and case-sensitive: "receivemessage" finds no row. A numeric type, a missing
// type, an array and a bare string have no string type, so the warning ends in an empty type. The
// whole frame is always the payload.
TEST(WsFanOut, UnmatchedFramesGoOutWholeAsUnknown) {
  const std::vector<std::pair<std::string, std::string>> frames = {
      {R"({"type":"receivemessage","data":{}})", "receivemessage"},
      {R"({"type":"cancel","data":1})", "cancel"},
      {R"({"type":7,"data":{}})", ""},
      {R"({"data":{}})", ""},
      {R"(["type"])", ""},
      {R"("online")", ""},
  };
  for (const auto& [text, type] : frames) {
    DrivenClient d;
    LogCapture logs;
    json frame = json::parse(text);
    d.run(handle_business_message(frame, *d.host, d.holder));
    EXPECT_EQ(d.host->events(), (std::vector<EmittedEvent>{{"*", "ws-unknown-message",
                                                            shell::write_json(json::parse(text))}}))
        << text;
    EXPECT_EQ(logs.count(logging::Level::Warn, "Received unhandled message type: " + type), 1u);
  }
}

// Missing data and null data both give the payload "null". Non-object data such as 1 is passed
// through unchanged.
TEST(WsFanOut, MissingOrOddDataIsPassedAsItIs) {
  const std::vector<std::pair<std::string, std::string>> frames = {
      {R"({"type":"online"})", "null"},
      {R"({"type":"online","data":null})", "null"},
      {R"({"type":"groupSetAdmin","data":1})", "1"},
  };
  for (const auto& [text, payload] : frames) {
    DrivenClient d;
    d.run(handle_business_message(json::parse(text), *d.host, d.holder));
    ASSERT_EQ(d.host->events().size(), 1u) << text;
    EXPECT_EQ(d.host->events()[0].payload, payload) << text;
  }
}

// --- Acknowledgement ------------------------------------------------------------------------

std::string ack_text(const std::string& id, std::int64_t at) {
  return R"({"data":{"msgId":")" + id + R"(","timestamp":)" + std::to_string(at) +
         R"(},"type":"15"})";
}

// The acknowledgement goes through the connection's queue, or at once when nothing is ahead of
// it; either way the frame, the events and the records are the same, and at once it leaves
// before any of them is made.
TEST(WsAck, ChatMessageIsAcknowledgedBeforeItsEvent) {
  // One list per run, holding lines of every level without their time prefix, so the queued and
  // at-once runs can be compared at the end.
  std::vector<std::vector<std::string>> records;  // every level, per way
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "queued");
    DrivenClient d;
    d.clock.set_millis(kNow);
    LogCapture logs;
    FrameQueue queue = make_frame_queue({});
    std::vector<std::string> taken;
    std::vector<std::size_t> lines_then, events_then;
    if (at_once) {
      // The shortcut counts the log lines and events that already exist when the acknowledgement
      // is taken. Both counts are expected to be 0 below, which shows the frame left before
      // anything was logged or emitted. Returning true takes the frame, so the queue stays empty.
      queue.sender.set_shortcut([&](std::string& text) {
        lines_then.push_back(logs.lines().size());
        events_then.push_back(d.host->events().size());
        taken.push_back(std::move(text));
        return true;
      });
    }
    d.set_sender(queue.sender);
    // The client must be Connected and in the holder before the frame arrives. Setting the state
    // itself emits and logs, hence the clearing just after.
    d.run(set_connection_state(d.client, ConnectionState::Connected, false));
    *d.holder.lock().try_write().value() = d.client;
    d.host->clear();
    logs.clear();
    const std::string frame = R"({"type":"receiveMessage","data":{"message":{"id":"123"}}})";
    d.run_on_lane(handle_text_message(frame, d.client, 0));
    if (at_once) {
      EXPECT_EQ(taken, std::vector<std::string>{ack_text("123", kNow)});
      EXPECT_EQ(lines_then, std::vector<std::size_t>{0});
      EXPECT_EQ(events_then, std::vector<std::size_t>{0});
      EXPECT_EQ(queue.receiver.try_recv(), std::nullopt);
    } else {
      EXPECT_EQ(queue.receiver.try_recv(), ack_text("123", kNow));
    }
    EXPECT_EQ(d.host->events(),
              (std::vector<EmittedEvent>{
                  {"home", "ws-receive-message", R"({"message":{"id":"123"}})"},
                  {"*", "websocket-event",
                   received(R"({"data":{"message":{"id":"123"}},"type":"receiveMessage"})")}}));
    std::vector<std::string> infos;
    records.emplace_back();
    for (const auto& l : logs.lines()) {
      // Without the date and time: "[LEVEL][target] message".
      records.back().push_back(l.text.substr(l.text.find(']', l.text.find(']') + 1) + 1));
      // Collects the Info lines other than the "Received message:" record, with their text after
      // the first "] ". The 62 bytes is the length of ack_text("123", kNow).
      if (l.level == logging::Level::Info && l.text.find("Received message:") == std::string::npos)
        infos.push_back(l.text.substr(l.text.find("] ") + 2));
    }
    EXPECT_EQ(infos, (std::vector<std::string>{"Received message", "回执 ACK: 123",
                                               "Message sent Text(type \"15\", 62 bytes)",
                                               "Sent ACK for message 123 (attempt: 1)",
                                               "ACK sent successfully for message 123"}));
  }
  // How the acknowledgement leaves changes nothing in the log, at any level.
  EXPECT_EQ(records[0], records[1]);
}

// Ids that need escaping give the same acknowledgement text, and so the
// same record of its size, whether it leaves at once or through the queue.
TEST(WsAck, AckTextIsTheSameAtOnceAndQueuedForEveryId) {
  // The ids include an empty one, quotes and backslashes, control characters, non-ASCII text and
  // "</script>". All of them must be escaped identically on both ways.
  const std::vector<std::string> ids = {"", "a\"b\\c", "line\nbreak\t\x01\x7f", "é中🙂\u0085",
                                        "</script>"};
  for (const auto& id : ids) {
    SCOPED_TRACE(json(id).dump());
    std::vector<std::string> texts, sent_records;
    for (const bool at_once : {false, true}) {
      DrivenClient d;
      // A negative clock reading, so the timestamp in the text is negative as well.
      d.clock.set_millis(-kNow);
      LogCapture logs;
      FrameQueue queue = make_frame_queue({});
      if (at_once) {
        queue.sender.set_shortcut([&](std::string& text) {
          texts.push_back(std::move(text));
          return true;
        });
      }
      d.set_sender(queue.sender);
      d.run(set_connection_state(d.client, ConnectionState::Connected, false));
      *d.holder.lock().try_write().value() = d.client;
      const json frame = {{"type", "receiveMessage"}, {"data", {{"message", {{"id", id}}}}}};
      d.run_on_lane(handle_text_message(frame.dump(), d.client, 0));
      // An empty queue yields "none", which then fails the comparison below instead of throwing.
      if (!at_once) texts.push_back(queue.receiver.try_recv().value_or("none"));
      // From the message on: the two runs may fall in different seconds of the time stamp.
      for (const auto& l : logs.lines()) {
        // The record is cut from "Message sent" on, because the prefix carries a time that can
        // differ between the two runs.
        const auto at = l.text.find("Message sent");
        if (at != std::string::npos) sent_records.push_back(l.text.substr(at));
      }
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], texts[1]);
    ASSERT_EQ(sent_records.size(), 2u);
    EXPECT_EQ(sent_records[0], sent_records[1]);
  }
}

// Data nested `levels` arrays deep around a chat message.
std::string nested_data(int levels) {
  // Wraps levels-1 nested arrays inside the data; nested_data(3), for example, gives "deep":[[]].
  return R"({"type":"receiveMessage","data":{"message":{"id":"d"},"deep":)" +
         std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}}";
}

// Every frame gives the events the two writers give its parsed value (the event's payload
// through the back end's writer, the "websocket-event" record through its own), with the
// acknowledgement written at once or queued, and the same records both ways.
TEST(WsIncoming, EventTextsOfEveryFrameShape) {
  // The frames cover escapes, the largest unsigned integer, unsorted keys, floating-point numbers,
  // nesting depth, missing or null data, non-object data, an unknown type and a missing type.
  const std::vector<std::string> frames = {
      R"({"type":"receiveMessage","data":{"message":{"id":"1","content":"hi"}}})",
      R"({"type":"receiveMessage","data":{"message":{"id":"2","content":"q\"b\\s\n\t\u0001\u007f é中🙂\u2028</script>"},"list":[1,-2,18446744073709551615,true,false,null,{"k":[[]]}],"room":{}}})",
      R"({"a":1,"dat":2,"data":{"message":{"id":"3"}},"data2":[3],"type":"receiveMessage","zz":{"b":[1,{"c":"d"}]}})",
      // Floating-point numbers: the two writers differ there.
      R"({"type":"receiveMessage","data":{"message":{"id":"4"},"e":1e21,"f":1.5,"g":1e-7,"h":[0.1]}})",
      R"({"type":"receiveMessage","data":{"message":{"id":"5"}},"x":0.5})",
      nested_data(128),
      nested_data(129),
      R"({"type":"receiveMessage","data":{"message":{}}})",
      R"({"type":"receiveMessage"})",
      R"({"type":"receiveMessage","data":null})",
      R"({"type":"online","data":{"uid":"u","n":[1,"\u00e9"]}})",
      R"({"type":"deleteFriend","data":{"uid":"u"},"extra":"x"})",
      R"({"type":"online","data":[1,{"a":2}]})",
      R"({"type":"online","data":7})",
      R"({"type":"online","data":"s"})",
      R"({"type":"online"})",
      R"({"type":"nope","data":{"a":1}})",
      R"({"data":{"a":1}})",
  };
  for (const auto& text : frames) {
    SCOPED_TRACE(text);
    const json frame = json::parse(text);
    std::vector<EmittedEvent> expected;
    // The expectation is built on its own terms. A missing type defaults to "" and matches no row,
    // giving ws-unknown-message with the whole frame. A matched row emits its event only when the
    // data is not deeper than kMaxDepth, so the 128 and 129 cases hold whatever that limit is. The
    // websocket-event record always comes last.
    const auto type = frame.value("type", std::string());
    const auto row = std::find_if(fan_out_table().begin(), fan_out_table().end(),
                                  [&](const FanOutRow& r) { return r.type == type; });
    const json data = frame.value("data", json());
    if (row == fan_out_table().end())
      expected.push_back({"*", "ws-unknown-message", shell::write_json(frame)});
    else if (!zephyn::json::deeper_than(data, zephyn::json::kMaxDepth))
      expected.push_back(
          {row->home_only ? "home" : "*", std::string(row->event), shell::write_json(data)});
    expected.push_back({"*", "websocket-event", event_text(MessageReceived{.message = frame})});
    std::vector<std::vector<std::string>> records;
    for (const bool at_once : {false, true}) {
      SCOPED_TRACE(at_once ? "at once" : "queued");
      DrivenClient d;
      d.clock.set_millis(kNow);
      FrameQueue queue = make_frame_queue({});
      // A shortcut that accepts every frame, so the at-once run never uses the queue.
      if (at_once) queue.sender.set_shortcut([](std::string&) { return true; });
      d.set_sender(queue.sender);
      d.run(set_connection_state(d.client, ConnectionState::Connected, false));
      *d.holder.lock().try_write().value() = d.client;
      d.host->clear();
      LogCapture logs;
      d.run_on_lane(handle_text_message(text, d.client, 0));
      EXPECT_EQ(d.host->events(), expected);
      records.emplace_back();
      for (const auto& l : logs.lines())
        records.back().push_back(l.text.substr(l.text.find(']', l.text.find(']') + 1) + 1));
    }
    // The queued and at-once runs leave identical records, each line compared without its time
    // prefix.
    EXPECT_EQ(records[0], records[1]);
  }
}

// A non-string id, a missing id, a non-object message and missing data are all tried with a
// client, and each gives no acknowledgement and no error. A string id with an empty holder logs
// the acknowledgement attempt and then one " 回执失败" error. In every case the event still goes to
// "home".
TEST(WsAck, NoIdOrNoClientMeansNoAcknowledgementButTheEvent) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"type":"receiveMessage","data":{"message":{"id":123}}})", true},
      {R"({"type":"receiveMessage","data":{"message":{}}})", true},
      {R"({"type":"receiveMessage","data":{"message":"m"}})", true},
      {R"({"type":"receiveMessage"})", true},
      {R"({"type":"receiveMessage","data":{"message":{"id":"9"}}})", false},
  };
  for (const auto& [text, has_client] : cases) {
    SCOPED_TRACE(text);
    DrivenClient d;
    // Only the cases without a usable id get the client, so the one case with a string id reaches
    // the attempt and fails for lack of a client.
    if (has_client) *d.holder.lock().try_write().value() = d.client;
    LogCapture logs;
    d.run(handle_business_message(json::parse(text), *d.host, d.holder));
    ASSERT_EQ(d.host->events().size(), 1u);
    EXPECT_EQ(d.host->events()[0].name, "ws-receive-message");
    EXPECT_EQ(d.host->events()[0].target, "home");
    EXPECT_EQ(logs.contains("回执 ACK"), !has_client);
    EXPECT_EQ(logs.count(logging::Level::Error, " 回执失败"), has_client ? 0u : 1u);
  }
}

// While the client is Reconnecting, each of three attempts queues a copy and reports "connecting".
// The second attempt comes 200 ms after the first and the third 400 ms after that. The chat event
// waits until the last attempt fails.
TEST(WsAck, WhileReconnectingThreeCopiesWaitTwoAndFourHundredMilliseconds) {
  DrivenClient d;
  d.clock.set_millis(kNow);
  d.run(set_connection_state(d.client, ConnectionState::Reconnecting, true));
  *d.holder.lock().try_write().value() = d.client;
  d.host->clear();
  LogCapture logs;
  auto done = d.start_on_lane(handle_text_message(
      R"({"type":"receiveMessage","data":{"message":{"id":"7"}}})", d.client, 0));
  // At 199 ms only the first attempt has failed.
  d.advance(std::chrono::milliseconds(199));
  EXPECT_EQ(logs.count(logging::Level::Warn, "Failed to send ACK for message 7 (attempt 1)"), 1u);
  EXPECT_EQ(logs.count(logging::Level::Warn, "(attempt 2)"), 0u);
  // At 200 ms the second attempt fails and logs that it is retrying.
  d.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(logs.count(logging::Level::Warn, "(attempt 2), retrying...: WebSocket is connecting"),
            1u);
  // At 599 ms nothing has been emitted yet; one more millisecond brings the third failure and lets
  // the handling finish.
  d.advance(std::chrono::milliseconds(399));
  EXPECT_TRUE(d.host->events().empty());
  d.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(logs.count(logging::Level::Error,
                       " Failed to send ACK for message 7 after 3 attempts: WebSocket is "
                       "connecting, message queued"),
            1u);
  EXPECT_EQ(
      logs.count(logging::Level::Error,
                 " Failed to send ACK for message 7: WebSocket is connecting, message queued"),
      1u);
  auto queued = testing::pending_texts(d);
  ASSERT_EQ(queued.size(), 3u);
  for (const auto& q : queued) EXPECT_EQ(q, ack_text("7", kNow));
  ASSERT_EQ(d.host->events().size(), 2u);
  EXPECT_EQ(d.host->events()[0].name, "ws-receive-message");
}

}  // namespace
}  // namespace zephyn::websocket
