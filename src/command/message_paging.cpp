/*
 * Serves `page_msg` from stored rows. read_page ensures the paging index exists and reads one
 * cursor page, then the rows are sorted by send time. page_time_blocks then gives each row its
 * time block, and the rows become reply records carrying the page's cursor, isLast flag and total.
 * The page read and the time-block checks each take their own database read lock, which is
 * released between them.
 */
#include "command/message_paging.h"

#include <utility>

#include "base/log.h"
#include "command/message_rows.h"
#include "im_request_client/model/message_query.h"
#include "repository/message_page.h"

namespace zephyn::command {

using repository::MessageRow;

namespace {

Result<repository::MessagePageRows, std::string> read_page(
    const configuration::DatabaseConnection& db, const std::string& uid,
    const model::CursorPageMessageParam& param) {
  // A missing index only logs a warning; the page is still read without it.
  if (auto indexed = repository::ensure_paging_index(db); !indexed) {
    logging::warn(kMessageCommandTarget, "Failed to create the message paging index: {}",
                  indexed.error().text);
  }
  auto page = repository::read_message_page(db, uid, param.room_id, param.base.cursor,
                                            param.base.page_size);
  if (!page) return Err(page.error().text());
  return std::move(*page);
}

}  // namespace

Result<std::vector<std::optional<std::int64_t>>, std::string> page_time_blocks(
    const configuration::DatabaseConnection& db, const std::string& uid,
    const std::vector<MessageRow>& rows) {
  std::vector<std::optional<std::int64_t>> blocks;
  blocks.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = rows[i].model;
    // The first row of a page always opens a block with value 1, whatever the room's earlier
    // history.
    if (i == 0) {
      blocks.emplace_back(1);
    } else if (m.send_time) {
      // Later rows ask the repository, with the row's room, id and send time, so the whole room
      // decides the block.
      auto block = repository::check_time_block(db, m.room_id, m.id, uid, *m.send_time);
      if (!block) return Err(block.error().text());
      blocks.push_back(*block);
    } else {
      // A row without a send time keeps its stored block.
      blocks.push_back(m.time_block);
    }
  }
  return blocks;
}

Awaitable<CommandResult> run_page_msg(AppData data, model::CursorPageMessageParam param) {
  std::string uid;
  {
    auto session = co_await data.user_session->lock();
    uid = session->uid;
  }

  Result<repository::MessagePageRows, std::string> page = Err(std::string());
  {
    auto db = co_await data.db->read();
    page = co_await blocking([&] { return read_page(*db, uid, param); });
  }
  if (!page) co_return Err(std::move(page).error());
  // Sorting comes before the block checks, since each block is computed against the row's place in
  // this order.
  sort_rows_by_send_time(page->rows);

  // All checks of the page in one trip to the blocking pool, under one read lock.
  Result<std::vector<std::optional<std::int64_t>>, std::string> blocks = Err(std::string());
  {
    // A second read lock is taken; the first was released after the page read.
    auto db = co_await data.db->read();
    blocks = co_await blocking([&] { return page_time_blocks(*db, uid, page->rows); });
  }
  if (!blocks) co_return Err(std::move(blocks).error());

  model::MessagePage reply;
  reply.cursor = std::move(page->cursor);
  reply.is_last = page->is_last;
  reply.total = page->total;
  reply.list.reserve(page->rows.size());
  for (std::size_t i = 0; i < page->rows.size(); ++i) {
    auto record = message_from_row(std::move(page->rows[i]), std::nullopt);
    // blocks[i] belongs to rows[i], because both come from the same sorted vector.
    record.time_block = (*blocks)[i];
    reply.list.push_back(std::move(record));
  }
  co_return reply_record(reply);
}

}  // namespace zephyn::command
