#include "repository/message_page.h"

#include <fmt/format.h>

#include <utility>

#include "entity/src/im_message.h"

namespace zephyn::repository {

using configuration::sql_text;

AppResult<MessagePageRows> read_message_page(const SqlExecutor& db, const std::string& login_uid,
                                             const std::string& room_id, const std::string& cursor,
                                             std::uint32_t page_size) {
  MessagePageRows page;
  auto count = entity::im_message_select()
                   .eq("room_id", sql_text(room_id))
                   .eq("login_uid", sql_text(login_uid))
                   .count(db);
  if (!count)
    return Err(AppError::wrapped_database(
        fmt::format("Failed to query message count: {}", count.error().text), count.error()));
  page.total = *count;

  auto select = entity::im_message_select();
  select.eq("room_id", sql_text(room_id)).eq("login_uid", sql_text(login_uid));
  const std::string id_text = select.qualified("id");
  const std::string id_value = "CAST(" + id_text + " AS INTEGER)";
  // Ordered by integer value, so that ids of different lengths page right, then by the id
  // text: ids that are not numbers, or too large for 64 bits, share one value, and without
  // the second key a page boundary among them would skip some.
  if (!cursor.empty()) {
    const auto bound = sql_text(cursor);
    // The first term lets the index seek; the second settles ties.
    select.filter(id_value + " <= CAST(? AS INTEGER) AND (" + id_value +
                      " < CAST(? AS INTEGER) OR " + id_text + " < ?)",
                  {bound, bound, bound});
  }
  select.order_by(id_value + " DESC").order_by(id_text + " DESC").limit(page_size);
  auto rows = select.all(db);
  if (!rows)
    return Err(AppError::wrapped_database(
        fmt::format("Failed to query message list: {}", rows.error().text), rows.error()));

  if (!rows->empty() && rows->size() >= page_size) {
    page.cursor = rows->back().id;
    page.is_last = false;
  }
  auto paired = query_thumbnail_paths(db, std::move(*rows));
  if (!paired) return Err(AppError::database(std::move(paired).error()));
  page.rows = std::move(*paired);
  return page;
}

}  // namespace zephyn::repository
