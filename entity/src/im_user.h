// The users table: one row per user known on this device, keyed by the user id alone.
#pragma once

#include <nlohmann/json.hpp>

#include "entity/src/entity_macros.h"

namespace zephyn::entity::im_user {

// The table name passed to the generated statements and to update.
inline constexpr std::string_view kTable = "im_user";

// Each entry gives the enum name, field name, C++ type, column type and a flag. The flag is true
// exactly where the type is std::optional. Entry order is the column order the expanding macros
// use. id and is_init are the only columns that always carry a value, and ip_info holds a whole
// JSON value.
#define ZEPHYN_IM_USER_COLUMNS(X)                                                        \
  X(Id, id, std::string, String, false)                                                  \
  X(UserId, user_id, std::optional<std::int64_t>, BigInteger, true)                      \
  X(Name, name, std::optional<std::string>, String, true)                                \
  X(Avatar, avatar, std::optional<std::string>, String, true)                            \
  X(Email, email, std::optional<std::string>, String, true)                              \
  X(Account, account, std::optional<std::string>, String, true)                          \
  X(Sex, sex, std::optional<std::int32_t>, Integer, true)                                \
  X(OpenId, open_id, std::optional<std::string>, String, true)                           \
  X(ActiveStatus, active_status, std::optional<std::int32_t>, Integer, true)             \
  X(UserStateId, user_state_id, std::optional<std::int64_t>, BigInteger, true)           \
  X(LastOptTime, last_opt_time, std::optional<std::int64_t>, BigInteger, true)           \
  X(IpInfo, ip_info, std::optional<nlohmann::json>, Json, true)                          \
  X(ItemId, item_id, std::optional<std::int64_t>, BigInteger, true)                      \
  X(State, state, std::optional<std::int32_t>, Integer, true)                            \
  X(CreateTime, create_time, std::optional<std::int64_t>, BigInteger, true)              \
  X(UpdateTime, update_time, std::optional<std::int64_t>, BigInteger, true)              \
  X(Password, password, std::optional<std::string>, String, true)                        \
  X(AvatarUpdateTime, avatar_update_time, std::optional<std::int64_t>, BigInteger, true) \
  X(Context, context, std::optional<bool>, Boolean, true)                                \
  X(UserType, user_type, std::optional<std::int32_t>, Integer, true)                     \
  X(IsInit, is_init, bool, Boolean, false)                                               \
  X(Token, token, std::optional<std::string>, String, true)                              \
  X(RefreshToken, refresh_token, std::optional<std::string>, String, true)

// Expands the list into the Model, ActiveModel and Column types and the select, from_query_result,
// column_def and get functions that the wrappers below forward to.
ZEPHYN_DECLARE_ENTITY(ZEPHYN_IM_USER_COLUMNS)

enum class PrimaryKey { Id };
// Only one key column exists, so every PrimaryKey value maps to "id".
std::string_view primary_key_iden(PrimaryKey k);

// UPDATE of the Set slots (never `id`) of the row whose id is the model's `id`;
// no such row is "None of the records are updated".
Result<void, DbError> update(const SqlExecutor& db, const ActiveModel& a);

}  // namespace zephyn::entity::im_user

namespace zephyn::entity {
// These forwarders expose the same calls from the parent namespace under im_user_ prefixed names
// and add no behaviour.
inline Select<im_user::Model> im_user_select() { return im_user::select(); }
inline Result<im_user::Model, DbError> im_user_from_query_result(const Row& row) {
  return im_user::from_query_result(row);
}
inline ColumnDef im_user_column_def(im_user::Column c) { return im_user::column_def(c); }
inline SlotView im_user_active_model_get(const im_user::ActiveModel& a, im_user::Column c) {
  return im_user::get(a, c);
}
inline std::string_view im_user_primary_key_iden(im_user::PrimaryKey k) {
  return im_user::primary_key_iden(k);
}
}  // namespace zephyn::entity
