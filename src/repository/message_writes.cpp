// Writing stored messages: one message in place of its stored copy, and fetched batches
// (hidden rows dropped, stored copies replaced in place, stored thumbnail paths kept).
#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "entity/src/row_reader.h"
#include "repository/hidden_messages.h"
#include "repository/im_message_repository.h"
#include "repository/message_keys.h"

namespace zephyn::repository {

using configuration::DatabaseConnection;
using configuration::sql_int;
using configuration::sql_text;
using configuration::SqlParams;
using configuration::SqlValue;
using configuration::Transaction;
using detail::key_of;
using detail::kMessageRepositoryTarget;
using entity::im_message::Model;

namespace {

// The columns a batch writes, in the order of the statements below: the key picks the row,
// an indexed column is left alone by the in-place update whenever it is unchanged. The
// thumbnail path is written afterwards.
struct Column {
  enum class Role { Key, Indexed, Plain };
  std::string_view name;
  Role role;
  bool nullable;  // compared with IS instead of =
  SqlValue (*value)(const Model&);
};

constexpr std::array<Column, 13> kColumns{{
    {"id", Column::Role::Key, false, [](const Model& m) { return sql_text(m.id); }},
    {"uid", Column::Role::Plain, false, [](const Model& m) { return sql_text(m.uid); }},
    {"nickname", Column::Role::Plain, false, [](const Model& m) { return sql_text(m.nickname); }},
    {"room_id", Column::Role::Indexed, false, [](const Model& m) { return sql_text(m.room_id); }},
    {"send_time", Column::Role::Indexed, true, [](const Model& m) { return sql_int(m.send_time); }},
    {"message_type", Column::Role::Indexed, true,
     [](const Model& m) { return sql_int(m.message_type); }},
    {"body", Column::Role::Plain, false, [](const Model& m) { return sql_text(m.body); }},
    {"message_marks", Column::Role::Plain, false,
     [](const Model& m) { return sql_text(m.message_marks); }},
    {"create_time", Column::Role::Plain, false,
     [](const Model& m) { return sql_int(m.create_time); }},
    {"update_time", Column::Role::Plain, false,
     [](const Model& m) { return sql_int(m.update_time); }},
    {"login_uid", Column::Role::Key, false, [](const Model& m) { return sql_text(m.login_uid); }},
    {"send_status", Column::Role::Plain, false,
     [](const Model& m) { return sql_text(m.send_status); }},
    {"time_block", Column::Role::Plain, false,
     [](const Model& m) { return sql_int(m.time_block); }},
}};

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Appends "name = ?" (or "name IS ?") for every column of `role`, joined by `separator`.
void assignments(std::string& sql, Column::Role role, std::string_view separator,
                 bool compare = false) {
  bool first = true;
  for (const auto& c : kColumns) {
    if (c.role != role) continue;
    if (!first) sql += separator;
    first = false;
    sql += quoted(c.name) + (compare && c.nullable ? " IS ?" : " = ?");
  }
}

void bind(SqlParams& params, const Model& m, Column::Role role) {
  for (const auto& c : kColumns)
    if (c.role == role) params.push_back(c.value(m));
}

// Every column of the entity.
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string names, marks;
    for (const auto& c : kColumns) {
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += quoted(c.name);
      marks += "?";
    }
    return "INSERT INTO \"im_message\" (" + names + ") VALUES (" + marks + ")";
  }();
  return sql;
}

// A stored copy takes the incoming row's columns in place and keeps its thumbnail path: the
// same stored row as deleting it and inserting the new one, without taking the row out of
// every index and putting it back. The first form leaves the indexed columns (room, send
// time, type) alone and so touches no index; it applies when they are unchanged, as in a
// full resynchronisation.
const std::string& update_unindexed_sql() {
  static const std::string sql = [] {
    std::string s = "UPDATE \"im_message\" SET ";
    assignments(s, Column::Role::Plain, ", ");
    s += " WHERE ";
    assignments(s, Column::Role::Key, " AND ");
    s += " AND ";
    assignments(s, Column::Role::Indexed, " AND ", true);
    return s;
  }();
  return sql;
}
const std::string& update_row_sql() {
  static const std::string sql = [] {
    std::string s = "UPDATE \"im_message\" SET ";
    assignments(s, Column::Role::Plain, ", ");
    s += ", ";
    assignments(s, Column::Role::Indexed, ", ");
    s += " WHERE ";
    assignments(s, Column::Role::Key, " AND ");
    return s;
  }();
  return sql;
}

Result<std::uint64_t, DbError> insert_row(const SqlExecutor& db, const MessageRow& row,
                                          SqlParams& params) {
  params.clear();
  for (const auto& c : kColumns) params.push_back(c.value(row.model));
  return db.execute(insert_sql(), params);
}

bool is_key_conflict(const DbError& e) { return e.code == SQLITE_CONSTRAINT_PRIMARYKEY; }

Result<std::uint64_t, DbError> replace_row(const SqlExecutor& db, const MessageRow& row,
                                           SqlParams& params) {
  const auto& m = row.model;
  params.clear();
  bind(params, m, Column::Role::Plain);
  const std::size_t shared = params.size();
  bind(params, m, Column::Role::Key);
  bind(params, m, Column::Role::Indexed);
  auto in_place = db.execute(update_unindexed_sql(), params);
  if (!in_place || *in_place > 0) return in_place;
  params.resize(shared);
  bind(params, m, Column::Role::Indexed);
  bind(params, m, Column::Role::Key);
  return db.execute(update_row_sql(), params);
}

// Steps of a batch save after the hidden test; `db` is a transaction. Each row is inserted by
// one prepared single-row statement: a row statement never needs a statement journal, which a
// multi-row one writes for every page it touches. A row whose key is stored already fails its
// insert before writing anything, and then replaces the stored copy in place; a failure there
// keeps the text of the removal of stored copies it stands for.
AppResult<void> store_batch(std::vector<MessageRow>& rows, const SqlExecutor& db) {
  std::size_t replaced = 0;
  SqlParams params;
  params.reserve(kColumns.size());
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
  if (replaced > 0)
    logging::debug(kMessageRepositoryTarget, "Deleted {} existing messages", replaced);

  // New rows have no path yet and replaced ones their stored one; only a row that brings its
  // own path needs a write.
  for (const auto& r : rows) {
    if (!r.thumbnail_path) continue;
    auto u = update_thumbnail_path(db, r.model.id, r.model.login_uid, r.thumbnail_path);
    if (!u) return Err(AppError::database(std::move(u).error()));
  }
  return {};
}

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
  auto hidden = detail::hidden_flags(db, unique);
  if (!hidden) return Err(AppError::database(std::move(hidden).error()));
  std::vector<MessageRow> kept;
  kept.reserve(unique.size());
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (!(*hidden)[i]) kept.push_back(std::move(unique[i]));
  }
  return kept;
}

}  // namespace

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

}  // namespace zephyn::repository
