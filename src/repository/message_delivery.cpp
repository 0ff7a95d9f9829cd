/*
 * Applies the backend's answer for a sent message to its pending row inside one transaction.
 * record_delivery opens the transaction and commits only when record_in succeeds. record_in
 * reloads the pending row with its thumbnail path and checks whether the backend id is already
 * stored. It then hands over to the stored copy, marks the send failed, or rewrites status, body,
 * time block and id in one UPDATE. fail_stale_pending is a separate single statement.
 */
#include "repository/message_delivery.h"

#include <utility>

namespace zephyn::repository {

namespace {

using configuration::sql_int;
using configuration::sql_null;
using configuration::sql_text;
using configuration::SqlParams;

// Loads one message by its key and pairs it with its thumbnail path through query_thumbnail_paths
// on a one-element list. No row gives an empty optional rather than an error.
Result<std::optional<MessageRow>, AppError> find_row(const SqlExecutor& db, const std::string& id,
                                                     const std::string& login_uid) {
  auto found = entity::im_message_select()
                   .eq("id", sql_text(id))
                   .eq("login_uid", sql_text(login_uid))
                   .one(db);
  if (!found) return Err(find_message_error(found.error()));
  if (!*found) return std::optional<MessageRow>();
  std::vector<entity::im_message::Model> one;
  one.push_back(std::move(**found));
  auto paired = query_thumbnail_paths(db, std::move(one));
  if (!paired) return Err(AppError::database(std::move(paired).error()));
  return std::optional<MessageRow>(std::move(paired->front()));
}

// The backend's copy, stored first by another writer, stays; the pending row goes. The copy
// takes the pending row's thumbnail path only when it has none of its own.
AppResult<RecordedDelivery> yield_to_backend_copy(const SqlExecutor& db, const MessageRow& pending,
                                                  MessageRow copy) {
  const auto& key = pending.model;
  auto deleted = entity::im_message_delete_many()
                     .eq("id", sql_text(key.id))
                     .eq("login_uid", sql_text(key.login_uid))
                     .exec(db);
  if (!deleted) return Err(AppError::database(std::move(deleted).error()));
  // The pending row's thumbnail_path here is the outcome's, which record_in sets just before the
  // call.
  if (!copy.thumbnail_path && pending.thumbnail_path) {
    auto path =
        update_thumbnail_path(db, copy.model.id, copy.model.login_uid, pending.thumbnail_path);
    if (!path) return Err(AppError::database(std::move(path).error()));
    copy.thumbnail_path = pending.thumbnail_path;
  }
  return RecordedDelivery{RecordedDelivery::Kind::BackendCopy, std::move(copy)};
}

// Whether a stored row is a copy of the pending message: the same room and the same sender
// (both rows are the same user's, as the lookup by login uid made sure).
bool same_message(const MessageRow& pending, const MessageRow& stored) {
  return stored.model.room_id == pending.model.room_id && stored.model.uid == pending.model.uid;
}

AppResult<RecordedDelivery> record_in(const SqlExecutor& db, DeliveryOutcome outcome) {
  auto found = find_row(db, outcome.local_id, outcome.login_uid);
  if (!found) return Err(std::move(found).error());
  // The pending row is looked up before the outcome is checked, so a missing row reports "Message
  // not found" even for a success without an id.
  if (!*found) return Err(AppError::wrapped("Message not found"));
  MessageRow row = std::move(**found);

  if (outcome.success && !outcome.backend_id)
    return Err(AppError::request("Message ID is None for successful status"));

  auto kind = RecordedDelivery::Kind::Updated;
  // When the backend id equals the local id there is no second lookup; the UPDATE then rewrites id
  // with the same value.
  if (outcome.success && *outcome.backend_id != outcome.local_id) {
    auto copy = find_row(db, *outcome.backend_id, outcome.login_uid);
    if (!copy) return Err(std::move(copy).error());
    if (*copy && same_message(row, **copy)) {
      row.thumbnail_path = outcome.thumbnail_path;
      return yield_to_backend_copy(db, row, std::move(**copy));
    }
    if (*copy) {
      // Another message holds that id: it is not touched, and the send counts as failed.
      kind = RecordedDelivery::Kind::IdTaken;
      // Once the outcome is a failure, the UPDATE below writes "fail", keeps the stored body and
      // leaves id as the local one; the row's own thumbnail path is written back unchanged.
      outcome.success = false;
      outcome.backend_id.reset();
      outcome.body.reset();
      outcome.thumbnail_path = row.thumbnail_path;
    }
  }

  auto& m = row.model;
  std::string sets;
  SqlParams params;
  // Builds the SET list and its parameters in step. A success with a send time gives "time_block =
  // ?, send_status = ?, body = ?, id = ?", and the two key values make six parameters; a failure
  // without a send time needs four.
  auto set = [&](std::string_view column, configuration::SqlValue value) {
    if (!sets.empty()) sets += ", ";
    sets += column;
    sets += " = ?";
    params.push_back(std::move(value));
  };
  if (m.send_time) {
    auto block = check_time_block(db, m.room_id, outcome.local_id, outcome.login_uid, *m.send_time);
    if (!block) return Err(std::move(block).error());
    // check_time_block's answer replaces the stored time block; an empty one is written as NULL.
    m.time_block = *block;
    set("time_block", m.time_block ? sql_int(*m.time_block) : sql_null());
  }
  m.send_status = outcome.success ? kSendStatusSuccess : kSendStatusFail;
  set("send_status", sql_text(m.send_status));
  if (outcome.success) m.body = outcome.body;
  set("body", m.body ? sql_text(*m.body) : sql_null());
  if (outcome.success) {
    m.id = *outcome.backend_id;
    set("id", sql_text(m.id));
  }
  // The WHERE uses the local id even when SET moves the row to the backend's id.
  params.push_back(sql_text(outcome.local_id));
  params.push_back(sql_text(outcome.login_uid));
  // Both key columns: another user's row with the same id in a shared file stays as it is.
  auto updated =
      db.execute("UPDATE im_message SET " + sets + " WHERE id = ? AND login_uid = ?", params);
  if (!updated) return Err(AppError::database(std::move(updated).error()));

  row.thumbnail_path = outcome.thumbnail_path;
  // Runs after the UPDATE, so it is keyed on the row's new id.
  auto path = update_thumbnail_path(db, m.id, m.login_uid, row.thumbnail_path);
  if (!path) return Err(AppError::database(std::move(path).error()));
  return RecordedDelivery{kind, std::move(row)};
}

}  // namespace

AppResult<RecordedDelivery> record_delivery(const configuration::DatabaseConnection& db,
                                            const DeliveryOutcome& outcome) {
  auto tx = db.begin();
  if (!tx) return Err(AppError::database(std::move(tx).error()));
  auto recorded = record_in(*tx, outcome);
  if (!recorded) return recorded;  // dropping the transaction rolls it back
  auto committed = tx->commit();
  if (!committed) return Err(AppError::database(std::move(committed).error()));
  return recorded;
}

Result<std::uint64_t, DbError> fail_stale_pending(const configuration::SqlExecutor& db,
                                                  const std::string& login_uid,
                                                  std::int64_t before_ms) {
  // Returns execute's count of changed rows. With before_ms 1000, a pending row created at 999 or
  // with no creation time becomes "fail"; one created at 1000 stays pending.
  return db.execute(
      "UPDATE im_message SET send_status = ? WHERE login_uid = ? AND send_status = ? AND "
      "(create_time IS NULL OR create_time < ?)",
      {sql_text(std::string(kSendStatusFail)), sql_text(login_uid), sql_text("pending"),
       sql_int(before_ms)});
}

}  // namespace zephyn::repository
