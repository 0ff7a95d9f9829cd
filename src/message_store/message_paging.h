// Cursor paging of a room's stored messages: the page the front end reads and the read ahead
// a large synchronisation run makes of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "configuration/database.h"
#include "im_request_client/model/page.h"
#include "repository/im_message_repository.h"

namespace zephyn::message_store {

// One page of `uid`'s messages in a room as reply text: highest ids first by integer value,
// listed in send-time order, {"cursor", "isLast", "list", "total"}. All of the page's work in
// one call, made on the blocking pool: each hop between threads is a handover that a busy
// machine can make slow. Blocks.
AppResult<std::string> page_reply_text(const configuration::DatabaseConnection& db,
                                       const std::string& uid,
                                       const model::CursorPageMessageParam& param);

// Makes the paging index when it is missing; a failure is logged and pages are read without
// it. Blocks.
void prepare_paging_index(const configuration::DatabaseConnection& db);

// The page size prime_page_reads() reads: the front end's usual page of a room.
inline constexpr std::uint32_t kPrimedPageSize = 20;

// Reads the first page of `room_id` the way page_msg does and drops it, so that what a first
// page needs (its statements prepared on the connection, the code and memory it runs through,
// the upper index levels in the connection's cache) is ready before the user asks for one.
// Failures are left to the page request that follows. Blocks.
void prime_page_reads(const configuration::DatabaseConnection& db, const std::string& uid,
                      const std::string& room_id);

// Time blocks of a page in send-time order: the first row opens one; every later row with a
// send time gets the block its room gives it (the whole room, not the page, decides).
AppResult<std::vector<std::optional<std::int64_t>>> page_time_blocks(
    const configuration::DatabaseConnection& db, const std::string& uid,
    const std::vector<repository::MessageRow>& rows);

}  // namespace zephyn::message_store
