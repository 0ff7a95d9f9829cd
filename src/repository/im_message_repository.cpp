#include "repository/im_message_repository.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "entity/src/row_reader.h"
#include "repository/hidden_messages.h"
#include "repository/message_chunks.h"

namespace zephyn::repository {

namespace {

constexpr std::string_view kTarget = "zephyn_app_lib::repository::im_message_repository";

using configuration::DatabaseConnection;
using configuration::sql_int;
using configuration::sql_null;
using configuration::sql_text;
using configuration::SqlParams;
using configuration::Transaction;
using entity::im_message::Model;

std::string key_of(const std::string& id, const std::string& login_uid) {
  std::string k;
  k.reserve(id.size() + login_uid.size() + 1);
  k += id;
  k += '\0';  // neither part can be confused with the other
  k += login_uid;
  return k;
}

// "(p AND q) OR (p AND q) ..." over `count` keys, the column names written by `column`.
template <class Column>
std::string key_chain(std::size_t count, Column&& column) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += " OR ";
    out += "(" + column("id") + " = ? AND " + column("login_uid") + " = ?)";
  }
  return out;
}

using PathMap = std::unordered_map<std::string, std::string>;

// Stored non-NULL thumbnail paths of the given keys, read in chunks of kKeyLookupChunk pairs.
Result<PathMap, DbError> lookup_thumbnail_paths(
    const SqlExecutor& db, const std::vector<std::pair<std::string, std::string>>& keys) {
  PathMap paths;
  for (std::size_t start = 0; start < keys.size(); start += kKeyLookupChunk) {
    const std::size_t n = std::min(kKeyLookupChunk, keys.size() - start);
    std::string sql = "SELECT id, login_uid, thumbnail_path FROM im_message WHERE " +
                      key_chain(n, [](std::string_view c) { return std::string(c); });
    SqlParams params;
    params.reserve(2 * n);
    for (std::size_t i = start; i < start + n; ++i) {
      params.push_back(sql_text(keys[i].first));
      params.push_back(sql_text(keys[i].second));
    }
    auto r =
        db.query_each(sql, params, [&](const configuration::Row& row) -> Result<bool, DbError> {
          auto id = entity::read_column<std::string>(row, "id");
          if (!id) return Err(std::move(id).error());
          auto uid = entity::read_column<std::string>(row, "login_uid");
          if (!uid) return Err(std::move(uid).error());
          auto path = entity::read_column<std::optional<std::string>>(row, "thumbnail_path");
          if (!path) return Err(std::move(path).error());
          if (*path) paths.insert_or_assign(key_of(*id, *uid), std::move(**path));
          return true;
        });
    if (!r) return Err(std::move(r).error());
  }
  return paths;
}

// "column IN (?, ?, ...)" with n placeholders.
std::string in_list(std::string_view column, std::size_t n) {
  std::string out(column);
  out += " IN (";
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  out += ")";
  return out;
}

// Runs `sql_head` + "login_uid = ? AND <column> IN (...)" for every user of `values` (values
// grouped by user, in chunks), handing each result row to `on_row`.
Result<void, DbError> query_by_user(
    const SqlExecutor& db, std::string_view sql_head, std::string_view column,
    const std::unordered_map<std::string, std::vector<std::string>>& values,
    const std::function<Result<bool, DbError>(const configuration::Row&)>& on_row) {
  for (const auto& [uid, list] : values) {
    for (std::size_t start = 0; start < list.size(); start += kKeyLookupChunk) {
      const std::size_t n = std::min(kKeyLookupChunk, list.size() - start);
      SqlParams params{sql_text(uid)};
      for (std::size_t i = start; i < start + n; ++i) params.push_back(sql_text(list[i]));
      auto r = db.query_each(std::string(sql_head) + "login_uid = ? AND " + in_list(column, n),
                             params, on_row);
      if (!r) return r;
    }
  }
  return {};
}

// The hidden rule for a whole batch with a few statements instead of one or two per row: the
// deletion rows of the batch's ids and the clear records of its rooms, per user, then the same
// test as is_message_hidden row by row.
Result<std::vector<bool>, DbError> hidden_flags(const SqlExecutor& db,
                                                const std::vector<MessageRow>& rows) {
  std::vector<bool> hidden(rows.size(), false);
  if (auto r = ensure_deleted_message_table(db); !r) return Err(std::move(r).error());
  std::unordered_map<std::string, std::vector<std::string>> ids_by_user;
  for (const auto& r : rows) ids_by_user[r.model.login_uid].push_back(r.model.id);
  std::unordered_map<std::string, bool> deleted;
  auto found =
      query_by_user(db, "SELECT id, login_uid FROM im_deleted_message WHERE ", "id", ids_by_user,
                    [&](const configuration::Row& row) -> Result<bool, DbError> {
                      auto id = entity::read_column<std::string>(row, "id");
                      if (!id) return Err(std::move(id).error());
                      auto uid = entity::read_column<std::string>(row, "login_uid");
                      if (!uid) return Err(std::move(uid).error());
                      deleted[key_of(*id, *uid)] = true;
                      return true;
                    });
  if (!found) return Err(std::move(found).error());

  std::unordered_map<std::string, std::vector<std::string>> rooms_by_user;
  {
    std::unordered_map<std::string, bool> seen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& m = rows[i].model;
      if (deleted.count(key_of(m.id, m.login_uid))) {
        hidden[i] = true;
      } else if (!seen[key_of(m.room_id, m.login_uid)]) {
        seen[key_of(m.room_id, m.login_uid)] = true;
        rooms_by_user[m.login_uid].push_back(m.room_id);
      }
    }
  }
  if (rooms_by_user.empty()) return hidden;
  if (auto r = ensure_room_clear_record_table(db); !r) return Err(std::move(r).error());
  struct Clear {
    std::int64_t cleared_at;
    std::optional<std::string> last_id;
  };
  std::unordered_map<std::string, Clear> clears;
  auto cleared = query_by_user(
      db,
      "SELECT room_id, login_uid, cleared_at, last_cleared_msg_id FROM im_room_clear_record WHERE ",
      "room_id", rooms_by_user, [&](const configuration::Row& row) -> Result<bool, DbError> {
        auto room = entity::read_column<std::string>(row, "room_id");
        if (!room) return Err(std::move(room).error());
        auto uid = entity::read_column<std::string>(row, "login_uid");
        if (!uid) return Err(std::move(uid).error());
        auto at = entity::read_column<std::int64_t>(row, "cleared_at");
        if (!at) return Err(std::move(at).error());
        auto last = entity::read_column<std::optional<std::string>>(row, "last_cleared_msg_id");
        if (!last) return Err(std::move(last).error());
        clears[key_of(*room, *uid)] = Clear{*at, std::move(*last)};
        return true;
      });
  if (!cleared) return Err(std::move(cleared).error());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (hidden[i]) continue;
    const auto& m = rows[i].model;
    auto it = clears.find(key_of(m.room_id, m.login_uid));
    if (it == clears.end()) continue;
    if (m.send_time && *m.send_time <= it->second.cleared_at) {
      hidden[i] = true;
    } else if (it->second.last_id) {
      const auto id = parse_message_id(m.id);
      const auto bound = parse_message_id(*it->second.last_id);
      hidden[i] = id && bound && *id <= *bound;
    }
  }
  return hidden;
}

// Every column of the entity; the thumbnail path is written afterwards.
constexpr std::string_view kInsertRowSql =
    "INSERT INTO \"im_message\" (\"id\", \"uid\", \"nickname\", \"room_id\", \"send_time\", "
    "\"message_type\", \"body\", \"message_marks\", \"create_time\", \"update_time\", "
    "\"login_uid\", \"send_status\", \"time_block\") "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

Result<std::uint64_t, DbError> insert_row(const SqlExecutor& db, const MessageRow& row,
                                          SqlParams& params) {
  const auto& m = row.model;
  params.clear();
  params.push_back(sql_text(m.id));
  params.push_back(sql_text(m.uid));
  params.push_back(sql_text(m.nickname));
  params.push_back(sql_text(m.room_id));
  params.push_back(sql_int(m.send_time));
  params.push_back(sql_int(m.message_type));
  params.push_back(sql_text(m.body));
  params.push_back(sql_text(m.message_marks));
  params.push_back(sql_int(m.create_time));
  params.push_back(sql_int(m.update_time));
  params.push_back(sql_text(m.login_uid));
  params.push_back(sql_text(m.send_status));
  params.push_back(sql_int(m.time_block));
  return db.execute(kInsertRowSql, params);
}

bool is_key_conflict(const DbError& e) { return e.code == SQLITE_CONSTRAINT_PRIMARYKEY; }

// A stored copy takes the incoming row's columns in place and keeps its thumbnail path: the
// same stored row as deleting it and inserting the new one, without taking the row out of
// every index and putting it back. The first form leaves the indexed columns (room, send
// time, type) alone and so touches no index; it applies when they are unchanged, as in a
// full resynchronisation.
constexpr std::string_view kUpdateUnindexedSql =
    "UPDATE \"im_message\" SET \"uid\" = ?, \"nickname\" = ?, \"body\" = ?, "
    "\"message_marks\" = ?, \"create_time\" = ?, \"update_time\" = ?, \"send_status\" = ?, "
    "\"time_block\" = ? "
    "WHERE \"id\" = ? AND \"login_uid\" = ? AND \"room_id\" = ? AND \"send_time\" IS ? AND "
    "\"message_type\" IS ?";
constexpr std::string_view kUpdateRowSql =
    "UPDATE \"im_message\" SET \"uid\" = ?, \"nickname\" = ?, \"body\" = ?, "
    "\"message_marks\" = ?, \"create_time\" = ?, \"update_time\" = ?, \"send_status\" = ?, "
    "\"time_block\" = ?, \"room_id\" = ?, \"send_time\" = ?, \"message_type\" = ? "
    "WHERE \"id\" = ? AND \"login_uid\" = ?";

Result<std::uint64_t, DbError> replace_row(const SqlExecutor& db, const MessageRow& row,
                                           SqlParams& params) {
  const auto& m = row.model;
  params.clear();
  params.push_back(sql_text(m.uid));
  params.push_back(sql_text(m.nickname));
  params.push_back(sql_text(m.body));
  params.push_back(sql_text(m.message_marks));
  params.push_back(sql_int(m.create_time));
  params.push_back(sql_int(m.update_time));
  params.push_back(sql_text(m.send_status));
  params.push_back(sql_int(m.time_block));
  const std::size_t shared = params.size();
  params.push_back(sql_text(m.id));
  params.push_back(sql_text(m.login_uid));
  params.push_back(sql_text(m.room_id));
  params.push_back(sql_int(m.send_time));
  params.push_back(sql_int(m.message_type));
  auto in_place = db.execute(kUpdateUnindexedSql, params);
  if (!in_place || *in_place > 0) return in_place;
  params.resize(shared);
  params.push_back(sql_text(m.room_id));
  params.push_back(sql_int(m.send_time));
  params.push_back(sql_int(m.message_type));
  params.push_back(sql_text(m.id));
  params.push_back(sql_text(m.login_uid));
  return db.execute(kUpdateRowSql, params);
}

// Steps of a batch save after the hidden test; `db` is a transaction. Each row is inserted by
// one prepared single-row statement: a row statement never needs a statement journal, which a
// multi-row one writes for every page it touches. A row whose key is stored already fails its
// insert before writing anything, and then replaces the stored copy in place; a failure there
// keeps the text of the removal of stored copies it stands for.
AppResult<void> store_batch(std::vector<MessageRow>& rows, const SqlExecutor& db) {
  std::size_t replaced = 0;
  SqlParams params;
  params.reserve(13);
  for (auto& r : rows) {
    auto inserted = insert_row(db, r, params);
    if (!inserted && is_key_conflict(inserted.error())) {
      auto updated = replace_row(db, r, params);
      if (!updated) {
        return Err(AppError::wrapped_database(
            fmt::format("Failed to delete existing messages: {}", updated.error().text),
            updated.error()));
      }
      ++replaced;
      continue;
    }
    if (!inserted)
      return Err(AppError::wrapped_database(
          fmt::format("Failed to batch insert messages: {}", inserted.error().text),
          inserted.error()));
  }
  if (replaced > 0) logging::debug(kTarget, "Deleted {} existing messages", replaced);

  // New rows have no path yet and replaced ones their stored one; only a row that brings its
  // own path needs a write.
  for (const auto& r : rows) {
    if (!r.thumbnail_path) continue;
    auto u = update_thumbnail_path(db, r.model.id, r.model.login_uid, r.thumbnail_path);
    if (!u) return Err(AppError::database(std::move(u).error()));
  }
  return {};
}

}  // namespace

SqlCondition message_type_eq(std::uint8_t n) {
  return {entity::im_message_table_ref() + "." + entity::quote("message_type") + " = ?",
          {sql_int(std::int64_t{n})}};
}

SqlCondition any_of(const std::vector<SqlCondition>& conditions) {
  SqlCondition out{"(", {}};
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i) out.sql += " OR ";
    out.sql += conditions[i].sql;
    out.params.insert(out.params.end(), conditions[i].params.begin(), conditions[i].params.end());
  }
  out.sql += ")";
  return out;
}

AppError find_message_error(const DbError& e) {
  return AppError::wrapped_database(fmt::format("Failed to find message: {}", e.text), e);
}

AppResult<std::optional<std::int64_t>> check_time_block(const SqlExecutor& db,
                                                        const std::string& room_id,
                                                        const std::string& id,
                                                        const std::string& login_uid,
                                                        std::int64_t send_time) {
  auto select = entity::im_message_select();
  select.eq("room_id", sql_text(room_id))
      .eq("login_uid", sql_text(login_uid))
      .filter(select.qualified("id") + " <> ?", {sql_text(id)})
      .lt("send_time", sql_int(send_time))
      .order_by_desc("send_time");
  auto previous = select.one(db);
  if (!previous)
    return Err(AppError::wrapped_database(
        fmt::format("Failed to find last message: {}", previous.error().text), previous.error()));
  if (!*previous) return std::optional<std::int64_t>(1);
  const auto& before = (*previous)->send_time;
  if (!before) return std::optional<std::int64_t>();
  const std::int64_t gap = send_time - *before;
  if (gap >= kTimeBlockGapMs) return std::optional<std::int64_t>(gap);
  return std::optional<std::int64_t>();
}

Result<void, DbError> update_thumbnail_path(const SqlExecutor& db, const std::string& id,
                                            const std::string& login_uid,
                                            const std::optional<std::string>& path) {
  auto r = db.execute("UPDATE im_message SET thumbnail_path = ? WHERE id = ? AND login_uid = ?",
                      {path ? sql_text(*path) : sql_null(), sql_text(id), sql_text(login_uid)});
  if (!r) return Err(std::move(r).error());
  return {};
}

AppResult<MessageRow> save_message(MessageRow row, const SqlExecutor& db) {
  auto saved = store_message(std::move(row), db);
  if (!saved) return Err(std::move(saved).error());
  return std::move(saved->row);
}

AppResult<SavedMessage> store_message(MessageRow row, const SqlExecutor& db) {
  auto& m = row.model;
  auto hidden = is_message_hidden(db, m.id, m.room_id, m.login_uid, m.send_time);
  if (!hidden) return Err(AppError::database(std::move(hidden).error()));
  if (*hidden) return SavedMessage{std::move(row), false};

  auto stored = entity::im_message_select()
                    .eq("id", sql_text(m.id))
                    .eq("login_uid", sql_text(m.login_uid))
                    .one(db);
  if (!stored) return Err(find_message_error(stored.error()));

  if (!row.thumbnail_path) {
    auto path =
        db.query_one("SELECT thumbnail_path FROM im_message WHERE id = ? AND login_uid = ? LIMIT 1",
                     {sql_text(m.id), sql_text(m.login_uid)});
    if (!path) return Err(AppError::database(std::move(path).error()));
    if (*path) {
      auto value = entity::read_column<std::optional<std::string>>(**path, "thumbnail_path");
      if (!value) return Err(AppError::database(std::move(value).error()));
      row.thumbnail_path = std::move(*value);
    }
  }

  if (*stored) {
    auto deleted = entity::im_message_delete_many()
                       .eq("id", sql_text(m.id))
                       .eq("login_uid", sql_text(m.login_uid))
                       .exec(db);
    if (!deleted) {
      return Err(AppError::wrapped_database(
          fmt::format("Failed to delete existing message: {}", deleted.error().text),
          deleted.error()));
    }
  }

  if (!m.time_block && m.send_time) {
    auto block = check_time_block(db, m.room_id, m.id, m.login_uid, *m.send_time);
    if (!block) return Err(std::move(block).error());
    m.time_block = *block;
  }

  auto inserted = entity::insert_im_messages({entity::im_message::to_set_active_model(m)}, db);
  if (!inserted) return Err(AppError::database(std::move(inserted).error()));

  auto path = update_thumbnail_path(db, m.id, m.login_uid, row.thumbnail_path);
  if (!path) return Err(AppError::database(std::move(path).error()));
  return SavedMessage{std::move(row), true};
}

Result<std::vector<MessageRow>, DbError> query_thumbnail_paths(const SqlExecutor& db,
                                                               std::vector<Model> rows) {
  std::vector<MessageRow> out;
  if (rows.empty()) return out;
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.emplace_back(r.id, r.login_uid);
  auto paths = lookup_thumbnail_paths(db, keys);
  if (!paths) return Err(std::move(paths).error());
  out.reserve(rows.size());
  for (auto& r : rows) {
    std::optional<std::string> path;
    auto it = paths->find(key_of(r.id, r.login_uid));
    if (it != paths->end()) path = it->second;
    out.push_back(MessageRow{std::move(r), std::move(path)});
  }
  return out;
}

Result<std::vector<MessageRow>, DbError> select_with_thumbnail_paths(const SqlExecutor& db,
                                                                     entity::Select<Model> select) {
  std::vector<MessageRow> out;
  select.also_read("thumbnail_path");
  auto r = select.each_with_row(
      db, [&](Model&& m, const configuration::Row& row) -> Result<bool, DbError> {
        auto path = entity::read_column<std::optional<std::string>>(row, "thumbnail_path");
        if (!path) return Err(std::move(path).error());
        out.push_back(MessageRow{std::move(m), std::move(*path)});
        return true;
      });
  if (!r) return Err(std::move(r).error());
  return out;
}

namespace {

// The rows of a fetched batch that are to be written: of several rows with one key only the
// last, and none that the user hid.
AppResult<std::vector<MessageRow>> rows_to_store(std::vector<MessageRow> rows,
                                                 const SqlExecutor& db) {
  // Of several rows with one key only the last is kept: one insert cannot hold the key twice.
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < rows.size(); ++i)
    last[key_of(rows[i].model.id, rows[i].model.login_uid)] = i;
  std::vector<MessageRow> unique;
  unique.reserve(last.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (last[key_of(rows[i].model.id, rows[i].model.login_uid)] == i)
      unique.push_back(std::move(rows[i]));
  }
  auto hidden = hidden_flags(db, unique);
  if (!hidden) return Err(AppError::database(std::move(hidden).error()));
  std::vector<MessageRow> kept;
  kept.reserve(unique.size());
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (!(*hidden)[i]) kept.push_back(std::move(unique[i]));
  }
  return kept;
}

}  // namespace

AppResult<void> save_fetched_messages(std::vector<MessageRow> rows, const Transaction& tx) {
  if (rows.empty()) return {};
  auto kept = rows_to_store(std::move(rows), tx);
  if (!kept) return Err(std::move(kept).error());
  if (kept->empty()) return {};
  return store_batch(*kept, tx);
}

AppResult<void> save_fetched_messages(std::vector<MessageRow> rows, const DatabaseConnection& db) {
  if (rows.empty()) return {};
  auto kept = rows_to_store(std::move(rows), db);
  if (!kept) return Err(std::move(kept).error());
  if (kept->empty()) return {};
  auto tx = db.begin();
  if (!tx) return Err(AppError::database(std::move(tx).error()));
  auto stored = store_batch(*kept, *tx);
  if (!stored) return stored;  // the transaction rolls back as it goes
  auto committed = tx->commit();
  if (!committed) return Err(AppError::database(std::move(committed).error()));
  return {};
}

AppResult<std::vector<MessageRow>> search_file_messages(
    const SqlExecutor& db, const std::string& login_uid, const std::optional<std::string>& room_id,
    const std::optional<std::vector<std::uint8_t>>& message_types,
    const std::optional<std::string>& keyword, std::uint32_t page, std::uint32_t page_size) {
  static constexpr std::string_view kPaths[] = {
      "$.fileName",     "$.file_name",     "$.name",   "$.originalFileName",
      "$.originalName", "$.original_name", "$.title",  "$.fileTitle",
      "$.url",          "$.downloadUrl",   "$.content"};

  auto select = entity::im_message_select();
  select.eq("login_uid", sql_text(login_uid));
  if (room_id) select.eq("room_id", sql_text(*room_id));
  if (message_types) {
    std::vector<SqlCondition> each;
    for (auto t : *message_types) each.push_back(message_type_eq(t));
    if (each.empty()) {
      select.filter("0", {});
    } else {
      auto any = any_of(each);
      select.filter(std::move(any.sql), std::move(any.params));
    }
  }
  if (keyword) {
    auto trimmed = text::trim(*keyword);
    if (!trimmed.empty()) {
      const std::string pattern = "%" + text::to_lower(trimmed) + "%";
      std::string group;
      SqlParams params;
      // A body that is not JSON is matched as text only: JSON_EXTRACT would fail the search.
      for (auto path : kPaths) {
        group += fmt::format(
            "LOWER(CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '{}') END) LIKE ? OR ", path);
        params.push_back(sql_text(pattern));
      }
      group += "LOWER(body) LIKE ?";
      params.push_back(sql_text(pattern));
      select.filter("(" + group + ")", std::move(params));
    }
  }
  select.order_by_desc("send_time").limit(page_size).offset(file_page_offset(page, page_size));

  auto rows = select_with_thumbnail_paths(db, std::move(select));
  if (!rows)
    return Err(AppError::wrapped_database(fmt::format("查询文件消息失败: {}", rows.error().text),
                                          rows.error()));
  return std::move(*rows);
}

Result<std::vector<std::string>, DbError> rooms_with_messages_from(const SqlExecutor& db,
                                                                   const std::string& login_uid,
                                                                   const std::string& sender) {
  // Row by row, keeping only the rooms: a sender's messages are never all held at once.
  std::vector<std::string> rooms;
  std::unordered_set<std::string> seen;
  auto read = entity::im_message_select()
                  .eq("login_uid", sql_text(login_uid))
                  .eq("uid", sql_text(sender))
                  .each(db, [&](Model&& m) -> Result<bool, DbError> {
                    if (seen.insert(m.room_id).second) rooms.push_back(std::move(m.room_id));
                    return true;
                  });
  if (!read) return Err(std::move(read).error());
  return rooms;
}

Result<std::optional<std::int64_t>, DbError> newest_send_time(const SqlExecutor& db,
                                                              const std::string& room_id,
                                                              const std::string& login_uid) {
  auto row = db.query_one(
      "SELECT \"im_message\".\"send_time\" FROM \"im_message\" WHERE \"im_message\".\"room_id\" = "
      "? AND "
      "\"im_message\".\"login_uid\" = ? ORDER BY \"im_message\".\"send_time\" DESC LIMIT 1",
      {sql_text(room_id), sql_text(login_uid)});
  if (!row) return Err(std::move(row).error());
  if (!*row) return std::optional<std::int64_t>();
  return entity::read_column<std::optional<std::int64_t>>(**row, "send_time");
}

std::uint64_t file_page_offset(std::uint32_t page, std::uint32_t page_size) {
  const std::uint64_t index = page == 0 ? 0 : page - 1;
  // Taken in 64 bits: in 32 a large page wrapped round and returned early pages again.
  const std::uint64_t offset = index * page_size;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::min(offset, kMax);
}

Result<void, DbError> ensure_file_search_index(const DatabaseConnection& db) {
  auto& created = db.side_table_flags().file_search_index_created;
  if (created.load()) return {};
  auto r = db.execute(
      "CREATE INDEX IF NOT EXISTS idx_im_message_login_type_time "
      "ON im_message (login_uid, message_type, send_time)");
  if (!r) return Err(std::move(r).error());
  created.store(true);
  return {};
}

Result<void, DbError> ensure_paging_index(const DatabaseConnection& db) {
  // Normally made when the database opened (configuration::ensure_message_index makes it).
  if (db.side_table_flags().paging_index_created.load()) return {};
  return configuration::ensure_message_index(db);
}

namespace {

enum class BatchOutcome { Done, Failed, TimedOut };

// The chunk loop, on one blocking-pool thread: a hop back to the runtime per chunk would cost
// more than a chunk on a busy machine. The time limit is checked after every chunk, since a
// statement in progress cannot be interrupted anyway.
BatchOutcome save_chunks(const Transaction& db, std::size_t total, const ChunkSource& source,
                         std::size_t chunk_size, const ChunkSaver& save, Clock& clock,
                         Clock::Instant deadline, AppResult<void>& result) {
  if (total <= chunk_size) {
    auto rows = source(0, total);
    if (!rows) {
      result = Err(std::move(rows).error());
      return BatchOutcome::Failed;
    }
    result = save(std::move(*rows), db);
    if (clock.now() >= deadline) return BatchOutcome::TimedOut;
    if (!result) return BatchOutcome::Failed;
    logging::info(kTarget, "Message processing completed, total {} items", total);
    return BatchOutcome::Done;
  }
  std::size_t batch = 0;
  for (std::size_t start = 0; start < total; start += chunk_size) {
    ++batch;
    const std::size_t n = std::min(chunk_size, total - start);
    logging::info(kTarget, "Processing batch {} of messages, total {} items", batch, n);
    auto chunk = source(start, n);
    if (!chunk) {
      result = Err(std::move(chunk).error());
      return BatchOutcome::Failed;
    }
    auto r = save(std::move(*chunk), db);
    if (clock.now() >= deadline) return BatchOutcome::TimedOut;
    if (!r) {
      result = Err(r.error().with_message(
          fmt::format("Failed to process batch {} of messages: {}", batch, r.error().text())));
      return BatchOutcome::Failed;
    }
  }
  logging::info(kTarget, "All message batch processing completed, total {} items", total);
  return BatchOutcome::Done;
}

}  // namespace

Awaitable<AppResult<void>> save_message_chunks(const Transaction& db, std::size_t total,
                                               ChunkSource source, BatchSaveOptions options) {
  if (total == 0) co_return AppResult<void>{};
  Clock& clock = options.clock ? *options.clock : Clock::system();
  const ChunkSaver save =
      options.save_chunk ? options.save_chunk
                         : ChunkSaver([](std::vector<MessageRow> chunk, const Transaction& tx) {
                             return save_fetched_messages(std::move(chunk), tx);
                           });
  const std::size_t chunk_size = options.chunk_size == 0 ? 50 : options.chunk_size;
  const Clock::Instant deadline = clock.now() + options.limit;

  AppResult<void> result;
  const BatchOutcome outcome = co_await blocking(
      [&] { return save_chunks(db, total, source, chunk_size, save, clock, deadline, result); });
  if (outcome == BatchOutcome::TimedOut) {
    logging::error(kTarget, "Batch save messages timeout");
    co_return Err(AppError::wrapped(
        "Batch save messages operation timeout, please check database connection status"));
  }
  co_return result;
}

Awaitable<AppResult<void>> save_messages_in_batches(const Transaction& db,
                                                    std::vector<MessageRow> rows,
                                                    BatchSaveOptions options) {
  const std::size_t total = rows.size();
  ChunkSource source = [&rows](std::size_t first,
                               std::size_t count) -> AppResult<std::vector<MessageRow>> {
    const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(first);
    return std::vector<MessageRow>(
        std::make_move_iterator(begin),
        std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(count)));
  };
  co_return co_await save_message_chunks(db, total, std::move(source), std::move(options));
}

}  // namespace zephyn::repository
