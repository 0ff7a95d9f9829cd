/*
 * Reads one page of a room's messages for a user and writes it as the reply's JSON.
 * page_reply_text makes sure the paging index exists and reads the page. It then sorts the rows by
 * send time and only after that works out each row's time block, because page_time_blocks pairs
 * blocks with rows by position. prime_page_reads runs that same path for a room with a default
 * cursor and discards the text, so only the reads themselves remain.
 */
#include "message_store/message_paging.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "im_request_client/model/message_query.h"
#include "message_store/message_rows.h"
#include "repository/message_page.h"

namespace zephyn::message_store {

using repository::MessageRow;

namespace {

AppResult<repository::MessagePageRows> read_page(const configuration::DatabaseConnection& db,
                                                 const std::string& uid,
                                                 const model::CursorPageMessageParam& param) {
  // A failure to create the index is only logged by prepare_paging_index, so the page is still
  // read without it.
  prepare_paging_index(db);
  auto page = repository::read_message_page(db, uid, param.room_id, param.base.cursor,
                                            param.base.page_size);
  if (!page) return Err(std::move(page).error());
  return std::move(*page);
}

}  // namespace

void prepare_paging_index(const configuration::DatabaseConnection& db) {
  if (auto indexed = repository::ensure_paging_index(db); !indexed) {
    logging::warn(kMessageLogTarget, "Failed to create the message paging index: {}",
                  indexed.error().text);
  }
}

// The rows, re-ordered by send time, with their time blocks.
AppResult<std::string> page_reply_text(const configuration::DatabaseConnection& db,
                                       const std::string& uid,
                                       const model::CursorPageMessageParam& param) {
  auto page = read_page(db, uid, param);
  if (!page) return Err(std::move(page).error());
  // The sort must come before page_time_blocks, because the loop below matches blocks to rows by
  // index.
  sort_rows_by_send_time(page->rows);
  auto blocks = page_time_blocks(db, uid, page->rows);
  if (!blocks) return Err(std::move(blocks).error());

  model::MessagePage reply;
  reply.cursor = std::move(page->cursor);
  reply.is_last = page->is_last;
  reply.total = page->total;
  reply.list.reserve(page->rows.size());
  for (std::size_t i = 0; i < page->rows.size(); ++i) {
    auto record = message_from_row(std::move(page->rows[i]), std::nullopt);
    record.time_block = (*blocks)[i];
    reply.list.push_back(std::move(record));
  }
  return json::encode(reply);
}

AppResult<std::vector<std::optional<std::int64_t>>> page_time_blocks(
    const configuration::DatabaseConnection& db, const std::string& uid,
    const std::vector<MessageRow>& rows) {
  std::vector<std::optional<std::int64_t>> blocks;
  blocks.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = rows[i].model;
    // The first row always opens block 1. Each later row with a send time asks the database for
    // its block, and a row without one keeps its stored time_block.
    if (i == 0) {
      blocks.emplace_back(1);
    } else if (m.send_time) {
      auto block = repository::check_time_block(db, m.room_id, m.id, uid, *m.send_time);
      // A single failed lookup fails the whole page; no partial list of blocks is returned.
      if (!block) return Err(std::move(block).error());
      blocks.push_back(*block);
    } else {
      blocks.push_back(m.time_block);
    }
  }
  return blocks;
}

void prime_page_reads(const configuration::DatabaseConnection& db, const std::string& uid,
                      const std::string& room_id) {
  // Only the room and the page size are set; the cursor keeps its default value.
  model::CursorPageMessageParam param;
  param.room_id = room_id;
  // Both the text and any error are dropped, because only the reads matter here.
  param.base.page_size = kPrimedPageSize;
  (void)page_reply_text(db, uid, param);
}

}  // namespace zephyn::message_store
