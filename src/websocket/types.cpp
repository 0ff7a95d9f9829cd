#include "websocket/types.h"

#include "base/json_write.h"

namespace zephyn::websocket {

std::string_view front_end_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Disconnected:
      return "DISCONNECTED";
    case ConnectionState::Connecting:
      return "CONNECTING";
    case ConnectionState::Connected:
      return "CONNECTED";
    case ConnectionState::Reconnecting:
      return "RECONNECTING";
    case ConnectionState::Error:
      return "ERROR";
  }
  return "DISCONNECTED";
}

std::string_view log_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Disconnected:
      return "Disconnected";
    case ConnectionState::Connecting:
      return "Connecting";
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Reconnecting:
      return "Reconnecting";
    case ConnectionState::Error:
      return "Error";
  }
  return "Disconnected";
}

const json::RecordInfo& describe(json::Tag<WsHealth>) {
  static const json::RecordInfo info =
      json::record("WsHealth", {json::field<&WsHealth::isHealthy>("isHealthy"),
                                json::field<&WsHealth::lastPongTime>("lastPongTime"),
                                json::field<&WsHealth::consecutiveFailures>("consecutiveFailures"),
                                json::field<&WsHealth::roundTripTime>("roundTripTime")});
  return info;
}

const json::RecordInfo& describe(json::Tag<ConnectionStateChanged>) {
  static const json::RecordInfo info =
      json::record("ConnectionStateChanged",
                   {json::field<&ConnectionStateChanged::type>("type"),
                    json::field<&ConnectionStateChanged::state>("state"),
                    json::field<&ConnectionStateChanged::is_reconnection>("is_reconnection")});
  return info;
}

const json::RecordInfo& describe(json::Tag<MessageReceived>) {
  static const json::RecordInfo info =
      json::record("MessageReceived", {json::field<&MessageReceived::type>("type"),
                                       json::field<&MessageReceived::message>("message")});
  return info;
}

const json::RecordInfo& describe(json::Tag<HeartbeatStatusChanged>) {
  static const json::RecordInfo info = json::record(
      "HeartbeatStatusChanged", {json::field<&HeartbeatStatusChanged::type>("type"),
                                 json::field<&HeartbeatStatusChanged::health>("health")});
  return info;
}

const json::RecordInfo& describe(json::Tag<ErrorEvent>) {
  static const json::RecordInfo info =
      json::record("ErrorEvent", {json::field<&ErrorEvent::type>("type"),
                                  json::field<&ErrorEvent::message>("message"),
                                  json::field<&ErrorEvent::details>("details")});
  return info;
}

std::string event_text(const WsClientEvent& event) {
  return std::visit([](const auto& e) { return json::encode(e); }, event);
}

std::string message_received_text(const nlohmann::json& frame, std::string_view data_text) {
  std::string out;
  out.reserve(data_text.size() + 96);
  out += R"({"type":"messageReceived","message":{)";
  bool first = true;
  for (auto it = frame.begin(); it != frame.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, it.key());
    out.push_back(':');
    if (it.key() == "data")
      out += data_text;
    else
      json::write_value(out, it.value());
  }
  out += "}}";
  return out;
}

}  // namespace zephyn::websocket
