// The front-end commands over stored messages: `page_msg` and `sync_messages`. The work is
// done by the message store (src/message_store): its paging and its synchronisation runs.
#pragma once

#include <optional>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "context/app_data.h"
#include "context/command_context.h"
#include "context/command_registry.h"
#include "im_request_client/model/page.h"
#include "message_store/message_sync.h"

namespace zephyn::command {

struct SyncMessagesParam {
  std::optional<bool> async_data;  // absent: true
  std::optional<bool> full_sync;   // absent: false
  std::optional<std::string> uid;  // absent or empty: the signed-in user
};
const json::RecordInfo& describe(json::Tag<SyncMessagesParam>);

// One page of the signed-in user's messages in a room: highest ids first by integer value,
// listed in send-time order, {"cursor", "isLast", "list", "total"}.
Awaitable<CommandResult> run_page_msg(AppData data, model::CursorPageMessageParam param);

// Resolves the param, takes the request client then the database read lock, and runs.
// A uid other than the signed-in user's is refused: the run would stamp rows and store
// renewed tokens under that id.
Awaitable<AppResult<>> sync_user_messages(std::optional<SyncMessagesParam> param, AppData data,
                                          message_store::MessageSyncState& state);

// The command of that name: sync_user_messages with the reply's form.
Awaitable<CommandResult> sync_messages(AppData data, std::optional<SyncMessagesParam> param,
                                       CommandContext ctx);

// Adds this module's front-end commands.
void register_message_commands(CommandRegistry& registry);

}  // namespace zephyn::command
