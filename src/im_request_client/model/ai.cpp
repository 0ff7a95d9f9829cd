/*
 * Binds the two AI records to their camelCase JSON keys for the json layer. Each describe builds
 * its RecordInfo once, on the first call, as a function-local static, and returns that same object
 * on every later call.
 */
#include "im_request_client/model/ai.h"

namespace zephyn::model {

using json::field;
using json::record;
using json::RecordInfo;
using json::Tag;

const RecordInfo& describe(Tag<AiMessageRequest>) {
  using R = AiMessageRequest;
  static const RecordInfo info = record(
      "AiMessageRequest",
      {field<&R::conversation_id>("conversationId"), field<&R::content>("content"),
       field<&R::use_context>("useContext"), field<&R::reasoning_enabled>("reasoningEnabled")});
  return info;
}

const RecordInfo& describe(Tag<AiStreamEvent>) {
  using R = AiStreamEvent;
  static const RecordInfo info =
      record("AiStreamEvent", {field<&R::event_type>("eventType"), field<&R::data>("data"),
                               field<&R::error>("error"), field<&R::request_id>("requestId")});
  return info;
}

}  // namespace zephyn::model
