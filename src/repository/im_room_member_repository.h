// Members of group rooms as stored for the signed-in user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "configuration/database.h"
#include "entity/src/im_room_member.h"

namespace zephyn::repository {

using configuration::SqlExecutor;

// Number of members of `room_id` stored for `uid`.
Result<std::uint64_t, DbError> count_room_members(const SqlExecutor& db, const std::string& room_id,
                                                  const std::string& uid);

// Members of `room_id` for `uid`, newest last_opt_time first, only those before `before` when
// given, at most `limit` rows.
Result<std::vector<entity::im_room_member::Model>, DbError> find_room_members_page(
    const SqlExecutor& db, const std::string& room_id, const std::string& uid,
    std::optional<std::int64_t> before, std::uint64_t limit);

// The signed-in user's own member row in `room_id` (uid and login_uid both `uid`).
Result<std::optional<entity::im_room_member::Model>, DbError> find_own_member_row(
    const SqlExecutor& db, const std::string& room_id, const std::string& uid);

// Writes only my_name into the stored row with the row's (id, login_uid).
Result<void, DbError> update_member_my_name(const SqlExecutor& db,
                                            const entity::im_room_member::Model& row,
                                            const std::string& name);

// The columns a new own member row is written with; the others are stored as NULL.
struct MemberRowValues {
  std::string id;
  std::string room_id;
  std::string uid;
  std::string my_name;
  std::int64_t last_opt_time = 0;
  std::string name;
  std::string login_uid;
};
Result<void, DbError> insert_member_row(const SqlExecutor& db, const MemberRowValues& values);
// The same insert, but a row stored meanwhile under the same (id, login_uid) gets my_name
// instead of failing the statement.
Result<void, DbError> insert_or_update_member_name(const SqlExecutor& db,
                                                   const MemberRowValues& values);

// Records `my_name` in the signed-in user's own row of `room_id`: updates only my_name of the
// row when there is one, else creates it (id "{room_id}_{uid}", last_opt_time `now_seconds`,
// name empty). Fails with "Failed to query room member record: {}", "Failed to update room
// member record: {}" or "Failed to insert new room member record: {}".
AppResult<void> save_my_room_name(const SqlExecutor& db, const std::string& room_id,
                                  const std::string& uid, const std::string& my_name,
                                  std::int64_t now_seconds);

}  // namespace zephyn::repository
