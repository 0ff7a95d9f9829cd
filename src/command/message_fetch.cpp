#include "command/message_fetch.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "command/message_paging.h"
#include "command/message_rows.h"
#include "im_request_client/async_request.h"
#include "im_request_client/message_list.h"
#include "repository/hidden_messages.h"
#include "repository/im_user_repository.h"
#include "repository/message_chunks.h"
#include "session/token_store.h"

namespace zephyn::command {

using im_request_client::ImRequestClient;
using repository::MessageRow;

namespace {

using Records = std::vector<model::MessageResp>;

// Per room, the send time of the latest message seen so far in this run (none: the room has
// no earlier message with a send time). Rooms not seen yet read their newest stored message.
using PreviousSendTimes = std::unordered_map<std::string, std::optional<std::int64_t>>;

// Overwrites timeBlock of every record that has a room and a send time, from the previous
// message of its room: earlier in the run, else the newest stored one (read once per room).
// Records come in send-time order, chunk after chunk, with `previous` kept across chunks.
AppResult<void> assign_time_blocks(Records& records, const configuration::SqlExecutor& db,
                                   const std::string& uid, PreviousSendTimes& previous) {
  for (auto& r : records) {
    if (!r.message.room_id || !r.message.send_time) continue;
    const std::string& room = *r.message.room_id;
    const std::int64_t t = *r.message.send_time;
    auto it = previous.find(room);
    if (it == previous.end()) {
      auto stored = repository::newest_send_time(db, room, uid);
      if (!stored)
        return Err(AppError::wrapped(
            fmt::format("Failed to query last send_time: {}", stored.error().text)));
      it = previous.emplace(room, *stored).first;
    }
    if (it->second) {
      const std::int64_t gap = t - *it->second;
      r.time_block =
          gap >= repository::kTimeBlockGapMs ? std::optional<std::int64_t>(gap) : std::nullopt;
    } else {
      r.time_block = 1;
    }
    it->second = t;
  }
  return {};
}

// A reply at least this large is followed by giving the freed heap back to the system.
constexpr std::size_t kTrimAfterBytes = 8u << 20;

// The most database cache a run's transaction may keep, in KiB.
constexpr std::size_t kRunCacheMaxKib = 64u << 10;

AppError undecodable(const std::string& cause) {
  return AppError::wrapped(
      im_request_client::format_network_error(im_request_client::HttpError::decode(cause)));
}

}  // namespace

Awaitable<AppResult<void>> fetch_all_messages(ImRequestClient& client,
                                              const session::Credentials& credentials,
                                              const configuration::DatabaseConnection& db,
                                              std::string uid, bool async_data,
                                              const repository::BatchSaveOptions& batch) {
  logging::info(kMessageCommandTarget, "Starting to fetch all messages, uid: {}, async_data: {}",
                uid, async_data);

  const session::TokenSnapshot before = credentials.pair();
  std::optional<nlohmann::json> body;
  if (async_data) body = nlohmann::json{{"async", true}};
  auto reply = co_await im_request_client::fetch_message_list(client, std::move(body));
  if (!reply) co_return Err(AppError::wrapped(reply.error().text()));

  // The database is already read-locked by the caller: the pair is saved on that connection.
  if (auto renewed = credentials.hand_over(before, uid)) {
    co_await blocking(
        [&] { (void)session::save_token_pair(db, *renewed, session::TokenReport::Logged); });
  }

  if (!*reply) co_return AppResult<void>{};
  // The reply's text stays until the run ends; its records exist one chunk at a time.
  auto list = std::make_unique<im_request_client::MessageListText>(std::move(**reply));
  if (list->refusal) co_return Err(undecodable(*list->refusal));
  const std::size_t reply_bytes = list->body.size();

  auto prepared = co_await blocking([&] {
    list->sort_by_send_time();
    // Made now, outside the transaction, so the hidden test does not recreate them per row,
    // and the paging index is there before the first page is asked for.
    (void)repository::ensure_deleted_message_table(db);
    (void)repository::ensure_room_clear_record_table(db);
    if (auto indexed = repository::ensure_paging_index(db); !indexed) {
      logging::warn(kMessageCommandTarget, "Failed to create the message paging index: {}",
                    indexed.error().text);
    }
    return db.begin();
  });
  if (!prepared) co_return Err(AppError::database(std::move(prepared).error()));
  auto tx = std::move(*prepared);
  // Room for the pages a large run keeps coming back to (the leaves of the room indexes);
  // half the reply's size, so a small run's memory stays small.
  const std::size_t cache_kib = std::min(kRunCacheMaxKib, reply_bytes / 2 / 1024);
  if (auto widened = co_await blocking([&] { return tx.widen_cache(cache_kib); }); !widened) {
    logging::warn(kMessageCommandTarget, "Failed to widen the database cache: {}",
                  widened.error().text);
  }

  // Each chunk is decoded, given its time blocks and turned into rows just before it is
  // stored; a record the strict decoder refuses fails the run as an undecodable reply.
  PreviousSendTimes previous;
  bool source_failed = false;
  // The room of the run's newest message (records come in send-time order): the room a user
  // most likely opens first, whose first page is read ahead once a large run is stored.
  std::string newest_room;
  const std::size_t total = list->entries.size();
  repository::ChunkSource source = [&](std::size_t first,
                                       std::size_t count) -> AppResult<std::vector<MessageRow>> {
    Records records;
    records.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) {
      auto record = list->decode(list->entries[i]);
      if (!record) {
        source_failed = true;
        return Err(undecodable(record.error()));
      }
      records.push_back(std::move(*record));
    }
    if (auto blocks = assign_time_blocks(records, tx, uid, previous); !blocks) {
      source_failed = true;
      return Err(std::move(blocks).error());
    }
    if (first + count == total) {
      for (const auto& r : records) {
        if (r.message.room_id) newest_room = *r.message.room_id;
      }
    }
    std::vector<MessageRow> rows;
    rows.reserve(records.size());
    for (auto& r : records) rows.push_back(message_resp_to_row(std::move(r), uid));
    return rows;
  };

  auto rollback = [&]() -> Awaitable<void> { co_await blocking([&] { (void)tx.rollback(); }); };

  auto saved = co_await repository::save_message_chunks(tx, total, std::move(source), batch);
  list.reset();
  if (!saved) {
    if (!source_failed) {
      logging::error(kMessageCommandTarget,
                     "Failed to save messages to database, detailed error: {}",
                     saved.error().detailed());
    }
    co_await rollback();
    co_return Err(std::move(saved).error());
  }
  logging::info(kMessageCommandTarget, "Messages saved to database successfully");

  auto init =
      co_await blocking([&] { return repository::update_user_init_status(tx, uid, false); });
  if (!init) {
    co_await rollback();
    co_return Err(std::move(init).error());
  }

  auto committed = co_await blocking([&] { return tx.commit(); });
  if (!committed) co_return Err(AppError::database(std::move(committed).error()));
  // The reply and the run's records were freed; a large run leaves the heap far above what
  // the program needs from now on.
  if (reply_bytes >= kTrimAfterBytes) {
    co_await blocking([] { (void)::malloc_trim(0); });
    // The connection that stored gave its wide cache back and has never read a page; reading
    // one now, while the caller still waits for the run, spares the user's first page that
    // one-time cost. Connections are lent most recently returned first, so this is the one
    // the next page request gets.
    if (!newest_room.empty()) {
      co_await blocking([&] { prime_page_reads(db, uid, newest_room); });
    }
  }
  co_return AppResult<void>{};
}

}  // namespace zephyn::command
