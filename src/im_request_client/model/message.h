// Message records: one chat message as it travels between backend, front end and the
// local store (`MessageResp`), with its sender, body and per-message mark counters.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"

namespace zephyn::model {

struct FromUser {
  std::string uid;
  std::optional<std::string> nickname;
};

struct MessageMark {
  std::uint32_t count = 0;
  bool user_marked = false;
};

// Mark type (decimal text of the signed type) -> counters. Written in no defined order.
using MessageMarks = std::unordered_map<std::string, MessageMark>;

struct Message {
  std::optional<std::string> id;
  std::optional<std::string> room_id;
  std::optional<std::uint8_t> type;
  std::optional<nlohmann::json> body;  // any JSON value, kept as a value (never as text)
  std::optional<MessageMarks> message_marks;
  std::optional<std::int64_t> send_time;  // Unix milliseconds
};

struct MessageResp {
  std::optional<std::string> create_id;
  std::optional<std::int64_t> create_time;
  std::optional<std::string> update_id;
  std::optional<std::int64_t> update_time;
  FromUser from_user;
  Message message;
  std::optional<std::string> old_msg_id;
  std::optional<std::int64_t> time_block;
};

// A chat message the front end sends: stored locally as pending, then posted to the backend
// as it stands (every key written, absent ones as null, in this order).
struct ChatMessageReq {
  std::string id;
  std::optional<std::string> room_id;
  std::optional<std::uint8_t> msg_type;
  std::optional<nlohmann::json> body;  // any JSON value; null reads as absent
  std::optional<bool> skip;
  std::optional<bool> is_temp;
  std::optional<bool> is_push_message;
};

// A user item of the file manager's reply; only ever written.
struct FileUser {
  std::string id;
  std::string name;
  std::string avatar;
  std::optional<bool> is_online;
};

const json::RecordInfo& describe(json::Tag<FromUser>);
const json::RecordInfo& describe(json::Tag<MessageMark>);
const json::RecordInfo& describe(json::Tag<Message>);
const json::RecordInfo& describe(json::Tag<MessageResp>);
const json::RecordInfo& describe(json::Tag<ChatMessageReq>);
const json::RecordInfo& describe(json::Tag<FileUser>);

// The stored `message_marks` column: an object is required; null or anything else fails.
std::string encode_message_marks(const MessageMarks& marks);
Result<MessageMarks, std::string> decode_message_marks(std::string_view text);

// The stored `body` column and the body sent to the backend: the value, or null when absent.
std::string encode_body(const std::optional<nlohmann::json>& body);

}  // namespace zephyn::model
