/*
 * Gives the json layer the key tables of the chat message records, plus three helpers for the
 * stored columns. Message sits inside MessageResp and MessageMarks sits inside Message, so
 * decoding a reply walks MessageResp, then FromUser and Message, then each MessageMark, through
 * these same tables. The three helpers pass straight to json::encode and json::decode, so column
 * text and wire text share one format.
 */
#include "im_request_client/model/message.h"

namespace zephyn::model {

using json::field;
using json::record;
using json::RecordInfo;
using json::Tag;

const RecordInfo& describe(Tag<FromUser>) {
  static const RecordInfo info =
      record("FromUser", {field<&FromUser::uid>("uid"), field<&FromUser::nickname>("nickname")});
  return info;
}

const RecordInfo& describe(Tag<MessageMark>) {
  static const RecordInfo info =
      record("MessageMark",
             {field<&MessageMark::count>("count"), field<&MessageMark::user_marked>("userMarked")});
  return info;
}

// messageMarks is an unordered_map keyed by text, so its entries come out in whatever order the
// map iterates.
const RecordInfo& describe(Tag<Message>) {
  static const RecordInfo info =
      record("Message", {field<&Message::id>("id"), field<&Message::room_id>("roomId"),
                         field<&Message::type>("type"), field<&Message::body>("body"),
                         field<&Message::message_marks>("messageMarks"),
                         field<&Message::send_time>("sendTime")});
  return info;
}

const RecordInfo& describe(Tag<MessageResp>) {
  static const RecordInfo info = record(
      "MessageResp",
      {field<&MessageResp::create_id>("createId"), field<&MessageResp::create_time>("createTime"),
       field<&MessageResp::update_id>("updateId"), field<&MessageResp::update_time>("updateTime"),
       field<&MessageResp::from_user>("fromUser"), field<&MessageResp::message>("message"),
       field<&MessageResp::old_msg_id>("oldMsgId"), field<&MessageResp::time_block>("timeBlock")});
  return info;
}

// Only id is a plain string here; the other six members are optionals, so how an absent value
// reads and writes follows the json layer's optional handling.
const RecordInfo& describe(Tag<ChatMessageReq>) {
  static const RecordInfo info =
      record("ChatMessageReq",
             {field<&ChatMessageReq::id>("id"), field<&ChatMessageReq::room_id>("roomId"),
              field<&ChatMessageReq::msg_type>("msgType"), field<&ChatMessageReq::body>("body"),
              field<&ChatMessageReq::skip>("skip"), field<&ChatMessageReq::is_temp>("isTemp"),
              field<&ChatMessageReq::is_push_message>("isPushMessage")});
  return info;
}

const RecordInfo& describe(Tag<FileUser>) {
  static const RecordInfo info = record(
      "FileUser", {field<&FileUser::id>("id"), field<&FileUser::name>("name"),
                   field<&FileUser::avatar>("avatar"), field<&FileUser::is_online>("isOnline")});
  return info;
}

std::string encode_message_marks(const MessageMarks& marks) { return json::encode(marks); }

Result<MessageMarks, std::string> decode_message_marks(std::string_view text) {
  return json::decode<MessageMarks>(text);
}

// The optional itself is handed to json::encode, not its value, so json::encode decides how an
// absent body is written.
std::string encode_body(const std::optional<nlohmann::json>& body) { return json::encode(body); }

}  // namespace zephyn::model
