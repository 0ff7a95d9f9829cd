// Storing a large fetched batch whose rows are made one chunk at a time, so that a run of a
// million messages never holds them all: the chunk rules of save_messages_in_batches (chunk
// size, one time limit, the same log lines and failures) over rows made on demand.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "repository/im_message_repository.h"

namespace zephyn::repository {

// Makes the rows [first, first + count) of a run just before they are stored (decoding them
// from a reply, say). Runs on the blocking pool.
using ChunkSource =
    std::function<AppResult<std::vector<MessageRow>>(std::size_t first, std::size_t count)>;

// save_messages_in_batches over `total` rows made chunk by chunk by `source`, each chunk
// dropped once stored. A failure of `source` ends the routine with that error as it is.
Awaitable<AppResult<void>> save_message_chunks(const configuration::Transaction& tx,
                                               std::size_t total, ChunkSource source,
                                               BatchSaveOptions options = {});

}  // namespace zephyn::repository
