/*
 * Implements three changes to the signed-in user's stored messages: rewriting a recalled message,
 * deleting one message, and deleting a room's messages. Each run_ function copies the uid under
 * the session lock, then holds the database read lock for the rest of the call. It does the
 * repository work on the blocking pool, stamped with the clock's current milliseconds, and logs
 * the outcome. Each replies with null or a count, or with the error's text. The registered
 * wrappers pass no clock, so they use the default system clock.
 */
#include "command/message_edit_command.h"

#include <utility>

#include "base/log.h"
#include "repository/message_edit_repository.h"

namespace zephyn::command {

namespace {

constexpr std::string_view kTarget = "zephyn_app_lib::command::message_command";

// Returns a copy, so the session lock is released before the caller takes the database lock.
Awaitable<std::string> signed_in_uid(const AppData& data) {
  auto session = co_await data.user_session->lock();
  co_return session->uid;
}

}  // namespace

Awaitable<CommandResult> run_update_message_recall_status(AppData data, std::string message_id,
                                                          std::uint8_t message_type,
                                                          std::string message_body, Clock& clock) {
  const std::string uid = co_await signed_in_uid(data);
  // Held until the function returns, across the blocking update.
  auto db = co_await data.db->read();
  logging::info(kTarget, "[RECALL] Updating message recall status in database, message_id: {}",
                message_id);
  auto updated = co_await blocking([&] {
    // The update time is read when the blocking call runs, not when the command arrived.
    return repository::update_message_recall(*db, message_id, uid, message_type, message_body,
                                             clock.now_millis());
  });
  if (!updated) {
    const std::string text = updated.error().text();
    logging::error(kTarget, "❌ [RECALL] Failed to update message recall status: {}", text);
    co_return Err(text);
  }
  logging::info(kTarget,
                "[RECALL] Successfully updated message recall status in database, message_id: {}",
                message_id);
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> run_delete_message(AppData data, std::string message_id,
                                            std::optional<std::string> room_id, Clock& clock) {
  const std::string uid = co_await signed_in_uid(data);
  auto db = co_await data.db->read();

  std::string room;
  // A given room is used as it stands, even for a message that is not stored, so its deletion can
  // still be recorded.
  if (room_id) {
    room = std::move(*room_id);
  } else {
    auto stored =
        co_await blocking([&] { return repository::find_message_room(*db, message_id, uid); });
    // A failed lookup reports the database error; a row that is not found, or has no room, gets
    // the fixed text instead.
    if (!stored) co_return Err(AppError::database(std::move(stored).error()).text());
    if (!*stored) co_return Err(std::string("消息不存在或房间信息缺失"));
    room = std::move(**stored);
  }

  auto deleted = co_await blocking([&] {
    // Deletion and its record happen in one repository call, whose error says which step failed.
    return repository::delete_message_recorded(*db, message_id, room, uid, clock.now_millis());
  });
  if (!deleted) {
    const std::string text = AppError::database(deleted.error().error).text();
    // Only a failed record step names the room in the log.
    if (deleted.error().step == repository::DeletionStep::Record) {
      logging::error(kTarget, "Failed to record deletion for message {} in room {}: {}", message_id,
                     room, text);
    } else {
      logging::error(kTarget, "Failed to delete message {}: {}", message_id, text);
    }
    co_return Err(text);
  }
  logging::info(kTarget, "Deleted message {} for current user {} from local database", message_id,
                uid);
  co_return nlohmann::json(nullptr);
}

Awaitable<CommandResult> run_delete_room_messages(AppData data, std::string room_id, Clock& clock) {
  const std::string uid = co_await signed_in_uid(data);
  auto db = co_await data.db->read();
  auto deleted = co_await blocking(
      [&] { return repository::delete_room_recorded(*db, room_id, uid, clock.now_millis()); });
  if (!deleted) {
    const std::string text = AppError::database(deleted.error().error).text();
    // Each failing step (the room's last message id, the delete, the clear record) gets its own
    // log line; the reply text is the same form for all three.
    switch (deleted.error().step) {
      case repository::DeletionStep::MaxId:
        logging::error(kTarget, "Failed to query last message id for room {}: {}", room_id, text);
        break;
      case repository::DeletionStep::Delete:
        logging::error(kTarget, "Failed to delete messages for room {}: {}", room_id, text);
        break;
      case repository::DeletionStep::Record:
        logging::error(kTarget, "Failed to record room clear for room {} (user {}): {}", room_id,
                       uid, text);
        break;
    }
    co_return Err(text);
  }
  logging::info(kTarget, "Deleted {} messages for room {} (user {})", *deleted, room_id, uid);
  // Replies with the count as a JSON number; 12 rows deleted gives 12.
  co_return nlohmann::json(*deleted);
}

Awaitable<CommandResult> update_message_recall_status(AppData data, std::string message_id,
                                                      std::uint8_t message_type,
                                                      std::string message_body) {
  // No clock is passed, so the default system clock stamps the change.
  return run_update_message_recall_status(std::move(data), std::move(message_id), message_type,
                                          std::move(message_body));
}

Awaitable<CommandResult> delete_message(AppData data, std::string message_id,
                                        std::optional<std::string> room_id) {
  return run_delete_message(std::move(data), std::move(message_id), std::move(room_id));
}

Awaitable<CommandResult> delete_room_messages(AppData data, std::string room_id) {
  return run_delete_room_messages(std::move(data), std::move(room_id));
}

void register_message_edit_commands(CommandRegistry& registry) {
  // The argument names are the JSON keys the front end sends; messageType must fit in 0 to 255.
  registry.add_async<&update_message_recall_status>(
      command_name::update_message_recall_status, arg<std::string, "messageId">,
      arg<std::uint8_t, "messageType">, arg<std::string, "messageBody">);
  registry.add_async<&delete_message>(command_name::delete_message, arg<std::string, "messageId">,
                                      arg<std::optional<std::string>, "roomId">);
  registry.add_async<&delete_room_messages>(command_name::delete_room_messages,
                                            arg<std::string, "roomId">);
}

}  // namespace zephyn::command
