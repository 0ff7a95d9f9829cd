// AI answer records: the question sent to the streaming endpoint and the events posted
// to the front end while the answer arrives.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace zephyn::model {

struct AiMessageRequest {
  std::string conversation_id;
  std::string content;
  std::optional<bool> use_context;
  std::optional<bool> reasoning_enabled;
};

// eventType is "chunk", "error" or "done".
struct AiStreamEvent {
  std::string event_type;
  std::optional<std::string> data;
  std::optional<std::string> error;
  std::string request_id;
};

const json::RecordInfo& describe(json::Tag<AiMessageRequest>);
const json::RecordInfo& describe(json::Tag<AiStreamEvent>);

}  // namespace zephyn::model
