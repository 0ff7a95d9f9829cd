/*
 * Reads and writes im_contact rows for a signed-in user through the entity select builder and
 * insert/delete helpers. replace_contacts is the write path: it stamps login_uid on every row,
 * then in one transaction deletes the user's stored contacts, inserts the new list in chunks and
 * commits. update_contact_hide_status finds one contact by room and user and writes only its hide
 * column. Database errors are wrapped into AppError with fixed message prefixes.
 */
#include "repository/im_contact_repository.h"

#include "base/log.h"

namespace zephyn::repository {

namespace {
constexpr std::string_view kTarget = "zephyn_app_lib::repository::im_contact_repository";
// 21 bound values per row; SQLite allows 32766 per statement.
constexpr std::size_t kRowsPerInsert = 1500;
using configuration::sql_text;
using entity::im_contact::Model;
}  // namespace

Result<std::vector<Model>, DbError> find_contacts_by_login_uid(const SqlExecutor& db,
                                                               const std::string& uid) {
  return entity::im_contact_select().eq("login_uid", sql_text(uid)).all(db);
}

Result<void, DbError> delete_contacts_by_login_uid(const SqlExecutor& tx, const std::string& uid) {
  auto r = entity::delete_where(tx, entity::im_contact::kTable, "\"im_contact\".\"login_uid\" = ?",
                                {sql_text(uid)});
  if (!r) return Err(std::move(r).error());
  return {};
}

Result<void, DbError> insert_contacts(const SqlExecutor& tx, const std::vector<Model>& rows) {
  // At 21 values per row, a full chunk binds 31,500 values. For example, 3,200 rows go in three
  // statements of 1,500, 1,500 and 200 rows. No rows means no statement.
  for (std::size_t start = 0; start < rows.size(); start += kRowsPerInsert) {
    const std::size_t end = std::min(rows.size(), start + kRowsPerInsert);
    std::vector<std::vector<entity::SlotView>> views;
    views.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      views.push_back(entity::im_contact::slots(entity::im_contact::to_set_active_model(rows[i])));
    }
    auto r = entity::insert_rows(tx, entity::im_contact::kTable, views);
    if (!r) return Err(std::move(r).error());
  }
  return {};
}

AppResult<void> replace_contacts(const configuration::DatabaseConnection& db,
                                 const std::string& uid, std::vector<Model>& rows) {
  auto failed = [](std::string inner) {
    return Err(AppError::wrapped(
        "[src\\command\\contact_command:97] Failed to save contact data to local database: " +
        inner));
  };
  // Writes into the caller's vector before any database work, so the rows keep the stamped uid
  // even when saving fails.
  for (auto& row : rows) row.login_uid = uid;
  auto tx = configuration::begin_transaction(db);
  if (!tx) return failed(AppError::database(std::move(tx).error()).text());
  // The delete runs first, so reinserting a key that was already stored does not collide with the
  // old row.
  if (auto r = delete_contacts_by_login_uid(*tx, uid); !r)
    return failed("Failed to delete existing contact data: " + r.error().text);
  if (auto r = insert_contacts(*tx, rows); !r)
    return failed("Failed to batch insert contact data: " + r.error().text);
  // A failed commit is wrapped with the same prefix as the other steps.
  if (auto r = tx->commit(); !r) return failed(AppError::database(std::move(r).error()).text());
  return {};
}

Result<std::optional<Model>, DbError> find_contact_by_room(const SqlExecutor& db,
                                                           const std::string& room_id,
                                                           const std::string& uid) {
  return entity::im_contact_select()
      .eq("room_id", sql_text(room_id))
      .eq("login_uid", sql_text(uid))
      .one(db);
}

Result<void, DbError> update_contact_hide(const SqlExecutor& db, const Model& row, bool hide) {
  auto a = entity::im_contact::into_active_model(row);
  a.hide = std::optional<bool>(hide);
  return entity::im_contact::update(db, a);
}

AppResult<void> update_contact_hide_status(const SqlExecutor& db, const std::string& room_id,
                                           bool hide, const std::string& login_uid) {
  logging::info(kTarget, "Updating contact hide status: room_id={}, hide={}, login_uid={}", room_id,
                hide, login_uid);
  auto found = find_contact_by_room(db, room_id, login_uid);
  if (!found)
    return Err(AppError::wrapped_database("Failed to find contact record: " + found.error().text,
                                          found.error()));
  // No matching contact returns success without writing or logging success.
  if (!*found) return {};
  auto r = update_contact_hide(db, **found, hide);
  if (!r)
    return Err(AppError::wrapped_database("Failed to update contact hide status: " + r.error().text,
                                          r.error()));
  logging::info(kTarget, "Successfully updated contact hide status");
  return {};
}

}  // namespace zephyn::repository
