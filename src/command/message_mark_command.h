// Marks on messages (`save_message_mark`): the count of one mark type, stored in the marks of
// every stored copy of the message, whichever user the copy belongs to.
#pragma once

#include <string>

#include "base/async.h"
#include "context/app_data.h"
#include "context/command_registry.h"
#include "im_request_client/model/message_query.h"

namespace zephyn::command {

// Sets entry `markType` of each copy's marks to {markCount, whether the copy belongs to the
// marking user}; a copy without marks gets its first entry. All copies or none change.
Awaitable<CommandResult> run_save_message_mark(AppData data, model::ChatMessageMarkReq req);

// Adds save_message_mark, argument `data`: ChatMessageMarkReq.
void register_message_mark_commands(CommandRegistry& registry);

}  // namespace zephyn::command
