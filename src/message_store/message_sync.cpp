/*
 * Decides whether a synchronisation run starts and then starts it. A run for a user is skipped
 * inside the cooldown after that user's last recorded run, unless `full_sync` is set, and it is
 * also skipped while the process-wide permit is taken. MessageSyncState keeps the per-user start
 * times under its mutex. check_init_and_sync_messages_in reads those times, takes the permit,
 * loads the user row on the blocking pool and hands the work to fetch_all_messages. A start time
 * is recorded only after a fetch succeeds, so a failed run can be retried at once.
 */
#include "message_store/message_sync.h"

#include <utility>

#include "base/log.h"
#include "message_store/message_rows.h"
#include "message_store/sync_pipeline.h"
#include "repository/im_user_repository.h"

namespace zephyn::message_store {

using im_request_client::ImRequestClient;

// A user with no recorded run gives none, which check_init_and_sync_messages_in treats as outside
// the cooldown.
std::optional<std::int64_t> MessageSyncState::last_run(const std::string& uid) const {
  std::lock_guard lock(mu_);
  auto it = last_run_.find(uid);
  if (it == last_run_.end()) return std::nullopt;
  return it->second;
}

void MessageSyncState::record_run(const std::string& uid, std::int64_t started_ms) {
  std::lock_guard lock(mu_);
  last_run_[uid] = started_ms;
}

Awaitable<AppResult<void>> check_init_and_sync_messages_in(
    MessageSyncState& state, std::string uid, ImRequestClient& client,
    const session::Credentials& credentials, const configuration::DatabaseConnection& db,
    bool async_data, bool full_sync) {
  logging::info(kMessageLogTarget,
                "Checking user initialization status and fetching messages, uid: {}", uid);
  // Taken before the fetch, so the cooldown counts from the start of this run. A run started at
  // 1000 ms lets the next one through at 11000 ms (11000 − 1000 is not below 10000), however long
  // the run took.
  const std::int64_t now = state.clock().now_millis();

  if (!full_sync) {
    if (auto last = state.last_run(uid); last && now - *last < kSyncCooldownMs) {
      logging::info(kMessageLogTarget,
                    "Skip message sync due to cooldown (last={}ms, now={}ms, uid={})", *last, now,
                    uid);
      co_return AppResult<void>{};
    }
  }

  // When another run holds the permit, the call does not queue behind it: it reports success
  // without fetching and leaves the cooldown untouched.
  auto permit = state.permit().try_acquire();
  if (!permit) {
    logging::info(kMessageLogTarget,
                  "Skip message sync because another sync is in progress, uid={}", uid);
    co_return AppResult<void>{};
  }

  auto user = co_await blocking([&] { return repository::find_user_by_id(db, uid); });
  // Without a row (or when it cannot be read) there is nobody to synchronise for, and the
  // cooldown is not started: a sign-in right after still gets its first run.
  if (!user || !*user) co_return AppResult<void>{};

  // The flag only chooses the log wording; both paths make the same fetch_all_messages call.
  const bool initialising = full_sync || (*user)->is_init;
  if (initialising) {
    logging::info(kMessageLogTarget, "User {} needs initialization, starting to fetch all messages",
                  uid);
  } else {
    logging::info(kMessageLogTarget, "User {} incremental/offline message update, async_data: {}",
                  uid, async_data);
  }
  auto fetched = co_await fetch_all_messages(client, credentials, db, uid, async_data,
                                             state.batch_options, state.large_write);
  if (!fetched) {
    if (initialising) {
      logging::error(kMessageLogTarget, "Failed to fetch all messages: {}", fetched.error().text());
    } else {
      logging::error(kMessageLogTarget, "Failed to update offline messages: {}",
                     fetched.error().text());
    }
    // Returned before record_run, so a failed run does not start the cooldown.
    co_return fetched;
  }
  state.record_run(uid, now);
  co_return AppResult<void>{};
}

}  // namespace zephyn::message_store
