/*
 * Changes stored messages of a login uid: recalls one, rewrites the marks of every stored copy of
 * a message id, looks up a message's room, and deletes a message or a whole room while recording
 * the deletion. The two deletions first make sure their record table exists. They then delete and
 * upsert the record in one transaction, so both are committed together. Their errors carry a
 * DeletionStep naming the stage that failed.
 */
#include "repository/message_edit_repository.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "entity/src/im_message.h"
#include "entity/src/row_reader.h"
#include "repository/hidden_messages.h"
#include "repository/im_message_repository.h"

namespace zephyn::repository {

namespace {

using configuration::DatabaseConnection;
using configuration::sql_int;
using configuration::sql_null;
using configuration::sql_text;
using configuration::SqlExecutor;

// Keyed on (id, login_uid): deleting the same message again refreshes its room and deletion time
// instead of adding a second record.
constexpr std::string_view kUpsertTombstone =
    "INSERT INTO im_deleted_message (id, room_id, login_uid, deleted_at)\n"
    "VALUES (?, ?, ?, ?)\n"
    "ON CONFLICT(id, login_uid) DO UPDATE SET room_id = excluded.room_id, deleted_at = "
    "excluded.deleted_at";

// One clear point per (room, login_uid); a later clear replaces both the time and the last cleared
// id of an earlier one.
constexpr std::string_view kUpsertClearPoint =
    "INSERT INTO im_room_clear_record (room_id, login_uid, cleared_at, last_cleared_msg_id)\n"
    "VALUES (?, ?, ?, ?)\n"
    "ON CONFLICT(room_id, login_uid) DO UPDATE SET cleared_at = excluded.cleared_at, "
    "last_cleared_msg_id = excluded.last_cleared_msg_id";

// Pairs a database error with the stage it came from, so callers can tell a failed delete from a
// failed record.
DeletionError failed(DeletionStep step, DbError e) { return DeletionError{step, std::move(e)}; }

}  // namespace

AppResult<void> update_message_recall(const SqlExecutor& db, const std::string& id,
                                      const std::string& login_uid, std::uint8_t message_type,
                                      const std::string& body, std::int64_t now_ms) {
  // The full row is loaded first, and a missing message is an error rather than a no-op.
  auto stored = entity::im_message_select()
                    .eq("id", sql_text(id))
                    .eq("login_uid", sql_text(login_uid))
                    .one(db);
  if (!stored) return Err(find_message_error(stored.error()));
  if (!*stored) return Err(AppError::wrapped("Message not found"));

  // Starting from the stored row keys the update on that row's (id, login_uid).
  auto change = entity::im_message::into_active_model(**stored);
  change.message_type = std::optional<std::uint8_t>(message_type);
  change.body = std::optional<std::string>(body);
  change.update_time = std::optional<std::int64_t>(now_ms);
  auto written = entity::im_message::update(db, change);
  if (!written) {
    return Err(AppError::wrapped(
        fmt::format("Failed to update message recall status: {}", written.error().text)));
  }
  return {};
}

AppResult<void> rewrite_message_marks(const DatabaseConnection& db, const std::string& id,
                                      const MarksRewrite& rewrite) {
  // BEGIN IMMEDIATE: the write lock is held from the first read, so a concurrent mark waits
  // and then reads what this one wrote.
  auto tx = db.begin();
  if (!tx) return Err(AppError::database(std::move(tx).error()));

  // One entry per user who stores this message id; marks may be NULL and reach the rewrite as an
  // empty optional.
  struct Copy {
    std::string login_uid;
    std::optional<std::string> marks;
  };
  std::vector<Copy> copies;
  // Reads every login uid's copy of the message, not just one user's, so each copy is rewritten
  // from the marks it stores.
  auto read = tx->query_each(
      "SELECT login_uid, message_marks FROM im_message WHERE id = ?", {sql_text(id)},
      [&](const configuration::Row& row) -> Result<bool, DbError> {
        auto uid = entity::read_column<std::string>(row, "login_uid");
        if (!uid) return Err(std::move(uid).error());
        auto marks = entity::read_column<std::optional<std::string>>(row, "message_marks");
        if (!marks) return Err(std::move(marks).error());
        copies.push_back(Copy{std::move(*uid), std::move(*marks)});
        return true;
      });
  if (!read) return Err(AppError::database(std::move(read).error()));
  // No stored copy counts as success; the transaction is dropped uncommitted and nothing is
  // written.
  if (copies.empty()) return {};

  for (const auto& copy : copies) {
    // The rewrite receives the copy's current marks and its login uid and returns the text to
    // store.
    auto text = rewrite(copy.marks, copy.login_uid);
    if (!text) return Err(std::move(text).error());  // rolled back with the transaction
    auto written =
        tx->execute("UPDATE im_message SET message_marks = ? WHERE id = ? AND login_uid = ?",
                    {sql_text(std::move(*text)), sql_text(id), sql_text(copy.login_uid)});
    if (!written) return Err(AppError::database(std::move(written).error()));
  }
  auto committed = tx->commit();
  if (!committed) return Err(AppError::database(std::move(committed).error()));
  return {};
}

Result<std::optional<std::string>, DbError> find_message_room(const SqlExecutor& db,
                                                              const std::string& id,
                                                              const std::string& login_uid) {
  auto stored = entity::im_message_select()
                    .eq("id", sql_text(id))
                    .eq("login_uid", sql_text(login_uid))
                    .one(db);
  if (!stored) return Err(std::move(stored).error());
  if (!*stored) return std::optional<std::string>();
  // Unlike the recall lookup, a database error is passed on as it is rather than mapped to an
  // AppError.
  return std::optional<std::string>(std::move((*stored)->room_id));
}

Result<void, DeletionError> delete_message_recorded(const DatabaseConnection& db,
                                                    const std::string& id,
                                                    const std::string& room_id,
                                                    const std::string& login_uid,
                                                    std::int64_t now_ms) {
  // Created before the transaction: a creation inside one does not count as done.
  if (auto made = ensure_deleted_message_table(db); !made)
    return Err(failed(DeletionStep::Record, std::move(made).error()));
  // A failed begin counts as the Delete stage, while the table creation above counts as Record.
  auto tx = db.begin();
  if (!tx) return Err(failed(DeletionStep::Delete, std::move(tx).error()));

  // The delete count is not checked, so a message already gone still gets its tombstone.
  auto deleted = entity::im_message_delete_many()
                     .eq("id", sql_text(id))
                     .eq("login_uid", sql_text(login_uid))
                     .exec(*tx);
  if (!deleted) return Err(failed(DeletionStep::Delete, std::move(deleted).error()));

  // Written in the same transaction as the delete, so the commit makes both visible together; a
  // failed commit reports the Record stage.
  auto recorded = tx->execute(
      kUpsertTombstone, {sql_text(id), sql_text(room_id), sql_text(login_uid), sql_int(now_ms)});
  if (!recorded) return Err(failed(DeletionStep::Record, std::move(recorded).error()));
  auto committed = tx->commit();
  if (!committed) return Err(failed(DeletionStep::Record, std::move(committed).error()));
  return {};
}

Result<std::uint64_t, DeletionError> delete_room_recorded(const DatabaseConnection& db,
                                                          const std::string& room_id,
                                                          const std::string& login_uid,
                                                          std::int64_t now_ms) {
  if (auto made = ensure_room_clear_record_table(db); !made)
    return Err(failed(DeletionStep::Record, std::move(made).error()));
  auto tx = db.begin();
  // A failed begin counts as the MaxId stage here.
  if (!tx) return Err(failed(DeletionStep::MaxId, std::move(tx).error()));

  // Ids compare as numbers: "10" is above "9". Text ids cast to 0.
  auto max_row = tx->query_one(
      "SELECT MAX(CAST(id AS INTEGER)) as max_id FROM im_message WHERE room_id = ? AND login_uid "
      "= ?",
      {sql_text(room_id), sql_text(login_uid)});
  // The highest id is read before the delete, because afterwards the room's rows are gone. For ids
  // "9" and "10" it is 10, and an empty room yields NULL.
  if (!max_row) return Err(failed(DeletionStep::MaxId, std::move(max_row).error()));
  std::optional<std::int64_t> max_id;
  // With no row or a NULL maximum, max_id stays empty and the clear point stores NULL as
  // last_cleared_msg_id.
  if (*max_row) {
    auto value = entity::read_column<std::optional<std::int64_t>>(**max_row, "max_id");
    if (!value) return Err(failed(DeletionStep::MaxId, std::move(value).error()));
    max_id = *value;
  }

  auto deleted = entity::im_message_delete_many()
                     .eq("room_id", sql_text(room_id))
                     .eq("login_uid", sql_text(login_uid))
                     .exec(*tx);
  if (!deleted) return Err(failed(DeletionStep::Delete, std::move(deleted).error()));

  // The maximum is turned back into text, so 10 is stored as "10".
  auto recorded =
      tx->execute(kUpsertClearPoint, {sql_text(room_id), sql_text(login_uid), sql_int(now_ms),
                                      max_id ? sql_text(std::to_string(*max_id)) : sql_null()});
  if (!recorded) return Err(failed(DeletionStep::Record, std::move(recorded).error()));
  auto committed = tx->commit();
  if (!committed) return Err(failed(DeletionStep::Record, std::move(committed).error()));
  // Returns how many message rows the clear removed; this can be 0 while the clear point is still
  // recorded.
  return *deleted;
}

}  // namespace zephyn::repository
