// The message-list reply read without a parse tree. A list of a million messages is a reply of
// hundreds of megabytes; as a tree it costs many times that. Here one pass over the text reads
// the envelope and notes, for each record of `data`, where its text lies and its send time (the
// key the records are stored in), so that the records can be decoded a few at a time, in that
// order, and dropped once stored.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_runtime.h"
#include "base/result.h"
#include "im_request_client/http_client.h"
#include "im_request_client/im_request_client.h"
#include "im_request_client/model/message.h"

namespace zephyn::im_request_client {

// Where one record of the list lies in the reply text.
struct MessageListEntry {
  std::int64_t send_time = 0;  // message.sendTime, 0 when absent or null
  std::uint64_t begin = 0;
  std::uint32_t size = 0;
};

// The reply body together with the records' places in it.
struct MessageListText {
  std::string body;
  std::vector<MessageListEntry> entries;  // in list order
  // Why the records cannot be read, when they cannot (`data` is not a list of records, say);
  // found before any record is handed out.
  std::optional<std::string> refusal;

  std::string_view text_of(const MessageListEntry& e) const {
    return std::string_view(body).substr(e.begin, e.size);
  }
  // Reorders the entries by send time, stably, as the records are stored.
  void sort_by_send_time();
  // Decodes one record as the strict decoder reads any typed record.
  Result<model::MessageResp, std::string> decode(const MessageListEntry& e) const;
};

// The envelope with `data` left as text (absent when missing or null): the same members,
// refusals and failures as parse_api_result gives.
struct MessageListEnvelope {
  std::optional<bool> success;
  std::optional<std::int32_t> code;
  std::optional<std::string> msg;
  std::optional<std::string> version;
  std::optional<MessageListText> data;
};

// Reads the envelope of `response`, taking its body.
Result<MessageListEnvelope, HttpError> parse_message_list_envelope(HttpResponse& response);

using MessageListResult = Result<std::optional<MessageListText>, RequestError>;

// The message-list request through the usual envelope decisions (token renewal and resend
// included), its `data` read as above.
MessageListResult fetch_message_list_blocking(ImRequestClient& client,
                                              const std::string& body_json);

Awaitable<MessageListResult> fetch_message_list(ImRequestClient& client,
                                                std::optional<nlohmann::json> body);

}  // namespace zephyn::im_request_client
