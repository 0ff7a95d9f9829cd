#include "websocket/frames.h"

#include "base/json.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "shell/ipc.h"
#include "websocket/fanout.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

struct HeartbeatResponseRecord {
  std::string type;
  std::uint64_t timestamp = 0;
};

const json::RecordInfo& describe(json::Tag<HeartbeatResponseRecord>) {
  static const json::RecordInfo info =
      json::record("HeartbeatResponse",
                   {json::field<&HeartbeatResponseRecord::type>("type"),
                    json::field<&HeartbeatResponseRecord::timestamp>("timestamp")},
                   json::RecordOptions{.array_form = false});
  return info;
}

// A heartbeat response, from the text and its parsed value: only a "3" is read again by the
// strict reader, which catches what a parsed object hides (a repeated key, a sign or a
// fraction on the time stamp).
std::optional<HeartbeatResponse> read_heartbeat_response(std::string_view text,
                                                         const nlohmann::json& parsed) {
  if (!parsed.is_object()) return std::nullopt;
  auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string() || type->get_ref<const std::string&>() != "3")
    return std::nullopt;
  auto strict = json::decode<HeartbeatResponseRecord>(text);
  if (!strict) return std::nullopt;
  return HeartbeatResponse{strict->timestamp};
}

void emit_written(const WsClient& client, std::string text) {
  // A failed emission is dropped without a line: the receive task goes on regardless.
  (void)client->app_handle->emit("websocket-event", shell::raw_json(std::move(text)));
}

void emit_plain(const WsClient& client, const WsClientEvent& event) {
  emit_written(client, event_text(event));
}

}  // namespace

std::optional<WsMessage> read_ws_message(std::string_view text) {
  auto value = json::parse_or_discarded(text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  const auto& tag = type->get_ref<const std::string&>();
  if (tag == "2") return WsMessage(Heartbeat{});
  if (tag == "3") {
    auto response = read_heartbeat_response(text, value);
    if (!response) return std::nullopt;
    return WsMessage(*response);
  }
  if (tag == "Message") {
    value.erase("type");
    return WsMessage(MessageFrame{std::move(value)});
  }
  return std::nullopt;
}

AppResult<nlohmann::json> ws_message_to_value(const WsMessage& message) {
  if (std::holds_alternative<Heartbeat>(message)) return nlohmann::json{{"type", "2"}};
  if (const auto* r = std::get_if<HeartbeatResponse>(&message))
    return nlohmann::json{{"type", "3"}, {"timestamp", r->timestamp}};
  const auto& body = std::get<MessageFrame>(message).body;
  nlohmann::json out{{"type", "Message"}};
  if (body.is_null()) return out;
  if (!body.is_object()) {
    return fail(AppError::Kind::InvalidArgument, "a Message frame holds an object or nothing");
  }
  for (auto it = body.begin(); it != body.end(); ++it) out[it.key()] = it.value();
  return out;
}

std::string heartbeat_text() { return json::dump(*ws_message_to_value(WsMessage(Heartbeat{}))); }

Awaitable<void> handle_text_message(std::string text, WsClient client, std::uint64_t generation) {
  // Parsed once: the log line, the heartbeat check and the fan-out all read this value.
  auto value = json::parse_or_discarded(text);
  // The frame's records leave together, ahead of its events; handed over before anything
  // here may wait (the acknowledgement through the queue waits for locks).
  std::optional<logging::HeldRecords> records(std::in_place);
  // A chat message's acknowledgement leaves first when it can, ahead of the records.
  auto ack = write_ack_first(value, *client->holder);
  if (logging::enabled(kLogTarget, logging::Level::Info))
    logging::info(kLogTarget, "Received message: {}", frame_summary(value, text.size()));
  if (logging::enabled(kFramesTarget, logging::Level::Debug))
    logging::debug(kFramesTarget, "Received message: {}", text);
  if (!ack) records.reset();
  if (read_heartbeat_response(text, value)) {
    records.reset();
    ConnectionCore& core = client->core();
    if (core.generation != generation) co_return;  // an old connection's reply
    const std::int64_t now = client->clock->now_millis();
    core.last_pong_time = now;
    core.heartbeat_failures = 0;
    core.background_heartbeat_failures = 0;
    logging::info(kLogTarget, "Received heartbeat response");
    HeartbeatStatusChanged event;
    event.health.isHealthy = true;
    event.health.lastPongTime = static_cast<std::uint64_t>(now);
    emit_plain(client, WsClientEvent(std::move(event)));
    co_return;
  }
  MessageReceived event;
  if (!value.is_discarded()) {
    // With the acknowledgement written, nothing there waits before its event, which hands
    // the held records over first.
    auto done = fan_out_now(value, *client->app_handle, ack, true);
    if (!done) {
      co_await handle_business_message(value, *client->app_handle, *client->holder, std::move(ack));
    } else if (done->data_text) {
      // The frame's "data" as its event wrote it: not written a second time.
      records.reset();
      emit_written(client, message_received_text(value, *done->data_text));
      co_return;
    }
    event.message = std::move(value);
  } else {
    event.message = std::move(text);
  }
  records.reset();
  emit_plain(client, WsClientEvent(std::move(event)));
}

}  // namespace zephyn::websocket
