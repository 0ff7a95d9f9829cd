/*
 * Key tables for the message-query records: the mark request, the history search and its two page
 * replies. The search and both page records embed records described elsewhere: DateRange and
 * PaginationParam from the page model, and MessageResp from the message model. Decoding these
 * records therefore passes through those other tables in turn.
 */
#include "im_request_client/model/message_query.h"

namespace zephyn::model {

using json::field;
using json::record;
using json::RecordInfo;
using json::Tag;

const RecordInfo& describe(Tag<ChatMessageMarkReq>) {
  static const RecordInfo info =
      record("ChatMessageMarkReq", {field<&ChatMessageMarkReq::msg_id>("msgId"),
                                    field<&ChatMessageMarkReq::mark_type>("markType"),
                                    field<&ChatMessageMarkReq::act_type>("actType"),
                                    field<&ChatMessageMarkReq::uid>("uid"),
                                    field<&ChatMessageMarkReq::mark_count>("markCount")});
  return info;
}

// pagination is a plain member rather than an optional like dateRange, and it is not marked
// Defaulted.
const RecordInfo& describe(Tag<ChatHistoryQueryParam>) {
  static const RecordInfo info = record(
      "ChatHistoryQueryParam", {field<&ChatHistoryQueryParam::room_id>("roomId"),
                                field<&ChatHistoryQueryParam::message_type>("messageType"),
                                field<&ChatHistoryQueryParam::search_keyword>("searchKeyword"),
                                field<&ChatHistoryQueryParam::sort_order>("sortOrder"),
                                field<&ChatHistoryQueryParam::date_range>("dateRange"),
                                field<&ChatHistoryQueryParam::pagination>("pagination")});
  return info;
}

// MessagePage answers cursor paging and ChatHistoryPage answers the page-number search. Both carry
// MessageResp lists, but under different keys: list and messages.
const RecordInfo& describe(Tag<MessagePage>) {
  static const RecordInfo info = record(
      "MessagePage", {field<&MessagePage::cursor>("cursor"), field<&MessagePage::is_last>("isLast"),
                      field<&MessagePage::list>("list"), field<&MessagePage::total>("total")});
  return info;
}

const RecordInfo& describe(Tag<ChatHistoryPage>) {
  static const RecordInfo info =
      record("ChatHistoryPage", {field<&ChatHistoryPage::messages>("messages"),
                                 field<&ChatHistoryPage::has_more>("hasMore"),
                                 field<&ChatHistoryPage::current_page>("currentPage")});
  return info;
}

}  // namespace zephyn::model
