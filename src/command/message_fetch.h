// One fetch of the user's message list from the backend and its storage in the local store.
#pragma once

#include <string>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "im_request_client/im_request_client.h"
#include "repository/im_message_repository.h"
#include "session/credentials.h"

namespace zephyn::command {

// One fetch of the user's message list and its storage in one transaction; clears is_init
// when that commits. The caller holds the request client and a read lock of `db`.
Awaitable<AppResult<void>> fetch_all_messages(im_request_client::ImRequestClient& client,
                                              const session::Credentials& credentials,
                                              const configuration::DatabaseConnection& db,
                                              std::string uid, bool async_data,
                                              const repository::BatchSaveOptions& batch = {});

}  // namespace zephyn::command
