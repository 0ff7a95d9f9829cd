#include "command/message_command.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "command/message_paging.h"
#include "command/message_sync.h"
#include "im_request_client/model/page.h"

namespace zephyn::command {

Awaitable<CommandResult> page_msg(CommandContext ctx) {
  auto data = ctx.app_data();
  if (!data) co_return Err(data.error());
  auto param = ctx.arg<model::CursorPageMessageParam>("param");
  if (!param) co_return Err(param.error());
  co_return co_await run_page_msg(std::move(*data), std::move(*param));
}

Awaitable<CommandResult> sync_messages(CommandContext ctx) {
  auto data = ctx.app_data();
  if (!data) co_return Err(data.error());
  auto param = ctx.arg<std::optional<SyncMessagesParam>>("param");
  if (!param) co_return Err(param.error());
  auto run = co_await sync_user_messages(std::move(*param), std::move(*data));
  if (!run) co_return Err(std::move(run).error());
  co_return nlohmann::json(nullptr);
}

void register_message_commands(CommandRegistry& registry) {
  registry.add_async("page_msg", &page_msg);
  registry.add_async("sync_messages", &sync_messages);
}

}  // namespace zephyn::command
