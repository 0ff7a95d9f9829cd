// One page of the chat-history search as the reply's text, {"messages", "hasMore",
// "currentPage"}, read and written on the blocking side.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "configuration/database.h"
#include "repository/chat_history_repository.h"

namespace zephyn::message_store {

// The page written straight from the statement's rows: each message's record is written from
// the row's columns, its body copied as it is stored when parsing and writing it again would
// give the same bytes. A row it cannot write so goes through message_from_row; a row the
// entity's reader would refuse sends the whole page to history_page_through_records, so that
// the text and the failures are always that one's (a failed select fails as there).
// `page` is the page number the reply names; the page is not the last when it is full.
// `ahead_of_log`, when set, is called once the select has run (or failed), before anything the
// page writes to the log.
AppResult<std::string> history_page_text(const configuration::SqlExecutor& db,
                                         const repository::ChatHistoryQuery& query,
                                         std::uint32_t page,
                                         const std::function<void()>& ahead_of_log = nullptr);

// The same page through the stored rows, their MessageResp records and the page record.
AppResult<std::string> history_page_through_records(const configuration::SqlExecutor& db,
                                                    const repository::ChatHistoryQuery& query,
                                                    std::uint32_t page);

}  // namespace zephyn::message_store
