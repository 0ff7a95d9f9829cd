#include "message_store/message_rows.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace zephyn::message_store {

using repository::MessageRow;

namespace {

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// Compact JSON text, or nothing when the value cannot be written (text that is not UTF-8).
std::optional<std::string> compact(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Result<model::MessageMarks, std::string> parse_message_marks(std::string_view text) {
  return model::decode_message_marks(text);
}

std::optional<std::string> extract_thumbnail_path(const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  auto camel = body->find("thumbnailPath");
  if (camel != body->end()) {
    if (camel->is_string()) return camel->get<std::string>();
    return std::nullopt;
  }
  auto snake = body->find("thumbnail_path");
  if (snake != body->end() && snake->is_string()) return snake->get<std::string>();
  return std::nullopt;
}

model::MessageResp message_from_row(MessageRow row, std::optional<std::string> old_msg_id) {
  auto& m = row.model;

  std::optional<nlohmann::json> body;
  if (!blank(m.body)) {
    try {
      body = nlohmann::json::parse(*m.body);
    } catch (const nlohmann::json::exception& e) {
      logging::debug(kMessageLogTarget, "Failed to parse message body JSON for message {}: {}",
                     m.id, e.what());
      body = nlohmann::json{{"content", *m.body}};
    }
  }

  if (row.thumbnail_path && !row.thumbnail_path->empty() && body && body->is_object()) {
    auto it = body->find("thumbnailPath");
    const bool has_own =
        it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    if (!has_own) (*body)["thumbnailPath"] = *row.thumbnail_path;
  }

  std::optional<model::MessageMarks> marks;
  if (!blank(m.message_marks)) {
    auto parsed = parse_message_marks(*m.message_marks);
    if (!parsed) {
      logging::debug(kMessageLogTarget, "Failed to parse message marks JSON for message {}: {}",
                     m.id, parsed.error());
    } else if (!parsed->empty()) {
      marks = std::move(*parsed);
    }
  }

  model::MessageResp r;
  r.create_id = m.id;
  r.create_time = m.send_time;
  r.from_user.uid = std::move(m.uid);
  r.from_user.nickname = std::move(m.nickname);
  r.message.id = std::move(m.id);
  r.message.room_id = std::move(m.room_id);
  r.message.type = m.message_type;
  r.message.body = std::move(body);
  r.message.message_marks = std::move(marks);
  r.message.send_time = m.send_time;
  r.old_msg_id = std::move(old_msg_id);
  r.time_block = m.time_block;
  return r;
}

MessageRow message_resp_to_row(model::MessageResp record, const std::string& login_uid) {
  auto& msg = record.message;
  MessageRow row;
  row.thumbnail_path = extract_thumbnail_path(msg.body);
  auto& m = row.model;
  m.id = msg.id.value_or("");
  m.uid = std::move(record.from_user.uid);
  m.nickname = std::move(record.from_user.nickname);
  m.room_id = msg.room_id.value_or("");
  m.send_time = msg.send_time;
  m.message_type = msg.type;
  if (msg.body) m.body = compact(*msg.body);
  if (msg.message_marks) {
    try {
      m.message_marks = model::encode_message_marks(*msg.message_marks);
    } catch (const std::exception&) {
      m.message_marks.reset();
    }
  }
  m.create_time = record.create_time;
  m.update_time = record.update_time;
  m.login_uid = login_uid;
  m.send_status = "success";
  m.time_block = record.time_block;
  return row;
}

void sort_rows_by_send_time(std::vector<MessageRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const MessageRow& a, const MessageRow& b) {
    return a.model.send_time.value_or(0) < b.model.send_time.value_or(0);
  });
}

}  // namespace zephyn::message_store
