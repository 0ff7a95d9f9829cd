#include "message_store/sync_pipeline.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "im_request_client/async_request.h"
#include "im_request_client/message_list.h"
#include "im_request_client/request_errors.h"
#include "message_store/message_rows.h"
#include "repository/im_user_repository.h"
#include "repository/message_chunks.h"
#include "session/session.h"

namespace zephyn::message_store {

using im_request_client::ImRequestClient;
using im_request_client::MessageListText;
using repository::MessageRow;

namespace {

using Records = std::vector<model::MessageResp>;

AppError undecodable(const std::string& cause) {
  return im_request_client::app_error_of(
      im_request_client::RequestError::undecodable(im_request_client::HttpError::decode(cause)));
}

// Stage 1, fetch: the user's message list (none: the reply had no data), and the pair the
// request client renewed meanwhile saved for the user. The reply's text stays until the run
// ends; its records exist one chunk at a time.
Awaitable<AppResult<std::unique_ptr<MessageListText>>> fetch_stage(const SyncRun& run) {
  std::optional<nlohmann::json> body;
  if (run.async_data) body = nlohmann::json{{"async", true}};
  auto fetch = [&](ImRequestClient& client) {
    return im_request_client::fetch_message_list(client, std::move(body));
  };
  auto called = co_await session::call_holding(run.client, run.credentials, run.uid, fetch);
  auto& reply = called.result;
  if (!reply) co_return Err(im_request_client::app_error_of(reply.error()));

  // The database is already read-locked by the caller: the pair is saved on that connection.
  if (called.renewed) co_await blocking([&] { called.renewed.save(run.db); });

  if (!*reply) co_return std::unique_ptr<MessageListText>();
  auto list = std::make_unique<MessageListText>(std::move(**reply));
  if (list->refusal) co_return Err(undecodable(*list->refusal));
  co_return list;
}

// Stage 2, decode and time blocks: the rows of one chunk, made just before it is stored. A
// record the strict decoder refuses fails the run as an undecodable reply.
class RowDecoder {
 public:
  RowDecoder(const MessageListText& list, const configuration::SqlExecutor& tx, std::string uid)
      : list_(&list), tx_(&tx), uid_(std::move(uid)) {}

  AppResult<std::vector<MessageRow>> operator()(std::size_t first, std::size_t count) {
    Records records;
    records.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) {
      auto record = list_->decode(list_->entries[i]);
      if (!record) {
        failed_ = true;
        return Err(undecodable(record.error()));
      }
      records.push_back(std::move(*record));
    }
    if (auto blocks = assign_time_blocks(records); !blocks) {
      failed_ = true;
      return Err(std::move(blocks).error());
    }
    if (first + count == list_->entries.size()) {
      for (const auto& r : records) {
        if (r.message.room_id) newest_room_ = *r.message.room_id;
      }
    }
    std::vector<MessageRow> rows;
    rows.reserve(records.size());
    for (auto& r : records) rows.push_back(message_resp_to_row(std::move(r), uid_));
    return rows;
  }

  // Whether the run failed here rather than in the store.
  bool failed() const { return failed_; }
  // The room of the run's newest message (records come in send-time order): the room a user
  // most likely opens first.
  const std::string& newest_room() const { return newest_room_; }

 private:
  // Overwrites timeBlock of every record that has a room and a send time, from the previous
  // message of its room: earlier in the run, else the newest stored one (read once per room).
  // Records come in send-time order, chunk after chunk, with `previous_` kept across chunks.
  AppResult<void> assign_time_blocks(Records& records) {
    for (auto& r : records) {
      if (!r.message.room_id || !r.message.send_time) continue;
      const std::string& room = *r.message.room_id;
      const std::int64_t t = *r.message.send_time;
      auto it = previous_.find(room);
      if (it == previous_.end()) {
        auto stored = repository::newest_send_time(*tx_, room, uid_);
        if (!stored)
          return Err(AppError::wrapped(
              fmt::format("Failed to query last send_time: {}", stored.error().text)));
        it = previous_.emplace(room, *stored).first;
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

  const MessageListText* list_;
  const configuration::SqlExecutor* tx_;
  std::string uid_;
  // Per room, the send time of the latest message seen so far in this run (none: the room has
  // no earlier message with a send time). Rooms not seen yet read their newest stored message.
  std::unordered_map<std::string, std::optional<std::int64_t>> previous_;
  bool failed_ = false;
  std::string newest_room_;
};

// Stage 3, store in chunks: one transaction over every row, decoded chunk by chunk, that also
// clears is_init. The list is dropped once its rows are stored. Gives the newest room.
Awaitable<AppResult<std::string>> store_stage(const SyncRun& run,
                                              std::unique_ptr<MessageListText> list) {
  const std::size_t reply_bytes = list->body.size();
  auto prepared = co_await blocking([&] {
    list->sort_by_send_time();
    run.large_write.before_write(run.db);
    return run.db.begin();
  });
  if (!prepared) co_return Err(AppError::database(std::move(prepared).error()));
  auto tx = std::move(*prepared);
  co_await blocking([&] { run.large_write.widen_cache(tx, reply_bytes); });

  RowDecoder decoder(*list, tx, run.uid);
  auto rollback = [&]() -> Awaitable<void> { co_await blocking([&] { (void)tx.rollback(); }); };

  auto saved = co_await repository::save_message_chunks(tx, list->entries.size(), std::ref(decoder),
                                                        run.batch);
  list.reset();
  if (!saved) {
    if (!decoder.failed()) {
      logging::error(kMessageLogTarget, "Failed to save messages to database, detailed error: {}",
                     saved.error().detailed());
    }
    co_await rollback();
    co_return Err(std::move(saved).error());
  }
  logging::info(kMessageLogTarget, "Messages saved to database successfully");

  auto init =
      co_await blocking([&] { return repository::update_user_init_status(tx, run.uid, false); });
  if (!init) {
    co_await rollback();
    co_return Err(std::move(init).error());
  }

  auto committed = co_await blocking([&] { return tx.commit(); });
  if (!committed) co_return Err(AppError::database(std::move(committed).error()));
  co_return decoder.newest_room();
}

}  // namespace

Awaitable<AppResult<void>> run_sync_pipeline(const SyncRun& run) {
  logging::info(kMessageLogTarget, "Starting to fetch all messages, uid: {}, async_data: {}",
                run.uid, run.async_data);

  auto list = co_await fetch_stage(run);
  if (!list) co_return Err(std::move(list).error());
  if (!*list) co_return AppResult<void>{};
  const std::size_t reply_bytes = (*list)->body.size();

  auto newest_room = co_await store_stage(run, std::move(*list));
  if (!newest_room) co_return Err(std::move(newest_room).error());

  // Stage 4, after the run: only a large one leaves work behind.
  if (run.large_write.is_large(reply_bytes)) {
    co_await blocking([&] { run.large_write.after_commit(run.db, run.uid, *newest_room); });
  }
  co_return AppResult<void>{};
}

Awaitable<AppResult<void>> fetch_all_messages(ImRequestClient& client,
                                              const session::Credentials& credentials,
                                              const configuration::DatabaseConnection& db,
                                              std::string uid, bool async_data,
                                              const repository::BatchSaveOptions& batch,
                                              const LargeWritePolicy& large_write) {
  // A named local in this frame, passed by reference: an aggregate built inside the co_await
  // expression, or passed by value into a coroutine, is destroyed twice by GCC 12.
  const SyncRun run{client, credentials, db, std::move(uid), async_data, batch, large_write};
  co_return co_await run_sync_pipeline(run);
}

}  // namespace zephyn::message_store
