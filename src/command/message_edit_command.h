// Changes to the user's stored messages that the front end asks for: the rewrite of a
// recalled message (`update_message_recall_status`), and the deletion of one message
// (`delete_message`) or of a room's whole history (`delete_room_messages`), each leaving the
// record that keeps the deleted messages from coming back with the next synchronisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/clock.h"
#include "context/app_data.h"
#include "context/command_registry.h"

namespace zephyn::command {

// Type, body and update time of the signed-in user's copy; null, or the error text.
Awaitable<CommandResult> run_update_message_recall_status(AppData data, std::string message_id,
                                                          std::uint8_t message_type,
                                                          std::string message_body,
                                                          Clock& clock = Clock::system());

// Without a room the stored copy names it; a message that is not stored is still recorded as
// deleted when the room is given, so it is refused when it arrives later.
Awaitable<CommandResult> run_delete_message(AppData data, std::string message_id,
                                            std::optional<std::string> room_id,
                                            Clock& clock = Clock::system());

// The number of the user's messages deleted from the room.
Awaitable<CommandResult> run_delete_room_messages(AppData data, std::string room_id,
                                                  Clock& clock = Clock::system());

// `messageId`, `messageType` (0 to 255), `messageBody`.
Awaitable<CommandResult> update_message_recall_status(AppData data, std::string message_id,
                                                      std::uint8_t message_type,
                                                      std::string message_body);
// `messageId`, optional `roomId`.
Awaitable<CommandResult> delete_message(AppData data, std::string message_id,
                                        std::optional<std::string> room_id);
// `roomId`.
Awaitable<CommandResult> delete_room_messages(AppData data, std::string room_id);

void register_message_edit_commands(CommandRegistry& registry);

}  // namespace zephyn::command
