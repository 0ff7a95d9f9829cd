#include "repository/im_room_member_repository.h"

namespace zephyn::repository {

namespace {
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
  if (before) select.lt("last_opt_time", configuration::sql_int(*before));
  select.order_by_desc("last_opt_time").limit(limit);
  return select.all(db);
}

Result<std::optional<Model>, DbError> find_own_member_row(const SqlExecutor& db,
                                                          const std::string& room_id,
                                                          const std::string& uid) {
  return entity::im_room_member_select()
      .eq("room_id", sql_text(room_id))
      .eq("uid", sql_text(uid))
      .eq("login_uid", sql_text(uid))
      .one(db);
}

Result<void, DbError> update_member_my_name(const SqlExecutor& db, const Model& row,
                                            const std::string& name) {
  auto a = entity::im_room_member_into_active_model(row);
  a.my_name = std::optional<std::string>(name);
  return entity::im_room_member::update(db, a);
}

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

}  // namespace zephyn::repository
