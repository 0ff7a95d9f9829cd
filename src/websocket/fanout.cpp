#include "websocket/fanout.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_kind.h"
#include "base/json_write.h"
#include "shell/ipc.h"
#include "websocket/outgoing.h"

namespace zephyn::websocket {
namespace {

using logging::Level;
constexpr auto kInfo = std::optional<Level>(Level::Info);
constexpr auto kWarn = std::optional<Level>(Level::Warn);

constexpr std::array<FanOutRow, 34> kRows{{
    {"loginQrCode", "ws-login-qr-code", false, kInfo, "Getting login QR code"},
    {"waitingAuthorize", "ws-waiting-authorize", false, kInfo, "Waiting for authorization"},
    {"loginSuccess", "ws-login-success", true, kInfo, "Login successful"},
    {"receiveMessage", "ws-receive-message", true, kInfo, "Received message"},
    {"msgRecall", "ws-msg-recall", true, kInfo, "Message recalled"},
    {"msgMarkItem", "ws-msg-mark-item", true, kInfo, "Message liked/disliked"},
    {"online", "ws-online", true, kInfo, "User online"},
    {"offline", "ws-offline", true, kInfo, "User offline"},
    {"userStateChange", "ws-user-state-change", true, kInfo, "User state changed"},
    {"notifyEvent", "ws-request-notify-event", true, kInfo, "新的notifyEvent"},
    {"newApply", "ws-request-new-apply", true, kInfo, "New apply request"},
    {"requestApprovalFriend", "ws-request-approval-friend", true, kInfo, "Friend request approved"},
    {"deleteFriend", "ws-delete-friend", false, kWarn, "Delete Friend"},
    {"groupSetAdmin", "ws-group-set-admin-success", true, std::nullopt, ""},
    {"memberChange", "ws-member-change", true, kInfo, "Member change"},
    {"roomInfoChange", "ws-room-info-change", true, kInfo, "Room info changed"},
    {"myRoomInfoChange", "ws-my-room-info-change", true, kInfo, "My room info changed"},
    {"roomGroupNoticeMsg", "ws-room-group-notice-msg", true, kInfo, "Group notice published"},
    {"roomEditGroupNoticeMsg", "ws-room-edit-group-notice-msg", true, kInfo,
     "✏️ Group notice edited"},
    {"roomDissolution", "ws-room-dissolution", true, kInfo, "Room dissolved"},
    {"VideoCallRequest", "ws-video-call-request", false, kInfo, "Received call request"},
    {"CallAccepted", "ws-call-accepted", false, kInfo, "Call accepted"},
    {"CallRejected", "ws-call-rejected", false, kInfo, " Call rejected"},
    {"CANCEL", "ws-cancel", false, kInfo, "Call cancelled"},
    {"TIMEOUT", "ws-timeout", false, kInfo, "Call timeout"},
    {"DROPPED", "ws-dropped", false, kInfo, "Call dropped"},
    {"RoomClosed", "ws-room-closed", false, kInfo, "Room closed"},
    {"JoinVideo", "ws-join-video", false, kInfo, "User joined video"},
    {"LeaveVideo", "ws-leave-video", false, kInfo, "User left video"},
    {"WEBRTC_SIGNAL", "ws-webrtc-signal", false, kInfo, "Signaling message"},
    {"tokenExpired", "ws-token-expired", false, kWarn, "Token expired"},
    {"invalidUser", "ws-invalid-user", false, kWarn, "Invalid user"},
    {"feedSendMsg", "ws-feed-send-msg", true, kInfo, "Feed message received"},
    {"feedNotify", "ws-feed-notify", true, kInfo, "Feed notification received (like/comment)"},
}};

const FanOutRow* find_row(std::string_view type) {
  for (const auto& row : kRows)
    if (row.type == type) return &row;
  return nullptr;
}

// data -> "message" -> "id", when it is a string.
std::optional<std::string> message_id(const nlohmann::json* data) {
  if (!data || !data->is_object()) return std::nullopt;
  auto m = data->find("message");
  if (m == data->end() || !m->is_object()) return std::nullopt;
  auto id = m->find("id");
  if (id == m->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

nlohmann::json ack_value(const std::string& message_id, std::int64_t now) {
  return nlohmann::json{{"type", "15"}, {"data", {{"msgId", message_id}, {"timestamp", now}}}};
}

// The text json::dump gives ack_value(): written straight, as it is made for every chat
// message a connection receives.
std::string ack_text(std::string_view message_id, std::int64_t now) {
  std::string text;
  text.reserve(64 + message_id.size());
  text += R"({"data":{"msgId":)";
  json::write_string(text, message_id);
  text += R"(,"timestamp":)";
  json::write_int(text, now);
  text += R"(},"type":"15"})";
  return text;
}

// The records acknowledge() makes when the first attempt is taken.
void log_acknowledged(const AckWritten& ack) {
  logging::info(kLogTarget, "回执 ACK: {}", ack.id);
  log_sending(ack.text);
  log_sent(ack.summary);
  logging::info(kLogTarget, "Sent ACK for message {} (attempt: {})", ack.id, 1);
  logging::info(kLogTarget, "ACK sent successfully for message {}", ack.id);
}

Awaitable<void> acknowledge(const nlohmann::json* data, const std::optional<WsClient>& held) {
  auto id = message_id(data);
  if (!id) co_return;
  logging::info(kLogTarget, "回执 ACK: {}", *id);
  if (!held) {
    logging::error(kLogTarget, " 回执失败");
    co_return;
  }
  WsClient client = *held;
  auto sent = co_await send_message_ack(client, *id);
  if (sent)
    logging::info(kLogTarget, "ACK sent successfully for message {}", *id);
  else
    logging::error(kLogTarget, " Failed to send ACK for message {}: {}", *id, sent.error().text());
}

struct FrameParts {
  std::string_view type;
  const nlohmann::json* data = nullptr;
};

FrameParts frame_parts(const nlohmann::json& frame) {
  FrameParts parts;
  if (!frame.is_object()) return parts;
  auto t = frame.find("type");
  if (t != frame.end() && t->is_string()) parts.type = t->get_ref<const std::string&>();
  auto d = frame.find("data");
  if (d != frame.end()) parts.data = &*d;
  return parts;
}

const nlohmann::json kNoData;

bool holds_float(const nlohmann::json& root) {
  std::vector<const nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_number_float()) return true;
    if (v->is_structured())
      for (const auto& item : *v) todo.push_back(&item);
  }
  return false;
}

// Whether the event writer and the record writer give `data` the same text and the event takes
// it as it is: they differ only on floating-point numbers (and on strings that are not UTF-8,
// which no parsed text holds), and an event nested deeper than the limit is refused.
bool written_alike(const nlohmann::json& data) {
  return !json::deeper_than(data, json::kMaxDepth) && !holds_float(data);
}

void emit_row(ClientHost& host, const FanOutRow& row, const nlohmann::json& payload) {
  if (row.home_only)
    (void)emit_to_home(host, row.event, payload);
  else
    (void)host.emit(row.event, payload);
}

}  // namespace

std::span<const FanOutRow> fan_out_table() { return kRows; }

AppResult<> emit_to_home(ClientHost& host, std::string_view event, const nlohmann::json& payload) {
  return host.emit_to("home", event, payload);
}

Awaitable<AppResult<>> send_message_ack(WsClient client, std::string message_id) {
  nlohmann::json frame = ack_value(message_id, client->clock->now_millis());
  const std::uint32_t attempts = client->timing.ack_attempts;
  for (std::uint32_t n = 1;; ++n) {
    auto sent = co_await send_ws_message(client, frame);
    if (sent) {
      logging::info(kLogTarget, "Sent ACK for message {} (attempt: {})", message_id, n);
      co_return sent;
    }
    if (n >= attempts) {
      logging::error(kLogTarget, " Failed to send ACK for message {} after {} attempts: {}",
                     message_id, attempts, sent.error().text());
      co_return sent;
    }
    logging::warn(kLogTarget, "Failed to send ACK for message {} (attempt {}), retrying...: {}",
                  message_id, n, sent.error().text());
    co_await sleep_for(*client->clock, client->timing.ack_retry_base * (1u << n));
  }
}

std::optional<AckWritten> write_ack_first(const nlohmann::json& frame, WsClientHolder& holder) {
  if (!frame.is_object()) return std::nullopt;
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "receiveMessage")
    return std::nullopt;
  auto data = frame.find("data");
  auto id = message_id(data == frame.end() ? nullptr : &*data);
  if (!id) return std::nullopt;
  // Only what send_ws_message would find without waiting: a holder someone waits on or holds
  // for writing leaves the acknowledgement to the usual path.
  auto held = holder.lock().try_read();
  if (!held || !**held) return std::nullopt;
  const WsClient& client = ***held;
  // Another client's frame (one taken out of the holder) leaves the acknowledgement to the
  // usual path, on the held client's own lane.
  if (!client->on_lane()) return std::nullopt;
  const ConnectionCore& core = client->core();
  if (core.state != ConnectionState::Connected || !core.sender) return std::nullopt;
  const FrameSender& sender = *core.sender;
  std::string text = ack_text(*id, client->clock->now_millis());
  std::string summary = fmt::format("Text(type \"15\", {} bytes)", text.size());
  // The text is kept only for the frame record, when that is written at all.
  std::string kept;
  if (logging::enabled(kFramesTarget, Level::Debug)) kept = text;
  if (!sender.write_now(text)) return std::nullopt;
  return AckWritten{std::move(*held), std::move(*id), std::move(kept), std::move(summary)};
}

std::optional<FannedOut> fan_out_now(const nlohmann::json& frame, ClientHost& host,
                                     std::optional<AckWritten>& written, bool from_text) {
  const FrameParts parts = frame_parts(frame);
  const FanOutRow* row = find_row(parts.type);
  const bool chat = row && row->type == "receiveMessage";
  if (chat && !written) return std::nullopt;
  // The records up to the event leave together when nothing on the way waits (the
  // acknowledgement is written already), and always before the event.
  std::optional<logging::HeldRecords> records;
  if (written) records.emplace();
  logging::debug(kLogTarget, "Processing business message type: {}", parts.type);
  FannedOut out;
  if (!row) {
    logging::warn(kLogTarget, "Received unhandled message type: {}", parts.type);
    records.reset();
    (void)host.emit("ws-unknown-message", frame);
    written.reset();
    return out;
  }
  if (row->level) logging::log(kLogTarget, *row->level, row->text);
  // The holder stays read-locked through the acknowledgement and the event, so the client
  // cannot be replaced in between.
  std::optional<ReadGuard<std::optional<WsClient>>> held;
  if (chat) {
    held.emplace(std::move(written->held));
    log_acknowledged(*written);
  }
  records.reset();
  if (from_text && parts.data && written_alike(*parts.data)) {
    std::string text;
    text.reserve(1024);  // a chat message's data is seldom longer: no regrowth on the way
    json::write_value(text, *parts.data);
    emit_row(host, *row, shell::raw_json(std::vector<std::uint8_t>(text.begin(), text.end())));
    out.data_text = std::move(text);
  } else {
    emit_row(host, *row, parts.data ? *parts.data : kNoData);
  }
  written.reset();
  return out;
}

Awaitable<void> handle_business_message(const nlohmann::json& frame, ClientHost& host,
                                        WsClientHolder& holder, std::optional<AckWritten> written) {
  if (fan_out_now(frame, host, written, false)) co_return;
  // A chat message whose acknowledgement goes the usual way, through the connection's queue.
  const FrameParts parts = frame_parts(frame);
  const FanOutRow* row = find_row(parts.type);
  logging::debug(kLogTarget, "Processing business message type: {}", parts.type);
  if (row->level) logging::log(kLogTarget, *row->level, row->text);
  auto held = co_await holder.lock().read();
  co_await acknowledge(parts.data, *held);
  // The connection's writer shares this strand: letting it run now puts the acknowledgement
  // on the wire before this frame's events are written, not after them.
  auto strand = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(strand, boost::asio::use_awaitable);
  emit_row(host, *row, parts.data ? *parts.data : kNoData);
}

}  // namespace zephyn::websocket
