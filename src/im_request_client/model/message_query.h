// Arguments and replies of the front end's message queries and edits: a mark on a message,
// a search through one room's stored history, and the pages of stored messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "im_request_client/model/message.h"
#include "im_request_client/model/page.h"

namespace zephyn::model {

// One mark count of a message, as the marking user sees it.
struct ChatMessageMarkReq {
  std::string msg_id;
  std::int32_t mark_type = 0;  // its decimal text keys the marks map
  std::uint8_t act_type = 0;   // read and checked, never acted on
  std::string uid;             // the marking user
  std::uint32_t mark_count = 0;
};

// A search of a room's stored messages by kind, keyword and time window, one page at a time.
struct ChatHistoryQueryParam {
  std::string room_id;
  std::optional<std::string> message_type;  // "file", "image", anything else: every type
  std::optional<std::string> search_keyword;
  std::optional<std::string> sort_order;  // "asc": oldest first; else newest first
  std::optional<DateRange> date_range;
  PaginationParam pagination;
};

// Reply of the cursor paging of a room's stored messages.
struct MessagePage {
  std::string cursor;  // empty on the last page
  bool is_last = true;
  std::vector<MessageResp> list;
  std::uint64_t total = 0;
};

// Reply of the chat-history search.
struct ChatHistoryPage {
  std::vector<MessageResp> messages;
  bool has_more = false;
  std::uint32_t current_page = 0;  // as requested
};

const json::RecordInfo& describe(json::Tag<ChatMessageMarkReq>);
const json::RecordInfo& describe(json::Tag<ChatHistoryQueryParam>);
const json::RecordInfo& describe(json::Tag<MessagePage>);
const json::RecordInfo& describe(json::Tag<ChatHistoryPage>);

}  // namespace zephyn::model
