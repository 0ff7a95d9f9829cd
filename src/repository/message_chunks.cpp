/*
 * Stores a run of message rows chunk by chunk inside one transaction. save_message_chunks resolves
 * the options, then hands the whole loop to a blocking-pool thread, where save_chunks asks the
 * source for each range, saves it and checks the deadline. The outcome and the result the loop
 * fills are read back on the runtime side, where a timeout becomes its own error.
 * save_messages_in_batches serves an in-memory vector through the same path.
 */
#include "repository/message_chunks.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/log.h"
#include "repository/message_keys.h"

namespace zephyn::repository {

using configuration::Transaction;
using detail::kMessageRepositoryTarget;

namespace {

// Failed means `result` holds the error; TimedOut wins over whatever the last save returned.
enum class BatchOutcome { Done, Failed, TimedOut };

// The chunk loop, on one blocking-pool thread: a hop back to the runtime per chunk would cost
// more than a chunk on a busy machine. The time limit is checked after every chunk, since a
// statement in progress cannot be interrupted anyway.
BatchOutcome save_chunks(const Transaction& db, std::size_t total, const ChunkSource& source,
                         std::size_t chunk_size, const ChunkSaver& save, Clock& clock,
                         Clock::Instant deadline, AppResult<void>& result) {
  // A run that fits in one chunk is fetched and saved in one call and gets a single completion log
  // line instead of per-batch lines.
  if (total <= chunk_size) {
    auto rows = source(0, total);
    if (!rows) {
      result = Err(std::move(rows).error());
      return BatchOutcome::Failed;
    }
    result = save(std::move(*rows), db);
    // The deadline is checked before the save's result, so a save that both failed and ran late
    // reports a timeout.
    if (clock.now() >= deadline) return BatchOutcome::TimedOut;
    if (!result) return BatchOutcome::Failed;
    logging::info(kMessageRepositoryTarget, "Message processing completed, total {} items", total);
    return BatchOutcome::Done;
  }
  std::size_t batch = 0;
  for (std::size_t start = 0; start < total; start += chunk_size) {
    ++batch;
    // With total 120 and chunk size 50 the ranges are [0, 50), [50, 100) and [100, 120), logged as
    // batches 1 to 3.
    const std::size_t n = std::min(chunk_size, total - start);
    logging::info(kMessageRepositoryTarget, "Processing batch {} of messages, total {} items",
                  batch, n);
    auto chunk = source(start, n);
    if (!chunk) {
      result = Err(std::move(chunk).error());
      return BatchOutcome::Failed;
    }
    auto r = save(std::move(*chunk), db);
    if (clock.now() >= deadline) return BatchOutcome::TimedOut;
    if (!r) {
      // The batch number is put into the message of the save's error.
      result = Err(r.error().with_message(
          fmt::format("Failed to process batch {} of messages: {}", batch, r.error().text())));
      return BatchOutcome::Failed;
    }
  }
  logging::info(kMessageRepositoryTarget, "All message batch processing completed, total {} items",
                total);
  return BatchOutcome::Done;
}

}  // namespace

Awaitable<AppResult<void>> save_message_chunks(const Transaction& db, std::size_t total,
                                               ChunkSource source, BatchSaveOptions options) {
  // An empty run succeeds without calling the source, the saver or the clock.
  if (total == 0) co_return AppResult<void>{};
  Clock& clock = options.clock ? *options.clock : Clock::system();
  const ChunkSaver save =
      options.save_chunk ? options.save_chunk
                         : ChunkSaver([](std::vector<MessageRow> chunk, const Transaction& tx) {
                             return save_fetched_messages(std::move(chunk), tx);
                           });
  const std::size_t chunk_size = options.chunk_size == 0 ? 50 : options.chunk_size;
  // The deadline is taken before the hop to the blocking pool, so time spent waiting for a pool
  // thread counts against the limit.
  const Clock::Instant deadline = clock.now() + options.limit;

  // Filled by save_chunks on the pool thread and read here only after the co_await returns.
  AppResult<void> result;
  const BatchOutcome outcome = co_await blocking(
      [&] { return save_chunks(db, total, source, chunk_size, save, clock, deadline, result); });
  if (outcome == BatchOutcome::TimedOut) {
    logging::error(kMessageRepositoryTarget, "Batch save messages timeout");
    co_return Err(AppError::wrapped(
        "Batch save messages operation timeout, please check database connection status"));
  }
  co_return result;
}

Awaitable<AppResult<void>> save_messages_in_batches(const Transaction& db,
                                                    std::vector<MessageRow> rows,
                                                    BatchSaveOptions options) {
  const std::size_t total = rows.size();
  ChunkSource source = [&rows](std::size_t first,
                               std::size_t count) -> AppResult<std::vector<MessageRow>> {
    // Each range is requested once, so its rows are moved out of `rows`; the vector lives in this
    // coroutine's frame until the awaited call finishes.
    const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(first);
    return std::vector<MessageRow>(
        std::make_move_iterator(begin),
        std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(count)));
  };
  co_return co_await save_message_chunks(db, total, std::move(source), std::move(options));
}

}  // namespace zephyn::repository
