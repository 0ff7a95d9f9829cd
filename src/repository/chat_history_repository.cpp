#include "repository/chat_history_repository.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"

namespace zephyn::repository {

namespace {

using configuration::sql_int;
using configuration::sql_text;
using configuration::SqlExecutor;

void add(entity::Select<entity::im_message::Model>& select, SqlCondition c) {
  select.filter(std::move(c.sql), std::move(c.params));
}

}  // namespace

AppResult<std::vector<MessageRow>> query_chat_history(const SqlExecutor& db,
                                                      const ChatHistoryQuery& query) {
  auto select = entity::im_message_select();
  select.eq("login_uid", sql_text(query.login_uid)).eq("room_id", sql_text(query.room_id));
  if (query.types.size() == 1) {
    add(select, message_type_eq(query.types.front()));
  } else if (!query.types.empty()) {
    std::vector<SqlCondition> each;
    for (auto t : query.types) each.push_back(message_type_eq(t));
    add(select, any_of(each));
  }
  if (query.keyword) {
    const std::string pattern = fmt::format("%{}%", *query.keyword);
    const std::string lowered = fmt::format("%{}%", text::to_lower(*query.keyword));
    // JSON members are read only from JSON bodies: a recall may store any text, and
    // JSON_EXTRACT on one such body would fail the whole search.
    std::vector<SqlCondition> each;
    for (const char* path : {"$.content", "$.fileName", "$.url"}) {
      each.push_back(
          {fmt::format("CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '{}') END LIKE ?", path),
           {sql_text(pattern)}});
    }
    each.push_back({"LOWER(body) LIKE ?", {sql_text(lowered)}});
    add(select, any_of(each));
  }
  if (query.start_time) {
    select.filter(select.qualified("send_time") + " >= ?", {sql_int(*query.start_time)});
  }
  if (query.end_time) {
    select.filter(select.qualified("send_time") + " <= ?", {sql_int(*query.end_time)});
  }
  if (query.ascending) {
    select.order_by_asc("send_time");
  } else {
    select.order_by_desc("send_time");
  }
  select.limit(query.limit).offset(query.offset);

  // The thumbnail paths come with the rows, read by the same statement.
  auto rows = select_with_thumbnail_paths(db, std::move(select));
  if (!rows) {
    return Err(AppError::wrapped_database(
        fmt::format("查询聊天历史记录失败: {}", rows.error().text), rows.error()));
  }
  return std::move(*rows);
}

AppResult<MessageStats> message_stats(const SqlExecutor& db, const std::string& login_uid) {
  MessageStats stats;
  auto total = entity::im_message_select().eq("login_uid", sql_text(login_uid)).count(db);
  if (!total)
    return Err(AppError::wrapped_database(fmt::format("查询总消息数失败: {}", total.error().text),
                                          total.error()));
  stats.total = *total;

  for (std::uint8_t t = 0; t < kCountedTypes; ++t) {
    auto select = entity::im_message_select();
    select.eq("login_uid", sql_text(login_uid));
    add(select, message_type_eq(t));
    auto n = select.count(db);
    if (!n) {
      return Err(AppError::wrapped_database(
          fmt::format("查询类型 {} 消息数失败: {}", t, n.error().text), n.error()));
    }
    stats.by_type[t] = *n;
  }

  auto sample = entity::im_message_select();
  sample.eq("login_uid", sql_text(login_uid))
      .filter(sample.qualified("message_type") + " IN (?, ?)", {sql_int(4), sql_int(6)})
      .order_by_desc("send_time")
      .limit(5);
  auto rows = sample.all(db);
  if (!rows)
    return Err(AppError::wrapped_database(fmt::format("查询样例消息失败: {}", rows.error().text),
                                          rows.error()));
  stats.samples = std::move(*rows);
  return stats;
}

}  // namespace zephyn::repository
