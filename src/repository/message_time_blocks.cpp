// Time blocks of stored messages: where a room's conversation resumes after a gap.
#include <fmt/format.h>

#include "entity/src/row_reader.h"
#include "repository/im_message_repository.h"

namespace zephyn::repository {

using configuration::sql_int;
using configuration::sql_text;

// Returns 1 when the user has no earlier message in the room, the gap in milliseconds when it
// reaches kTimeBlockGapMs, and none otherwise. For example, with the previous message at t and
// this one at t + kTimeBlockGapMs, the gap equals the threshold and is returned.
AppResult<std::optional<std::int64_t>> check_time_block(const SqlExecutor& db,
                                                        const std::string& room_id,
                                                        const std::string& id,
                                                        const std::string& login_uid,
                                                        std::int64_t send_time) {
  auto select = entity::im_message_select();
  select.eq("room_id", sql_text(room_id))
      .eq("login_uid", sql_text(login_uid))
      .filter(select.qualified("id") + " <> ?", {sql_text(id)})
      .lt("send_time", sql_int(send_time))
      .order_by_desc("send_time");
  auto previous = select.one(db);
  if (!previous)
    return Err(AppError::wrapped_database(
        fmt::format("Failed to find last message: {}", previous.error().text), previous.error()));
  // The 1 marks the room's first message; it is not a gap.
  if (!*previous) return std::optional<std::int64_t>(1);
  const auto& before = (*previous)->send_time;
  if (!before) return std::optional<std::int64_t>();
  const std::int64_t gap = send_time - *before;
  if (gap >= kTimeBlockGapMs) return std::optional<std::int64_t>(gap);
  return std::optional<std::int64_t>();
}

Result<std::optional<std::int64_t>, DbError> newest_send_time(const SqlExecutor& db,
                                                              const std::string& room_id,
                                                              const std::string& login_uid) {
  auto row = db.query_one(
      "SELECT \"im_message\".\"send_time\" FROM \"im_message\" WHERE \"im_message\".\"room_id\" = "
      "? AND "
      "\"im_message\".\"login_uid\" = ? ORDER BY \"im_message\".\"send_time\" DESC LIMIT 1",
      {sql_text(room_id), sql_text(login_uid)});
  if (!row) return Err(std::move(row).error());
  // No row gives none. A stored NULL send time also reads as none; in SQLite NULLs sort last in
  // descending order, so this happens only when every matching row has NULL.
  if (!*row) return std::optional<std::int64_t>();
  return entity::read_column<std::optional<std::int64_t>>(**row, "send_time");
}

}  // namespace zephyn::repository
