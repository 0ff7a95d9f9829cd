// Cursor paging of a room's stored messages for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "context/app_data.h"
#include "context/command_context.h"
#include "im_request_client/model/page.h"
#include "repository/im_message_repository.h"

namespace zephyn::command {

// One page of the signed-in user's messages in a room: highest ids first by integer value,
// listed in send-time order, {"cursor", "isLast", "list", "total"}.
Awaitable<CommandResult> run_page_msg(AppData data, model::CursorPageMessageParam param);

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
Result<std::vector<std::optional<std::int64_t>>, std::string> page_time_blocks(
    const configuration::DatabaseConnection& db, const std::string& uid,
    const std::vector<repository::MessageRow>& rows);

}  // namespace zephyn::command
