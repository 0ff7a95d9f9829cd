// Looking through the user's stored messages: the chat-history search of one room
// (`query_chat_history`) and the statistics shown while debugging (`debug_message_stats`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "context/app_data.h"
#include "context/command_registry.h"
#include "im_request_client/model/message_query.h"

namespace zephyn::command {

// One page of a room's messages, {"messages", "hasMore", "currentPage"}.
Awaitable<CommandResult> run_query_chat_history(AppData data, model::ChatHistoryQueryParam param);
// Its quick start: the same page, read and written out on the blocking pool, when the user's
// session and the database are free to take at once; declines otherwise (and for a page that
// needs no read or a keyword refused), leaving the call to run_query_chat_history.
std::optional<BlockingReply> start_query_chat_history(AppData data,
                                                      model::ChatHistoryQueryParam param);

// {"sample_file_messages", "total_messages", "type_0" ... "type_10"}, keys sorted, the type
// counts only where not 0.
Awaitable<CommandResult> run_debug_message_stats(AppData data);

// The sampled body as shown: at most 200 bytes, cut at a character boundary, then "...".
std::string body_preview(std::string_view body);

// An optional text as the search logs write it: None, or Some("text") with quotes escaped.
std::string option_text(const std::optional<std::string>& value);

// Adds query_chat_history (argument `param`: ChatHistoryQueryParam) and debug_message_stats.
void register_chat_history_commands(CommandRegistry& registry);

}  // namespace zephyn::command
