// The front-end commands over stored messages: `page_msg` and `sync_messages`. The work is
// done by message_paging and message_sync; the rows and records they exchange are mapped in
// message_rows.
#pragma once

#include "base/async.h"
#include "context/command_context.h"
#include "context/command_registry.h"

namespace zephyn::command {

Awaitable<CommandResult> page_msg(CommandContext ctx);  // argument `param`: CursorPageMessageParam
Awaitable<CommandResult> sync_messages(
    CommandContext ctx);  // argument `param`: optional SyncMessagesParam

// Adds this module's front-end commands.
void register_message_commands(CommandRegistry& registry);

}  // namespace zephyn::command
