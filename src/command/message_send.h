// Storing and sending messages: the local save under the message-save lock with its retry
// while the database is locked (`save_msg`), and `send_msg`, which stores the message as
// pending, answers at once and delivers it to the backend in a task of its own; that task
// records the outcome on the row and tells the front end on one of two channels.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "context/app_data.h"
#include "context/command_context.h"
#include "context/command_registry.h"
#include "im_request_client/im_request_client.h"
#include "im_request_client/model/message.h"
#include "repository/im_message_repository.h"
#include "session/session.h"
#include "shell/ipc.h"

namespace zephyn::command {

// --- Local save --------------------------------------------------------------------------

// At most this many attempts; the wait after failed attempt n (from 1) is n times the step.
inline constexpr int kSaveAttempts = 3;
inline constexpr std::chrono::milliseconds kSaveRetryStep{80};

// Whether a failed save is worth another attempt: SQLite reported the database busy or a
// table locked (primary result code), whatever the text says.
bool is_database_locked(const AppError& error);

struct SavedRow {
  repository::MessageRow row;     // as save_message handed it back
  bool stored = false;            // false: the message is hidden, nothing was written
  std::filesystem::path db_path;  // the database file the attempt ran in
};

// One attempt's database work on the current connection: begin, store, commit.
using SaveAttempt = std::function<AppResult<repository::SavedMessage>(
    const configuration::DatabaseConnection& db, repository::MessageRow row)>;

// Begin, store_message, commit; the transaction rolls back on any failure.
AppResult<repository::SavedMessage> save_in_transaction(const configuration::DatabaseConnection& db,
                                                        repository::MessageRow row);

struct SaveRetryOptions {
  Clock* clock = nullptr;  // the system clock when null
  SaveAttempt attempt;     // save_in_transaction when empty
};

// Stores the row under `message_save_lock` and a read lock of `db`, retrying a locked or busy
// database (waits of 80 then 160 ms, with both locks released). `label` names the caller in
// the log lines. The failure is the last attempt's error.
Awaitable<AppResult<SavedRow>> save_with_lock_retry(std::string label, repository::MessageRow row,
                                                    AppData data, SaveRetryOptions options = {});

// --- Delivery ----------------------------------------------------------------------------

// What a delivery owns; it never looks back at the command that started it.
struct DeliveryHandOver {
  repository::MessageRow row;  // the pending row as stored
  model::ChatMessageReq request;
  std::string uid;                // the sender, signed in when the command ran
  std::string local_id;           // the row's id as the front end chose it
  std::filesystem::path db_path;  // the database file the row went to
  session::Session session;       // the sender's: the client, the pair and the database
  shell::Channel success_channel;
  shell::Channel error_channel;
};

// Posts the message, stores a renewed token pair, records "success" or "fail" on the row and
// posts exactly one channel message: the stored record on the success channel when the
// backend's copy of the message is stored, and the local id on the error channel otherwise
// (the backend refused it or could not be reached, its reply has no message or no id, the id
// is another message's, or the row cannot be recorded). When the pair belongs to another user
// (signed in meanwhile) nothing is sent and the row stays "pending"; when the sender's
// database is no longer the current one nothing is written.
Awaitable<void> deliver_message_to_backend(DeliveryHandOver hand_over);

// --- Commands ----------------------------------------------------------------------------

// save_msg without the bridge: the record stored for the signed-in user as "success".
Awaitable<CommandResult> run_save_msg(AppData data, model::MessageResp record,
                                      SaveRetryOptions options = {});

// send_msg without the bridge: the pending row (send, create and update time from one reading
// of `clock`) stored, the delivery started on the executor this call runs on, null replied.
Awaitable<CommandResult> run_send_msg(AppData data, model::ChatMessageReq request,
                                      shell::Channel success_channel, shell::Channel error_channel,
                                      SaveRetryOptions options = {});

// argument `data`: MessageResp
Awaitable<CommandResult> save_msg(AppData data, model::MessageResp record);
// arguments `data`: ChatMessageReq, channels `successChannel` and `errorChannel`
Awaitable<CommandResult> send_msg(AppData data, model::ChatMessageReq request,
                                  shell::Channel success_channel, shell::Channel error_channel);

// Adds save_msg and send_msg.
void register_message_send_commands(CommandRegistry& registry);

}  // namespace zephyn::command
