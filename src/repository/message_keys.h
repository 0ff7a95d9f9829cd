// Keys of stored messages and statements over many of them, shared by the files of the message
// repository; not for use outside src/repository.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "configuration/database.h"
#include "repository/im_message_repository.h"

namespace zephyn::repository::detail {

// The log target of the message repository.
inline constexpr std::string_view kMessageRepositoryTarget =
    "zephyn_app_lib::repository::im_message_repository";

inline std::string key_of(const std::string& id, const std::string& login_uid) {
  std::string k;
  k.reserve(id.size() + login_uid.size() + 1);
  k += id;
  k += '\0';  // neither part can be confused with the other
  k += login_uid;
  return k;
}

// "(p AND q) OR (p AND q) ..." over `count` keys, the column names written by `column`.
template <class Column>
std::string key_chain(std::size_t count, Column&& column) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += " OR ";
    out += "(" + column("id") + " = ? AND " + column("login_uid") + " = ?)";
  }
  return out;
}

// "column IN (?, ?, ...)" with n placeholders.
std::string in_list(std::string_view column, std::size_t n);

// Runs `sql_head` + "login_uid = ? AND <column> IN (...)" for every user of `values` (values
// grouped by user, in chunks), handing each result row to `on_row`.
Result<void, DbError> query_by_user(
    const SqlExecutor& db, std::string_view sql_head, std::string_view column,
    const std::unordered_map<std::string, std::vector<std::string>>& values,
    const std::function<Result<bool, DbError>(const configuration::Row&)>& on_row);

// The hidden rule for a whole batch with a few statements instead of one or two per row: the
// deletion rows of the batch's ids and the clear records of its rooms, per user, then the same
// test as is_message_hidden row by row.
Result<std::vector<bool>, DbError> hidden_flags(const SqlExecutor& db,
                                                const std::vector<MessageRow>& rows);

}  // namespace zephyn::repository::detail
