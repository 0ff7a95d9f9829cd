/*
 * Synchronises a user's messages from the backend into the local database, at most once per
 * cooldown per user and one run at a time. sync_user_messages resolves the parameters, refuses any
 * uid other than the signed-in one, then takes the request-client lock and a database read lock
 * before calling check_init_and_sync_messages_in. That function checks the cooldown, the run
 * permit and the user's row, then fetches all messages. MessageSyncState keeps each uid's last
 * successful start time under its mutex; check_init_and_sync_messages runs against the
 * process-wide instance.
 */
#include "command/message_sync.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "command/message_fetch.h"
#include "command/message_rows.h"
#include "repository/im_user_repository.h"

namespace zephyn::command {

using im_request_client::ImRequestClient;

// Maps the JSON keys asyncData, fullSync and uid onto the struct's fields; the table is built on
// the first call and reused.
const json::RecordInfo& describe(json::Tag<SyncMessagesParam>) {
  static const json::RecordInfo info =
      json::record("SyncMessagesParam", {json::field<&SyncMessagesParam::async_data>("asyncData"),
                                         json::field<&SyncMessagesParam::full_sync>("fullSync"),
                                         json::field<&SyncMessagesParam::uid>("uid")});
  return info;
}

// A single instance for the whole process; callers of the _in variant can pass a state of their
// own instead.
MessageSyncState& MessageSyncState::shared() {
  static MessageSyncState state;
  return state;
}

// Returns nullopt for a uid that has never finished a run.
std::optional<std::int64_t> MessageSyncState::last_run(const std::string& uid) const {
  std::lock_guard lock(mu_);
  auto it = last_run_.find(uid);
  if (it == last_run_.end()) return std::nullopt;
  return it->second;
}

// Overwrites the uid's earlier entry with the time the run started, not when it ended.
void MessageSyncState::record_run(const std::string& uid, std::int64_t started_ms) {
  std::lock_guard lock(mu_);
  last_run_[uid] = started_ms;
}

Awaitable<AppResult<void>> check_init_and_sync_messages_in(
    MessageSyncState& state, std::string uid, ImRequestClient& client,
    const session::Credentials& credentials, const configuration::DatabaseConnection& db,
    bool async_data, bool full_sync) {
  logging::info(kMessageCommandTarget,
                "Checking user initialization status and fetching messages, uid: {}", uid);
  // This one reading serves both the cooldown check and the recorded start.
  const std::int64_t now = state.clock().now_millis();

  if (!full_sync) {
    // Example: with last = 1000, a call at 1000 + kSyncCooldownMs - 1 is skipped, while a call at
    // exactly 1000 + kSyncCooldownMs runs.
    if (auto last = state.last_run(uid); last && now - *last < kSyncCooldownMs) {
      logging::info(kMessageCommandTarget,
                    "Skip message sync due to cooldown (last={}ms, now={}ms, uid={})", *last, now,
                    uid);
      co_return AppResult<void>{};
    }
  }

  // try_acquire never waits, so an overlapping call reports success at once rather than queueing;
  // the permit is held until this coroutine returns.
  auto permit = state.permit().try_acquire();
  if (!permit) {
    logging::info(kMessageCommandTarget,
                  "Skip message sync because another sync is in progress, uid={}", uid);
    co_return AppResult<void>{};
  }

  auto user = co_await blocking([&] { return repository::find_user_by_id(db, uid); });
  // Without a row (or when it cannot be read) there is nobody to synchronise for, and the
  // cooldown is not started: a sign-in right after still gets its first run.
  if (!user || !*user) co_return AppResult<void>{};

  // Both branches call the same fetch; is_init and full_sync only change the log wording.
  const bool initialising = full_sync || (*user)->is_init;
  if (initialising) {
    logging::info(kMessageCommandTarget,
                  "User {} needs initialization, starting to fetch all messages", uid);
  } else {
    logging::info(kMessageCommandTarget,
                  "User {} incremental/offline message update, async_data: {}", uid, async_data);
  }
  auto fetched =
      co_await fetch_all_messages(client, credentials, db, uid, async_data, state.batch_options);
  if (!fetched) {
    if (initialising) {
      logging::error(kMessageCommandTarget, "Failed to fetch all messages: {}",
                     fetched.error().text());
    } else {
      logging::error(kMessageCommandTarget, "Failed to update offline messages: {}",
                     fetched.error().text());
    }
    co_return fetched;
  }
  // Only a successful fetch starts the cooldown, so a failed run can be retried right away.
  state.record_run(uid, now);
  co_return AppResult<void>{};
}

Awaitable<AppResult<void>> check_init_and_sync_messages(std::string uid, ImRequestClient& client,
                                                        const session::Credentials& credentials,
                                                        const configuration::DatabaseConnection& db,
                                                        bool async_data, bool full_sync) {
  co_return co_await check_init_and_sync_messages_in(
      MessageSyncState::shared(), std::move(uid), client, credentials, db, async_data, full_sync);
}

Awaitable<Result<void, std::string>> sync_user_messages(std::optional<SyncMessagesParam> param,
                                                        AppData data, MessageSyncState& state) {
  // A missing parameter object or field defaults to async_data true and full_sync false.
  const bool async_data = param && param->async_data ? *param->async_data : true;
  const bool full_sync = param && param->full_sync ? *param->full_sync : false;

  std::string signed_in;
  {
    // The session lock is released at the end of the block and is not held during the sync.
    auto session = co_await data.user_session->lock();
    signed_in = session->uid;
  }
  std::string uid = signed_in;
  // An absent or empty uid means the signed-in user.
  if (param && param->uid && !param->uid->empty()) {
    if (*param->uid != signed_in) {
      co_return Err(fmt::format("Cannot synchronise messages of user {}: not the signed-in user",
                                *param->uid));
    }
    uid = *param->uid;
  }

  // The client lock is held until return; the database read lock is released right after the run,
  // before the error is converted to text.
  auto client = co_await data.request_client->lock();
  auto db = co_await data.db->read();
  auto run = co_await check_init_and_sync_messages_in(
      state, std::move(uid), *client, *data.credentials, *db, async_data, full_sync);
  db.unlock();
  if (!run) co_return Err(run.error().text());
  co_return Result<void, std::string>{};
}

}  // namespace zephyn::command
