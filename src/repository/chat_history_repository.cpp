/*
 * Builds the room-history select (login, room, type set, keyword, send-time window, order, page)
 * and runs it in one of two ways: whole MessageRow values through select_with_thumbnail_paths, or
 * row by row through each_chat_history_row, which reuses statement text cached per query shape.
 * view_chat_history_row checks a streamed row's column names, storage classes, UTF-8 and ranges,
 * and borrows its texts; on any mismatch it returns none, and chat_history_row can read the same
 * row fully and say why. message_stats runs one count for the total, one per counted type, and
 * then a sample query.
 */
#include "repository/chat_history_repository.h"

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/text.h"
#include "entity/src/row_reader.h"

namespace zephyn::repository {

namespace {

using configuration::sql_int;
using configuration::sql_text;
using configuration::SqlExecutor;

// Moves the condition's text and its bound values into the select as one filter.
void add(entity::Select<entity::im_message::Model>& select, SqlCondition c) {
  select.filter(std::move(c.sql), std::move(c.params));
}

// The page's select; each reader adds the thumbnail path.
entity::Select<entity::im_message::Model> chat_history_select(const ChatHistoryQuery& query) {
  auto select = entity::im_message_select();
  select.eq("login_uid", sql_text(query.login_uid)).eq("room_id", sql_text(query.room_id));
  // One type is a single equality and several are ORed through any_of. An empty list adds no
  // filter, so every type matches.
  if (query.types.size() == 1) {
    add(select, message_type_eq(query.types.front()));
  } else if (!query.types.empty()) {
    std::vector<SqlCondition> each;
    for (auto t : query.types) each.push_back(message_type_eq(t));
    add(select, any_of(each));
  }
  // The JSON members are matched with the keyword's own case, and the whole body is matched
  // lower-cased on both sides. For example, "Ab" gives "%Ab%" for the three members and "%ab%"
  // against LOWER(body).
  if (query.keyword) {
    const std::string pattern = fmt::format("%{}%", *query.keyword);
    const std::string lowered = fmt::format("%{}%", text::to_lower(*query.keyword));
    // JSON members are read only from JSON bodies: a recall may store any text, and
    // JSON_EXTRACT on one such body would fail the whole search.
    std::vector<SqlCondition> each;
    // Each member condition binds its own copy of the pattern, so the group binds four values in
    // all.
    for (const char* path : {"$.content", "$.fileName", "$.url"}) {
      each.push_back(
          {fmt::format("CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '{}') END LIKE ?", path),
           {sql_text(pattern)}});
    }
    each.push_back({"LOWER(body) LIKE ?", {sql_text(lowered)}});
    add(select, any_of(each));
  }
  // Both bounds are inclusive. A start later than the end leaves the page empty.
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
  return select;
}

// What decides the page select's text; the values bound to it do not.
struct HistoryShape {
  // Only the number of types counts here. Limit and offset are part of the shape, so every page
  // depth is a separate cache entry.
  std::size_t types;
  bool keyword, start_time, end_time, ascending;
  std::uint64_t limit, offset;
  // The defaulted equality compares every field; the cache lookup depends on it.
  bool operator==(const HistoryShape&) const = default;
};

HistoryShape shape_of(const ChatHistoryQuery& q) {
  return {q.types.size(),
          q.keyword.has_value(),
          q.start_time.has_value(),
          q.end_time.has_value(),
          q.ascending,
          q.limit,
          q.offset};
}

// The text of `select` (the page's select for `query`) with the thumbnail path, made once per
// shape: a page is asked for again and again with the same shape, and writing out the text is
// a fair part of a page's work. The values stay with `select`.
std::shared_ptr<const std::string> chat_history_sql(
    const ChatHistoryQuery& query, const entity::Select<entity::im_message::Model>& select) {
  // A handful of shapes in use at a time; the oldest go when more come (pages deep in a room
  // have an offset each).
  constexpr std::size_t kKept = 32;
  // These are function-local statics shared by every caller and thread. `mu` guards `kept`, which
  // is held in insertion order with the oldest entry at the front.
  static std::mutex mu;
  static std::vector<std::pair<HistoryShape, std::shared_ptr<const std::string>>> kept;
  const HistoryShape shape = shape_of(query);
  {
    // A hit returns the shared text without writing the select out.
    std::lock_guard lock(mu);
    for (const auto& [s, sql] : kept)
      if (s == shape) return sql;
  }
  // The text is built outside the lock so other lookups are not held up. Two threads missing the
  // same shape may both append it, and a lookup then returns the first match.
  auto with_path = select;
  // Working on a copy keeps the caller's select free of the extra column. Its parameters still
  // bind to this text because only a read column is added.
  with_path.also_read("thumbnail_path");
  auto sql = std::make_shared<const std::string>(with_path.sql());
  std::lock_guard lock(mu);
  // At 32 entries the front (oldest) is erased before appending, so the cache never holds more
  // than 32.
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.emplace_back(shape, sql);
  return sql;
}

}  // namespace

AppResult<std::vector<MessageRow>> query_chat_history(const SqlExecutor& db,
                                                      const ChatHistoryQuery& query) {
  // The thumbnail paths come with the rows, read by the same statement.
  auto rows = select_with_thumbnail_paths(db, chat_history_select(query));
  // A failed select is wrapped by chat_history_error, the same wrapping that streaming callers
  // use.
  if (!rows) return Err(chat_history_error(rows.error()));
  return std::move(*rows);
}

AppError chat_history_error(const DbError& e) {
  return AppError::wrapped_database(fmt::format("查询聊天历史记录失败: {}", e.text), e);
}

Result<void, DbError> each_chat_history_row(
    const SqlExecutor& db, const ChatHistoryQuery& query,
    const std::function<Result<bool, DbError>(const configuration::RowView&)>& on_row) {
  // The select is built only for its bound values. They fit the cached text because both come from
  // the same query.
  const auto select = chat_history_select(query);
  const auto sql = chat_history_sql(query, select);
  return db.query_each_view(*sql, select.params(), on_row);
}

namespace {

using configuration::RowView;
using Kind = configuration::RowView::Kind;

// A column the reader requires as UTF-8 text.
std::optional<std::string_view> utf8_text(const RowView& row, HistoryColumn c) {
  // A HistoryColumn's value is its column index.
  const auto i = std::size_t(c);
  // Only the Text storage class is accepted. An integer or blob yields none even if it could be
  // converted.
  if (row.kind(i) != Kind::Text) return std::nullopt;
  const std::string_view s = row.text(i);
  if (!entity::detail::valid_utf8(s)) return std::nullopt;
  return s;
}

// A nullable integer column: false when it holds something else.
bool optional_int(const RowView& row, HistoryColumn c, std::optional<std::int64_t>& out) {
  const auto i = std::size_t(c);
  const Kind kind = row.kind(i);
  // Null leaves `out` untouched, so callers pass an empty optional.
  if (kind == Kind::Null) return true;
  if (kind != Kind::Integer) return false;
  out = row.integer(i);
  return true;
}

// A nullable text column taken without a look inside.
bool optional_text(const RowView& row, HistoryColumn c, std::optional<std::string_view>& out) {
  const auto i = std::size_t(c);
  const Kind kind = row.kind(i);
  if (kind == Kind::Null) return true;
  if (kind != Kind::Text) return false;
  out = row.text(i);
  return true;
}

// The order must match HistoryColumn and the statement's columns. The static_assert checks only
// the count.
constexpr std::string_view kHistoryColumnNames[] = {
    "id",           "uid",         "nickname",      "room_id",       "send_time",
    "message_type", "body",        "message_marks", "create_time",   "update_time",
    "login_uid",    "send_status", "time_block",    "thumbnail_path"};
static_assert(std::size(kHistoryColumnNames) == std::size_t(HistoryColumn::Count));

}  // namespace

std::optional<HistoryRowView> view_chat_history_row(const RowView& row) {
  const auto& names = row.names();
  // Names are compared exactly and by position, so a missing, extra or reordered column rejects
  // the row.
  if (row.size() != std::size(kHistoryColumnNames) || names.size() != row.size())
    return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] != kHistoryColumnNames[i]) return std::nullopt;

  HistoryRowView view;
  std::optional<std::string_view> text;
  // id, uid and room_id must be non-null, valid UTF-8 text.
  if (!(text = utf8_text(row, HistoryColumn::Id))) return std::nullopt;
  view.id = *text;
  if (!(text = utf8_text(row, HistoryColumn::Uid))) return std::nullopt;
  view.uid = *text;
  if (!(text = utf8_text(row, HistoryColumn::RoomId))) return std::nullopt;
  view.room_id = *text;
  // login_uid and send_status are only checked; their values are not kept.
  if (!utf8_text(row, HistoryColumn::LoginUid) || !utf8_text(row, HistoryColumn::SendStatus))
    return std::nullopt;
  // The nickname may be NULL. When present it must be valid UTF-8 text.
  if (row.kind(std::size_t(HistoryColumn::Nickname)) != Kind::Null &&
      !(view.nickname = utf8_text(row, HistoryColumn::Nickname)))
    return std::nullopt;

  // Create and update times are read into `unused` only to check their storage class. `unused` is
  // reused because a NULL never writes to it.
  std::optional<std::int64_t> unused;
  if (!optional_int(row, HistoryColumn::SendTime, view.send_time) ||
      !optional_int(row, HistoryColumn::CreateTime, unused) ||
      !optional_int(row, HistoryColumn::UpdateTime, unused) ||
      !optional_int(row, HistoryColumn::TimeBlock, view.time_block))
    return std::nullopt;
  std::optional<std::int64_t> type;
  if (!optional_int(row, HistoryColumn::MessageType, type)) return std::nullopt;
  if (type) {
    // The type must fit in a byte, so a stored 300 rejects the row. A NULL leaves message_type
    // empty.
    if (*type < 0 || *type > 255) return std::nullopt;
    view.message_type = static_cast<std::uint8_t>(*type);
  }

  // These three are checked for storage class only. Their bytes stay unchecked.
  if (!optional_text(row, HistoryColumn::Body, view.body) ||
      !optional_text(row, HistoryColumn::MessageMarks, view.message_marks) ||
      !optional_text(row, HistoryColumn::ThumbnailPath, view.thumbnail_path))
    return std::nullopt;
  return view;
}

// Reads the message through the entity reader, then thumbnail_path by name, and returns the first
// failure of either.
Result<MessageRow, DbError> chat_history_row(const configuration::Row& row) {
  auto m = entity::im_message_from_query_result(row);
  if (!m) return Err(std::move(m).error());
  auto path = entity::read_column<std::optional<std::string>>(row, "thumbnail_path");
  if (!path) return Err(std::move(path).error());
  return MessageRow{std::move(*m), std::move(*path)};
}

// Runs thirteen statements: the total, one count per type 0 to 10, and the sample. Types above 10
// appear only in the total. The first failure returns at once, and its text names the failed step.
AppResult<MessageStats> message_stats(const SqlExecutor& db, const std::string& login_uid) {
  MessageStats stats;
  auto total = entity::im_message_select().eq("login_uid", sql_text(login_uid)).count(db);
  if (!total)
    return Err(AppError::wrapped_database(fmt::format("查询总消息数失败: {}", total.error().text),
                                          total.error()));
  stats.total = *total;

  // by_type is indexed by the type itself.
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

  // Takes the five newest messages of types 4 and 6.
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
