/*
 * Shared message-query helpers: builders for SQL fragments (IN lists, a message-type test, OR
 * groups), the per-user chunked key lookup used by the batch hidden-message check, the distinct
 * rooms of a sender, and the paging-index guard. query_by_user issues one statement per user per
 * chunk of at most kKeyLookupChunk values and passes every row to the caller's callback.
 */
#include "repository/im_message_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "repository/message_keys.h"

namespace zephyn::repository {

using configuration::DatabaseConnection;
using configuration::sql_int;
using configuration::sql_text;
using configuration::SqlParams;
using entity::im_message::Model;

namespace detail {

// in_list("id", 3) gives "id IN (?, ?, ?)". query_by_user always passes n of at least 1.
std::string in_list(std::string_view column, std::size_t n) {
  std::string out(column);
  out += " IN (";
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  out += ")";
  return out;
}

Result<void, DbError> query_by_user(
    const SqlExecutor& db, std::string_view sql_head, std::string_view column,
    const std::unordered_map<std::string, std::vector<std::string>>& values,
    const std::function<Result<bool, DbError>(const configuration::Row&)>& on_row) {
  for (const auto& [uid, list] : values) {
    // 950 values for one user give chunks of 400, 400 and 150. The uid is bound first, matching
    // "login_uid = ?" ahead of the IN list.
    for (std::size_t start = 0; start < list.size(); start += kKeyLookupChunk) {
      const std::size_t n = std::min(kKeyLookupChunk, list.size() - start);
      SqlParams params{sql_text(uid)};
      for (std::size_t i = start; i < start + n; ++i) params.push_back(sql_text(list[i]));
      auto r = db.query_each(std::string(sql_head) + "login_uid = ? AND " + in_list(column, n),
                             params, on_row);
      // The first failure stops all remaining chunks and users. Rows already passed to on_row stay
      // processed.
      if (!r) return r;
    }
  }
  return {};
}

}  // namespace detail

SqlCondition message_type_eq(std::uint8_t n) {
  return {entity::im_message_table_ref() + "." + entity::quote("message_type") + " = ?",
          {sql_int(std::int64_t{n})}};
}

// Parameters are appended in condition order, matching the placeholders. An empty list gives "()"
// with no parameters.
SqlCondition any_of(const std::vector<SqlCondition>& conditions) {
  SqlCondition out{"(", {}};
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i) out.sql += " OR ";
    out.sql += conditions[i].sql;
    out.params.insert(out.params.end(), conditions[i].params.begin(), conditions[i].params.end());
  }
  out.sql += ")";
  return out;
}

AppError find_message_error(const DbError& e) {
  return AppError::wrapped_database(fmt::format("Failed to find message: {}", e.text), e);
}

Result<std::vector<std::string>, DbError> rooms_with_messages_from(const SqlExecutor& db,
                                                                   const std::string& login_uid,
                                                                   const std::string& sender) {
  // Row by row, keeping only the rooms: a sender's messages are never all held at once.
  std::vector<std::string> rooms;
  std::unordered_set<std::string> seen;
  auto read = entity::im_message_select()
                  .eq("login_uid", sql_text(login_uid))
                  .eq("uid", sql_text(sender))
                  .each(db, [&](Model&& m) -> Result<bool, DbError> {
                    // The set stores its own copy on insert, so moving the room id afterwards
                    // leaves it intact. Rooms keep their first-seen order.
                    if (seen.insert(m.room_id).second) rooms.push_back(std::move(m.room_id));
                    return true;
                  });
  if (!read) return Err(std::move(read).error());
  return rooms;
}

Result<void, DbError> ensure_paging_index(const DatabaseConnection& db) {
  // Normally made when the database opened (configuration::ensure_message_index makes it).
  if (db.side_table_flags().paging_index_created.load()) return {};
  return configuration::ensure_message_index(db);
}

}  // namespace zephyn::repository
