// One page of a room's stored messages, read by cursor: the rows, the room's total, and where
// the next page starts.
//
// Blocks: callers on the runtime use blocking().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "configuration/database.h"
#include "repository/im_message_repository.h"

namespace zephyn::repository {

struct MessagePageRows {
  std::uint64_t total = 0;       // the user's rows in the room
  std::vector<MessageRow> rows;  // highest ids first, each with its stored thumbnail path
  std::string cursor;            // the last row's id when the page is full, else empty
  bool is_last = true;
};

// Up to `page_size` of the user's messages in `room_id` whose ids are below `cursor` (all of
// them for an empty cursor), ordered by the id's integer value and then its text. Fails with
// "Failed to query message count: {}" or "Failed to query message list: {}".
AppResult<MessagePageRows> read_message_page(const SqlExecutor& db, const std::string& login_uid,
                                             const std::string& room_id, const std::string& cursor,
                                             std::uint32_t page_size);

}  // namespace zephyn::repository
