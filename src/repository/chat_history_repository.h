// Reading a room's stored history for the front end: the chat-history search (kind, keyword,
// time window, one page in send-time order) and the counts and samples of the debugging
// statistics.
//
// Everything here blocks: callers on the runtime use blocking().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "configuration/database.h"
#include "entity/src/im_message.h"
#include "repository/im_message_repository.h"

namespace zephyn::repository {

inline constexpr std::size_t kMaxKeywordCodePoints = 200;

struct ChatHistoryQuery {
  std::string login_uid;
  std::string room_id;
  std::vector<std::uint8_t> types;  // empty: every type
  // Already trimmed and not empty. Matched as a LIKE pattern ('%' and '_' stay wildcards)
  // against the body's content, fileName and url, and lower-cased against the whole body.
  std::optional<std::string> keyword;
  bool ascending = false;
  std::optional<std::int64_t> start_time;  // inclusive
  std::optional<std::int64_t> end_time;    // inclusive
  std::uint64_t offset = 0;                // at most INT64_MAX
  std::uint32_t limit = 0;
};

// One page of the room in send-time order, each row with its stored thumbnail path. Fails
// with "查询聊天历史记录失败: {}" for the select, a database error for the paths.
AppResult<std::vector<MessageRow>> query_chat_history(const configuration::SqlExecutor& db,
                                                      const ChatHistoryQuery& query);

// A failed select as query_chat_history reports it.
AppError chat_history_error(const DbError& e);

// The same select, each result row seen in place as SQLite gives it (until `on_row` returns
// false or fails): the message's columns in the entity's order, then the thumbnail path (see
// HistoryColumn). Failures are the statement's own, for chat_history_error.
Result<void, DbError> each_chat_history_row(
    const configuration::SqlExecutor& db, const ChatHistoryQuery& query,
    const std::function<Result<bool, DbError>(const configuration::RowView&)>& on_row);

// The positions of each_chat_history_row's columns.
enum class HistoryColumn : std::size_t {
  Id,
  Uid,
  Nickname,
  RoomId,
  SendTime,
  MessageType,
  Body,
  MessageMarks,
  CreateTime,
  UpdateTime,
  LoginUid,
  SendStatus,
  TimeBlock,
  ThumbnailPath,
  Count
};

// A row of each_chat_history_row seen in place, the texts borrowed from the row (valid until
// the next one).
struct HistoryRowView {
  std::string_view id;
  std::string_view uid;
  std::optional<std::string_view> nickname;
  std::string_view room_id;
  std::optional<std::int64_t> send_time;
  std::optional<std::uint8_t> message_type;
  // Not yet checked as UTF-8: only a body read back as it is stored may be written as it is.
  std::optional<std::string_view> body;
  std::optional<std::string_view> message_marks;  // not checked as UTF-8
  std::optional<std::int64_t> time_block;
  std::optional<std::string_view> thumbnail_path;  // not checked as UTF-8
};

// The view of a row whose columns the entity's reader would read without complaint (storage
// classes, ranges, UTF-8 but for the three texts above); none for any other row, which only
// chat_history_row can tell about.
std::optional<HistoryRowView> view_chat_history_row(const configuration::RowView& row);

// A row of each_chat_history_row read as query_chat_history reads it, with its failures.
Result<MessageRow, DbError> chat_history_row(const configuration::Row& row);

inline constexpr std::uint8_t kCountedTypes = 11;  // types 0 to 10 are counted one by one

struct MessageStats {
  std::uint64_t total = 0;
  std::array<std::uint64_t, kCountedTypes> by_type{};
  std::vector<entity::im_message::Model> samples;  // newest messages of types 4 and 6
};

// The user's message counts and up to five sampled file messages. Fails with
// "查询总消息数失败: {}", "查询类型 {} 消息数失败: {}" or "查询样例消息失败: {}".
AppResult<MessageStats> message_stats(const configuration::SqlExecutor& db,
                                      const std::string& login_uid);

}  // namespace zephyn::repository
