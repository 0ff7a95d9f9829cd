// The search of the user's messages that carry files.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "repository/im_message_repository.h"

namespace zephyn::repository {

using configuration::DatabaseConnection;
using configuration::sql_text;
using configuration::SqlParams;

// Filters the user's messages by optional room, type set and keyword, newest first, then takes one
// page. Each row comes with its thumbnail path. A failed select is wrapped as "查询文件消息失败".
AppResult<std::vector<MessageRow>> search_file_messages(
    const SqlExecutor& db, const std::string& login_uid, const std::optional<std::string>& room_id,
    const std::optional<std::vector<std::uint8_t>>& message_types,
    const std::optional<std::string>& keyword, std::uint32_t page, std::uint32_t page_size) {
  static constexpr std::string_view kPaths[] = {
      "$.fileName",     "$.file_name",     "$.name",   "$.originalFileName",
      "$.originalName", "$.original_name", "$.title",  "$.fileTitle",
      "$.url",          "$.downloadUrl",   "$.content"};

  auto select = entity::im_message_select();
  select.eq("login_uid", sql_text(login_uid));
  if (room_id) select.eq("room_id", sql_text(*room_id));
  if (message_types) {
    std::vector<SqlCondition> each;
    for (auto t : *message_types) each.push_back(message_type_eq(t));
    // A type list that is present but empty filters with "0" and matches nothing, whereas an
    // absent list matches every type.
    if (each.empty()) {
      select.filter("0", {});
    } else {
      auto any = any_of(each);
      select.filter(std::move(any.sql), std::move(any.params));
    }
  }
  if (keyword) {
    // A keyword that is blank after trimming adds no filter.
    auto trimmed = text::trim(*keyword);
    if (!trimmed.empty()) {
      // Member values and body are both lower-cased, so the match ignores case. For example, "
      // PDF " becomes "%pdf%", bound twelve times: eleven paths plus the body.
      const std::string pattern = "%" + text::to_lower(trimmed) + "%";
      std::string group;
      SqlParams params;
      // A body that is not JSON is matched as text only: JSON_EXTRACT would fail the search.
      for (auto path : kPaths) {
        group += fmt::format(
            "LOWER(CASE WHEN json_valid(body) THEN JSON_EXTRACT(body, '{}') END) LIKE ? OR ", path);
        params.push_back(sql_text(pattern));
      }
      group += "LOWER(body) LIKE ?";
      params.push_back(sql_text(pattern));
      select.filter("(" + group + ")", std::move(params));
    }
  }
  select.order_by_desc("send_time").limit(page_size).offset(file_page_offset(page, page_size));

  // The thumbnail paths come with the rows, read by the same statement.
  auto rows = select_with_thumbnail_paths(db, std::move(select));
  if (!rows)
    return Err(AppError::wrapped_database(fmt::format("查询文件消息失败: {}", rows.error().text),
                                          rows.error()));
  return std::move(*rows);
}

std::uint64_t file_page_offset(std::uint32_t page, std::uint32_t page_size) {
  // Pages 0 and 1 both give the first page.
  const std::uint64_t index = page == 0 ? 0 : page - 1;
  // Taken in 64 bits: in 32 a large page wrapped round and returned early pages again.
  const std::uint64_t offset = index * page_size;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped to INT64_MAX, the largest value a signed 64-bit binding holds.
  return std::min(offset, kMax);
}

// The flag belongs to the connection's side-table flags, so the statement runs once per connection
// until it succeeds. A failure leaves the flag false, so the next call tries again. Concurrent
// first calls may both run it; IF NOT EXISTS makes a repeat harmless.
Result<void, DbError> ensure_file_search_index(const DatabaseConnection& db) {
  auto& created = db.side_table_flags().file_search_index_created;
  if (created.load()) return {};
  auto r = db.execute(
      "CREATE INDEX IF NOT EXISTS idx_im_message_login_type_time "
      "ON im_message (login_uid, message_type, send_time)");
  if (!r) return Err(std::move(r).error());
  created.store(true);
  return {};
}

}  // namespace zephyn::repository
