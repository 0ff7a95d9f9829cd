// The room members table: members of group rooms, one row per member and signed-in user.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "entity/src/entity_macros.h"

namespace zephyn::entity::im_room_member {

inline constexpr std::string_view kTable = "im_room_member";

#define ZEPHYN_IM_ROOM_MEMBER_COLUMNS(X)                                          \
  X(Id, id, std::string, String, false)                                           \
  X(RoomId, room_id, std::optional<std::string>, String, true)                    \
  X(Uid, uid, std::optional<std::string>, String, true)                           \
  X(Account, account, std::optional<std::string>, String, true)                   \
  X(MyName, my_name, std::optional<std::string>, String, true)                    \
  X(ActiveStatus, active_status, std::optional<std::uint8_t>, TinyUnsigned, true) \
  X(GroupRole, group_role, std::optional<std::int64_t>, BigInteger, true)         \
  X(LocPlace, loc_place, std::optional<std::string>, String, true)                \
  X(LastOptTime, last_opt_time, std::int64_t, BigInteger, false)                  \
  X(CreateTime, create_time, std::optional<std::int64_t>, BigInteger, true)       \
  X(Name, name, std::string, String, false)                                       \
  X(Avatar, avatar, std::optional<std::string>, String, true)                     \
  X(UserStateId, user_state_id, std::optional<std::string>, String, true)         \
  X(LoginUid, login_uid, std::string, String, false)

ZEPHYN_DECLARE_ENTITY(ZEPHYN_IM_ROOM_MEMBER_COLUMNS)

enum class PrimaryKey { Id, LoginUid };
std::string_view primary_key_iden(PrimaryKey k);
std::optional<std::pair<std::string, std::string>> primary_key_values(const ActiveModel& a);
// The select expression of the column at `position`, or none past the last column.
std::optional<std::string> select_exprs(std::size_t position);
// UPDATE of the Set slots of the row keyed by the model's (id, login_uid).
Result<void, DbError> update(const SqlExecutor& db, const ActiveModel& a);

// The JSON form for the front end: keys in column order, group_role as "roleId",
// absent fields as null, login_uid not written.
nlohmann::ordered_json to_json(const Model& m);
// The same form as a described record, for json::encode (named "struct Model").
const json::RecordInfo& describe(json::Tag<Model>);
// "Model { id: \"1\", room_id: Some(\"r\"), ... }", every field in column order.
std::string debug_text(const Model& m);

}  // namespace zephyn::entity::im_room_member

namespace zephyn::entity {
inline Select<im_room_member::Model> im_room_member_select() { return im_room_member::select(); }
inline Result<im_room_member::Model, DbError> im_room_member_from_query_result(const Row& row) {
  return im_room_member::from_query_result(row);
}
inline ColumnDef im_room_member_column_def(im_room_member::Column c) {
  return im_room_member::column_def(c);
}
inline SlotView im_room_member_active_model_get(const im_room_member::ActiveModel& a,
                                                im_room_member::Column c) {
  return im_room_member::get(a, c);
}
inline im_room_member::ActiveModel im_room_member_into_active_model(
    const im_room_member::Model& m) {
  return im_room_member::into_active_model(m);
}
inline std::optional<std::pair<std::string, std::string>> im_room_member_primary_key_values(
    const im_room_member::ActiveModel& a) {
  return im_room_member::primary_key_values(a);
}
inline std::optional<std::string> im_room_member_select_exprs(std::size_t position) {
  return im_room_member::select_exprs(position);
}
inline std::string_view im_room_member_primary_key_iden(im_room_member::PrimaryKey k) {
  return im_room_member::primary_key_iden(k);
}
}  // namespace zephyn::entity
