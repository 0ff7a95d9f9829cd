// The contacts table: the signed-in user's conversations, one row per contact and user.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "entity/src/entity_macros.h"

namespace zephyn::entity::im_contact {

inline constexpr std::string_view kTable = "im_contact";

#define ZEPHYN_IM_CONTACT_COLUMNS(X)                                                   \
  X(Id, id, std::string, String, false)                                                \
  X(DetailId, detail_id, std::string, String, false)                                   \
  X(RoomId, room_id, std::string, String, false)                                       \
  X(ContactType, contact_type, std::optional<std::uint32_t>, Unsigned, true)           \
  X(HotFlag, hot_flag, std::optional<std::uint32_t>, Unsigned, true)                   \
  X(Top, top, std::optional<bool>, Boolean, true)                                      \
  X(Account, account, std::optional<std::string>, String, true)                        \
  X(Operate, operate, std::optional<std::uint32_t>, Unsigned, true)                    \
  X(Remark, remark, std::optional<std::string>, String, true)                          \
  X(MyName, my_name, std::optional<std::string>, String, true)                         \
  X(MuteNotification, mute_notification, std::optional<std::uint32_t>, Unsigned, true) \
  X(Hide, hide, std::optional<bool>, Boolean, true)                                    \
  X(ActiveTime, active_time, std::optional<std::int64_t>, BigInteger, true)            \
  X(Shield, shield, std::optional<bool>, Boolean, true)                                \
  X(Avatar, avatar, std::optional<std::string>, String, true)                          \
  X(ContactName, contact_name, std::optional<std::string>, String, true)               \
  X(Text, text, std::optional<std::string>, String, true)                              \
  X(UnreadCount, unread_count, std::optional<std::uint32_t>, Unsigned, true)           \
  X(CreateTime, create_time, std::optional<std::int64_t>, BigInteger, true)            \
  X(UpdateTime, update_time, std::optional<std::int64_t>, BigInteger, true)            \
  X(LoginUid, login_uid, std::string, String, false)

ZEPHYN_DECLARE_ENTITY(ZEPHYN_IM_CONTACT_COLUMNS)

enum class PrimaryKey { Id, LoginUid };
std::string_view primary_key_iden(PrimaryKey k);
// (id, login_uid) when both key slots hold a value.
std::optional<std::pair<std::string, std::string>> primary_key_values(const ActiveModel& a);
// The key columns as select expressions: "id", "login_uid" (quoted, no table name).
std::vector<std::string> primary_key_columns();
// The quoted table, for statements assembled over many rows.
std::string table_ref();
// UPDATE of the Set slots of the row keyed by the model's (id, login_uid).
Result<void, DbError> update(const SqlExecutor& db, const ActiveModel& a);

// The JSON form: keys in column order ("type" for contact_type, "name" for contact_name),
// absent fields as null, login_uid never written.
nlohmann::ordered_json to_json(const Model& m);
std::string to_json_text(const Model& m);
// Reads that form: "id", "detailId", "roomId" required strings, the rest optional; unknown
// keys are skipped and login_uid stays empty.
Result<Model, std::string> from_json(const nlohmann::json& value);

// The strict reader and writer of the same form, named "struct Model" in failure texts:
// json::decode<Model>(text) refuses repeated keys and wrong kinds, json::encode(m) writes it.
const json::RecordInfo& describe(json::Tag<Model>);

}  // namespace zephyn::entity::im_contact

namespace zephyn::entity {
inline Select<im_contact::Model> im_contact_select() { return im_contact::select(); }
inline std::string im_contact_table_ref() { return im_contact::table_ref(); }
inline Result<im_contact::Model, DbError> im_contact_from_query_result(const Row& row) {
  return im_contact::from_query_result(row);
}
inline ColumnDef im_contact_column_def(im_contact::Column c) { return im_contact::column_def(c); }
inline SlotView im_contact_active_model_get(const im_contact::ActiveModel& a,
                                            im_contact::Column c) {
  return im_contact::get(a, c);
}
inline std::optional<std::pair<std::string, std::string>> im_contact_primary_key_values(
    const im_contact::ActiveModel& a) {
  return im_contact::primary_key_values(a);
}
inline std::vector<std::string> im_contact_primary_key_columns() {
  return im_contact::primary_key_columns();
}
inline std::string_view im_contact_primary_key_iden(im_contact::PrimaryKey k) {
  return im_contact::primary_key_iden(k);
}
}  // namespace zephyn::entity
