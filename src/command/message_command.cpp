/*
 * Registers the `page_msg` and `sync_messages` front-end commands. `page_msg` copies the signed-in
 * uid under the session lock and has the message store render one room page as text under the
 * database read lock. `sync_messages` resolves its optional parameters and checks the uid. It then
 * runs the store's init-and-sync under the request client lock and the database read lock, with
 * the sync state taken from the command context. Both commands release the session lock before
 * they take any other lock.
 */
#include "command/message_command.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "message_store/message_paging.h"
#include "shell/ipc.h"

namespace zephyn::command {

// Maps the JSON keys asyncData, fullSync and uid onto the param's fields, built once on the first
// call.
const json::RecordInfo& describe(json::Tag<SyncMessagesParam>) {
  static const json::RecordInfo info =
      json::record("SyncMessagesParam", {json::field<&SyncMessagesParam::async_data>("asyncData"),
                                         json::field<&SyncMessagesParam::full_sync>("fullSync"),
                                         json::field<&SyncMessagesParam::uid>("uid")});
  return info;
}

Awaitable<CommandResult> run_page_msg(AppData data, model::CursorPageMessageParam param) {
  std::string uid;
  {
    auto session = co_await data.user_session->lock();
    uid = session->uid;
  }

  // One read lock through the page and its time-block checks, so both see one database.
  AppResult<std::string> text = Err(AppError::wrapped(""));
  {
    auto db = co_await data.db->read();
    text = co_await blocking([&] { return message_store::page_reply_text(*db, uid, param); });
  }
  // Only the error's text reaches the front end.
  if (!text) co_return Err(text.error().text());
  co_return shell::raw_json(std::move(*text));
}

Awaitable<AppResult<>> sync_user_messages(std::optional<SyncMessagesParam> param, AppData data,
                                          message_store::MessageSyncState& state) {
  // With the param absent or a field absent, async is true and full sync false; {"asyncData":
  // false} gives false.
  const bool async_data = param && param->async_data ? *param->async_data : true;
  const bool full_sync = param && param->full_sync ? *param->full_sync : false;

  std::string signed_in;
  {
    auto session = co_await data.user_session->lock();
    signed_in = session->uid;
  }
  std::string uid = signed_in;
  // An empty uid counts as none, so the signed-in user is used.
  if (param && param->uid && !param->uid->empty()) {
    if (*param->uid != signed_in) {
      co_return fail(AppError::Kind::InvalidArgument,
                     fmt::format("Cannot synchronise messages of user {}: not the signed-in user",
                                 *param->uid));
    }
    uid = *param->uid;
  }

  // The request client is locked before the database read lock, and both stay held for the whole
  // run.
  auto client = co_await data.request_client->lock();
  auto db = co_await data.db->read();
  auto run = co_await message_store::check_init_and_sync_messages_in(
      state, std::move(uid), *client, *data.credentials, *db, async_data, full_sync);
  // The read lock is dropped as soon as the run ends, before the result is turned into a reply.
  db.unlock();
  if (!run) co_return Err(std::move(run).error());
  co_return AppResult<>{};
}

Awaitable<CommandResult> sync_messages(AppData data, std::optional<SyncMessagesParam> param,
                                       CommandContext ctx) {
  auto run = co_await sync_user_messages(std::move(param), std::move(data),
                                         ctx.services().get<message_store::MessageSyncState>());
  if (!run) co_return Err(run.error().text());
  // Success replies with JSON null.
  co_return nlohmann::json(nullptr);
}

void register_message_commands(CommandRegistry& registry) {
  registry.add_async<&run_page_msg>(command_name::page_msg,
                                    arg<model::CursorPageMessageParam, "param">);
  // The parameter is optional, so a call may leave `param` out.
  registry.add_async<&sync_messages>(command_name::sync_messages,
                                     arg<std::optional<SyncMessagesParam>, "param">);
}

}  // namespace zephyn::command
