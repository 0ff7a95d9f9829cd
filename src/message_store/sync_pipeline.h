// One synchronisation run as a pipeline of named stages: fetch (the user's message list, and a
// renewed pair saved for the user) → decode and time blocks (one chunk at a time) → store in
// chunks (one transaction that also clears is_init) → after the run. What the run does around
// a large write is the LargeWritePolicy's.
#pragma once

#include <string>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "im_request_client/im_request_client.h"
#include "message_store/large_write.h"
#include "repository/im_message_repository.h"
#include "session/credentials.h"

namespace zephyn::message_store {

// What one run works with, handed from stage to stage. The caller holds the request client
// and a read lock of `db` for the whole run.
struct SyncRun {
  im_request_client::ImRequestClient& client;
  const session::Credentials& credentials;
  const configuration::DatabaseConnection& db;
  std::string uid;
  bool async_data = true;
  repository::BatchSaveOptions batch;
  LargeWritePolicy large_write;
};

// Runs the stages; clears is_init when the store commits. `run` outlives the call.
Awaitable<AppResult<void>> run_sync_pipeline(const SyncRun& run);

// The pipeline over the given parts.
Awaitable<AppResult<void>> fetch_all_messages(im_request_client::ImRequestClient& client,
                                              const session::Credentials& credentials,
                                              const configuration::DatabaseConnection& db,
                                              std::string uid, bool async_data,
                                              const repository::BatchSaveOptions& batch = {},
                                              const LargeWritePolicy& large_write = {});

}  // namespace zephyn::message_store
