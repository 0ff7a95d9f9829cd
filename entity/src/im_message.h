// The messages table: one row per message and signed-in user. `thumbnail_path` exists in the
// table but not here; the message repository reads and writes it with its own statements.
#pragma once

#include "entity/src/entity_macros.h"

namespace zephyn::entity::im_message {

inline constexpr std::string_view kTable = "im_message";

#define ZEPHYN_IM_MESSAGE_COLUMNS(X)                                            \
  X(Id, id, std::string, String, false)                                         \
  X(Uid, uid, std::string, String, false)                                       \
  X(Nickname, nickname, std::optional<std::string>, String, true)               \
  X(RoomId, room_id, std::string, String, false)                                \
  X(SendTime, send_time, std::optional<std::int64_t>, BigInteger, true)         \
  X(MessageType, message_type, std::optional<std::uint8_t>, TinyUnsigned, true) \
  X(Body, body, std::optional<std::string>, String, true)                       \
  X(MessageMarks, message_marks, std::optional<std::string>, String, true)      \
  X(CreateTime, create_time, std::optional<std::int64_t>, BigInteger, true)     \
  X(UpdateTime, update_time, std::optional<std::int64_t>, BigInteger, true)     \
  X(LoginUid, login_uid, std::string, String, false)                            \
  X(SendStatus, send_status, std::string, String, false)                        \
  X(TimeBlock, time_block, std::optional<std::int64_t>, BigInteger, true)

ZEPHYN_DECLARE_ENTITY(ZEPHYN_IM_MESSAGE_COLUMNS)

enum class PrimaryKey { Id, LoginUid };
std::string_view primary_key_iden(PrimaryKey k);
std::optional<std::pair<std::string, std::string>> primary_key_values(const ActiveModel& a);
std::string table_ref();
// The slot's state and value, moved out; the slot is left not set.
SlotView take(ActiveModel& a, Column c);
// The row record, or "Attribute {} is NotSet" for the first slot in column order not set.
Result<Model, DbError> from_active_model(const ActiveModel& a);
// UPDATE of the Set slots of the row keyed by the model's (id, login_uid).
Result<void, DbError> update(const SqlExecutor& db, const ActiveModel& a);

// A DELETE on im_message; the caller adds the condition.
class DeleteMany {
 public:
  DeleteMany& filter(std::string condition, SqlParams params = {});
  DeleteMany& eq(std::string_view column, SqlValue value);
  // The number of rows deleted.
  Result<std::uint64_t, DbError> exec(const SqlExecutor& db) const;

 private:
  std::vector<std::string> conditions_;
  SqlParams params_;
};
DeleteMany delete_many();

// One multi-row INSERT of the models in order; the columns are those holding a value in any
// row (NULL where a row leaves one not set). The key of the last row, or the statement's error.
Result<std::pair<std::string, std::string>, DbError> insert_many(
    const SqlExecutor& db, const std::vector<ActiveModel>& rows);

}  // namespace zephyn::entity::im_message

namespace zephyn::entity {
inline Select<im_message::Model> im_message_select() { return im_message::select(); }
inline std::string im_message_table_ref() { return im_message::table_ref(); }
inline im_message::DeleteMany im_message_delete_many() { return im_message::delete_many(); }
inline Result<std::pair<std::string, std::string>, DbError> insert_im_messages(
    const std::vector<im_message::ActiveModel>& rows, const SqlExecutor& db) {
  return im_message::insert_many(db, rows);
}
inline Result<im_message::Model, DbError> im_message_from_query_result(const Row& row) {
  return im_message::from_query_result(row);
}
inline ColumnDef im_message_column_def(im_message::Column c) { return im_message::column_def(c); }
inline SlotView im_message_active_model_get(const im_message::ActiveModel& a,
                                            im_message::Column c) {
  return im_message::get(a, c);
}
inline SlotView im_message_active_model_take(im_message::ActiveModel& a, im_message::Column c) {
  return im_message::take(a, c);
}
inline Result<im_message::Model, DbError> im_message_from_active_model(
    const im_message::ActiveModel& a) {
  return im_message::from_active_model(a);
}
inline std::optional<std::pair<std::string, std::string>> im_message_primary_key_values(
    const im_message::ActiveModel& a) {
  return im_message::primary_key_values(a);
}
inline std::string_view im_message_primary_key_iden(im_message::PrimaryKey k) {
  return im_message::primary_key_iden(k);
}
}  // namespace zephyn::entity
