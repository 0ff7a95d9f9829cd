/*
 * Reads and writes im_room_member rows scoped to the signed-in user through login_uid. Counting
 * and paging list a room's members, with pages ordered by last_opt_time descending and an
 * exclusive before cursor. save_my_room_name sets the user's own name in a room: it looks up the
 * row whose uid and login_uid both equal the user and updates my_name. Otherwise it inserts a new
 * row with id "room_uid" through an upsert that rewrites only my_name on conflict.
 */
#include "repository/im_room_member_repository.h"

#include <fmt/format.h>

#include "base/log.h"

namespace zephyn::repository {

namespace {
constexpr std::string_view kTarget = "zephyn_app_lib::repository::im_room_member_repository";
using configuration::sql_text;
using entity::im_room_member::Model;
}  // namespace

Result<std::uint64_t, DbError> count_room_members(const SqlExecutor& db, const std::string& room_id,
                                                  const std::string& uid) {
  return entity::im_room_member_select()
      .eq("room_id", sql_text(room_id))
      .eq("login_uid", sql_text(uid))
      .count(db);
}

Result<std::vector<Model>, DbError> find_room_members_page(const SqlExecutor& db,
                                                           const std::string& room_id,
                                                           const std::string& uid,
                                                           std::optional<std::int64_t> before,
                                                           std::uint64_t limit) {
  auto select = entity::im_room_member_select();
  select.eq("room_id", sql_text(room_id)).eq("login_uid", sql_text(uid));
  // The cursor is exclusive: before = 500 returns rows with last_opt_time below 500, newest first.
  if (before) select.lt("last_opt_time", configuration::sql_int(*before));
  select.order_by_desc("last_opt_time").limit(limit);
  return select.all(db);
}

Result<std::optional<Model>, DbError> find_own_member_row(const SqlExecutor& db,
                                                          const std::string& room_id,
                                                          const std::string& uid) {
  // The user's own row is the one where the member uid and login_uid are both the user's uid.
  return entity::im_room_member_select()
      .eq("room_id", sql_text(room_id))
      .eq("uid", sql_text(uid))
      .eq("login_uid", sql_text(uid))
      .one(db);
}

Result<void, DbError> update_member_my_name(const SqlExecutor& db, const Model& row,
                                            const std::string& name) {
  // Starts from the stored row, so only my_name is set for the update.
  auto a = entity::im_room_member_into_active_model(row);
  a.my_name = std::optional<std::string>(name);
  return entity::im_room_member::update(db, a);
}

// Copies every field of v. room_id, uid and my_name are wrapped as set optional values.
Result<void, DbError> insert_member_row(const SqlExecutor& db, const MemberRowValues& v) {
  entity::im_room_member::ActiveModel a;
  a.id = v.id;
  a.room_id = std::optional<std::string>(v.room_id);
  a.uid = std::optional<std::string>(v.uid);
  a.my_name = std::optional<std::string>(v.my_name);
  a.last_opt_time = v.last_opt_time;
  a.name = v.name;
  a.login_uid = v.login_uid;
  return entity::im_room_member::insert(db, a);
}

Result<void, DbError> insert_or_update_member_name(const SqlExecutor& db,
                                                   const MemberRowValues& v) {
  // On a clash of (id, login_uid), only my_name is replaced and every other stored column keeps
  // its value. SQLite accepts this conflict target only when a unique index or key covers exactly
  // those columns.
  auto r = db.execute(
      "INSERT INTO \"im_room_member\" (\"id\", \"room_id\", \"uid\", \"my_name\", "
      "\"last_opt_time\", \"name\", \"login_uid\") VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (\"id\", \"login_uid\") DO UPDATE SET \"my_name\" = excluded.\"my_name\"",
      {sql_text(v.id), sql_text(v.room_id), sql_text(v.uid), sql_text(v.my_name),
       configuration::sql_int(v.last_opt_time), sql_text(v.name), sql_text(v.login_uid)});
  if (!r) return Err(std::move(r).error());
  return {};
}

AppResult<void> save_my_room_name(const SqlExecutor& db, const std::string& room_id,
                                  const std::string& uid, const std::string& my_name,
                                  std::int64_t now_seconds) {
  auto found = find_own_member_row(db, room_id, uid);
  // This is wrapped as a plain AppError, without the database error attached as
  // update_contact_hide_status attaches it.
  if (!found)
    return Err(AppError::wrapped("Failed to query room member record: " + found.error().text));
  if (*found) {
    logging::debug(kTarget, "Found room member record: {}",
                   entity::im_room_member::debug_text(**found));
    auto r = update_member_my_name(db, **found, my_name);
    if (!r) return Err(AppError::wrapped("Failed to update room member record: " + r.error().text));
    logging::info(kTarget, "Successfully updated member room member information");
    return {};
  }
  logging::debug(kTarget,
                 "Room member record not found, creating new record for room_id: {}, uid: {}",
                 room_id, uid);
  // For room "r1" and uid "u9" the id is "r1_u9". name is empty, login_uid is the uid, and
  // last_opt_time is the caller's now_seconds.
  MemberRowValues values{
      fmt::format("{}_{}", room_id, uid), room_id, uid, my_name, now_seconds, std::string(), uid};
  auto r = insert_or_update_member_name(db, values);
  if (!r)
    return Err(AppError::wrapped("Failed to insert new room member record: " + r.error().text));
  logging::info(kTarget, "Successfully created new room member record with my_name");
  return {};
}

}  // namespace zephyn::repository
