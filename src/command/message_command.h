// Messages between the local store and the front end: the conversions between stored rows and
// `MessageResp` records, cursor paging of a room (`page_msg`), and the synchronisation runs
// that bring the store up to date from the backend (`sync_messages`, and the run every sign-in
// waits for).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/json.h"
#include "configuration/database.h"
#include "context/app_data.h"
#include "context/command_registry.h"
#include "im_request_client/im_request_client.h"
#include "im_request_client/model/message.h"
#include "im_request_client/model/message_query.h"
#include "im_request_client/model/page.h"
#include "repository/im_message_repository.h"
#include "shell/ipc.h"

namespace zephyn::command {

inline constexpr std::string_view kMessageCommandTarget =
    "zephyn_app_lib::command::message_command";

// --- Rows and records ------------------------------------------------------------------

// The record the front end sees of a stored row: the body parsed (unreadable text becomes
// {"content": text}), the stored thumbnail path merged into an object body, the marks parsed
// (unreadable or empty marks are left out), the send time as createTime.
model::MessageResp message_from_row(repository::MessageRow row,
                                    std::optional<std::string> old_msg_id);

// The row stored for a record: status "success", the body and marks as compact JSON text, the
// thumbnail path found in the body.
repository::MessageRow message_resp_to_row(model::MessageResp record, const std::string& login_uid);

// The stored marks text: an object of mark type -> {count, userMarked}.
Result<model::MessageMarks, std::string> parse_message_marks(std::string_view text);

// Stable, ascending by send time; a row without one counts as 0.
void sort_rows_by_send_time(std::vector<repository::MessageRow>& rows);

// The top-level "thumbnailPath" text of an object body, else its "thumbnail_path" text (only
// when "thumbnailPath" is missing).
std::optional<std::string> extract_thumbnail_path(const std::optional<nlohmann::json>& body);

// A reply that is a declared record (a page of message records, say), written in its
// declared field order instead of the sorted keys of a plain JSON object.
template <class T>
nlohmann::json reply_record(const T& record) {
  return shell::raw_json(json::encode(record));
}

// --- Paging ------------------------------------------------------------------------------

// One page of the signed-in user's messages in a room: highest ids first by integer value,
// listed in send-time order, {"cursor", "isLast", "list", "total"}.
Awaitable<CommandResult> run_page_msg(AppData data, model::CursorPageMessageParam param);

// --- Synchronisation ---------------------------------------------------------------------

struct SyncMessagesParam {
  std::optional<bool> async_data;  // absent: true
  std::optional<bool> full_sync;   // absent: false
  std::optional<std::string> uid;  // absent or empty: the signed-in user
};
const json::RecordInfo& describe(json::Tag<SyncMessagesParam>);

// Runs are skipped within this long of the last run that fetched for the same user.
inline constexpr std::int64_t kSyncCooldownMs = 10'000;

// What the runs share: the clock, one permit for the whole process, and per user the start
// time of the last run that fetched from the backend.
class MessageSyncState {
 public:
  explicit MessageSyncState(Clock& clock = Clock::system()) : clock_(&clock) {}
  MessageSyncState(const MessageSyncState&) = delete;
  MessageSyncState& operator=(const MessageSyncState&) = delete;

  // The one the program uses.
  static MessageSyncState& shared();

  Clock& clock() const { return *clock_; }
  Semaphore& permit() { return permit_; }
  std::optional<std::int64_t> last_run(const std::string& uid) const;
  void record_run(const std::string& uid, std::int64_t started_ms);

  // How the fetched rows are saved (time limit and clock; tests shorten or replace them).
  repository::BatchSaveOptions batch_options;

 private:
  Clock* clock_;
  Semaphore permit_{1};
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> last_run_;
};

// One fetch of the user's message list and its storage in one transaction; clears is_init
// when that commits. The caller holds the request client and a read lock of `db`.
Awaitable<AppResult<void>> fetch_all_messages(im_request_client::ImRequestClient& client,
                                              const configuration::DatabaseConnection& db,
                                              std::string uid, bool async_data,
                                              const repository::BatchSaveOptions& batch = {});

// A synchronisation run unless the user's cooldown or another run holds it back; without an
// im_user row nothing is fetched. The caller holds the request client and a read lock of
// `db` for the whole call, as the sign-in does.
Awaitable<AppResult<void>> check_init_and_sync_messages(std::string uid,
                                                        im_request_client::ImRequestClient& client,
                                                        const configuration::DatabaseConnection& db,
                                                        bool async_data, bool full_sync);
Awaitable<AppResult<void>> check_init_and_sync_messages_in(
    MessageSyncState& state, std::string uid, im_request_client::ImRequestClient& client,
    const configuration::DatabaseConnection& db, bool async_data, bool full_sync);

// Resolves the param, takes the request client then the database read lock, and runs.
// A uid other than the signed-in user's is refused: the run would stamp rows and store
// renewed tokens under that id.
Awaitable<Result<void, std::string>> sync_user_messages(
    std::optional<SyncMessagesParam> param, AppData data,
    MessageSyncState& state = MessageSyncState::shared());

// --- Front-end commands --------------------------------------------------------------------

Awaitable<CommandResult> page_msg(CommandContext ctx);  // argument `param`: CursorPageMessageParam
Awaitable<CommandResult> sync_messages(
    CommandContext ctx);  // argument `param`: optional SyncMessagesParam

// Adds this module's front-end commands.
void register_message_commands(CommandRegistry& registry);

}  // namespace zephyn::command
