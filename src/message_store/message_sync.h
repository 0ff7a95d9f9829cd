// Synchronisation runs that bring the local store up to date from the backend: what the runs
// share (cooldown per user, one run at a time) and the run every sign-in and `sync_messages`
// start. Each run is the pipeline of sync_pipeline.h.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "im_request_client/im_request_client.h"
#include "message_store/large_write.h"
#include "repository/im_message_repository.h"
#include "session/credentials.h"

namespace zephyn::message_store {

// Runs are skipped within this long of the last run that fetched for the same user.
inline constexpr std::int64_t kSyncCooldownMs = 10'000;

// What the runs share: the clock, one permit for the whole process, and per user the start
// time of the last run that fetched from the backend.
class MessageSyncState {
 public:
  explicit MessageSyncState(Clock& clock = Clock::system()) : clock_(&clock) {}
  MessageSyncState(const MessageSyncState&) = delete;
  MessageSyncState& operator=(const MessageSyncState&) = delete;

  Clock& clock() const { return *clock_; }
  Semaphore& permit() { return permit_; }
  std::optional<std::int64_t> last_run(const std::string& uid) const;
  void record_run(const std::string& uid, std::int64_t started_ms);

  // How the fetched rows are saved (time limit and clock; tests shorten or replace them).
  repository::BatchSaveOptions batch_options;
  // What a run does around a large write.
  LargeWritePolicy large_write;

 private:
  Clock* clock_;
  Semaphore permit_{1};
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> last_run_;
};

// A synchronisation run unless the user's cooldown or another run holds it back; without an
// im_user row nothing is fetched. The caller holds the request client and a read lock of
// `db` for the whole call, as the sign-in does; a renewed pair is taken from `credentials`.
Awaitable<AppResult<void>> check_init_and_sync_messages_in(
    MessageSyncState& state, std::string uid, im_request_client::ImRequestClient& client,
    const session::Credentials& credentials, const configuration::DatabaseConnection& db,
    bool async_data, bool full_sync);

}  // namespace zephyn::message_store
