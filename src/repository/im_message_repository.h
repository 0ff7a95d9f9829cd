// Stored messages: saving one message or a fetched batch (hidden messages left out, stored
// thumbnail paths kept, time blocks filled in), the thumbnail-path lookup that every reader
// pairs its rows with, the file-message search, and the bookkeeping of a synchronisation run.
//
// Everything but save_messages_in_batches blocks: callers on the runtime use blocking().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "configuration/database.h"
#include "entity/src/im_message.h"

namespace zephyn::repository {

using configuration::SqlExecutor;

// A WHERE fragment with its bound values, for the im_message select.
struct SqlCondition {
  std::string sql;
  configuration::SqlParams params;
};

// `message_type` equals n.
SqlCondition message_type_eq(std::uint8_t n);
// The conditions joined with OR, in parentheses.
SqlCondition any_of(const std::vector<SqlCondition>& conditions);

// A stored message row together with its thumbnail path, which the entity does not map.
struct MessageRow {
  entity::im_message::Model model;
  std::optional<std::string> thumbnail_path;

  bool operator==(const MessageRow&) const = default;
};

// A message opens a new time block when its room has no earlier message (1) or when the
// previous one is at least this many milliseconds older (the gap).
inline constexpr std::int64_t kTimeBlockGapMs = 600'000;

// The most (id, login_uid) pairs one lookup statement carries: an OR chain much longer than
// this exceeds SQLite's expression depth.
inline constexpr std::size_t kKeyLookupChunk = 400;

// "Failed to find message: {}" around a database error.
AppError find_message_error(const DbError& e);

// The time block a message with these values gets, from the newest earlier message of its room
// (another id, a smaller send time): 1 without one, the gap when it reaches kTimeBlockGapMs,
// else nothing. Fails with "Failed to find last message: {}".
AppResult<std::optional<std::int64_t>> check_time_block(const SqlExecutor& db,
                                                        const std::string& room_id,
                                                        const std::string& id,
                                                        const std::string& login_uid,
                                                        std::int64_t send_time);

// Writes the thumbnail path (NULL when absent) of the row with this key; no such row is fine.
Result<void, DbError> update_thumbnail_path(const SqlExecutor& db, const std::string& id,
                                            const std::string& login_uid,
                                            const std::optional<std::string>& path);

// Stores one message in place of any stored row with its key, unless the user deleted it or
// cleared its room (then the row comes back unchanged and nothing is written). A stored
// thumbnail path survives when the row brings none; a missing time block is computed.
// Returns the row as stored.
AppResult<MessageRow> save_message(MessageRow row, const SqlExecutor& db);

// save_message, telling also whether the row was written (false: the message is hidden).
struct SavedMessage {
  MessageRow row;
  bool stored = false;
};
AppResult<SavedMessage> store_message(MessageRow row, const SqlExecutor& db);

// The rows `select` reads, in order, each with its stored thumbnail path (none when NULL), read
// by the same statement.
Result<std::vector<MessageRow>, DbError> select_with_thumbnail_paths(
    const SqlExecutor& db, entity::Select<entity::im_message::Model> select);

// Pairs each record, in order, with its stored thumbnail path (none when NULL or not stored).
Result<std::vector<MessageRow>, DbError> query_thumbnail_paths(
    const SqlExecutor& db, std::vector<entity::im_message::Model> rows);

// Stores a fetched batch: hidden rows are dropped, stored copies replaced, stored thumbnail
// paths kept where a row brings none. Of several rows with one key the last wins. The writes
// run in one transaction, so a failure never leaves stored messages deleted: the caller's
// (which it rolls back on failure), or on a connection one of its own.
AppResult<void> save_fetched_messages(std::vector<MessageRow> rows,
                                      const configuration::Transaction& tx);
AppResult<void> save_fetched_messages(std::vector<MessageRow> rows,
                                      const configuration::DatabaseConnection& db);

// The user's messages that carry files, newest first, one page (page 0 counts as 1), each
// with its stored thumbnail path. `keyword` is matched, lower-cased, against the body's file
// fields and the whole body; `message_types` present but empty matches nothing.
AppResult<std::vector<MessageRow>> search_file_messages(
    const SqlExecutor& db, const std::string& login_uid, const std::optional<std::string>& room_id,
    const std::optional<std::vector<std::uint8_t>>& message_types,
    const std::optional<std::string>& keyword, std::uint32_t page, std::uint32_t page_size);

// The rooms in which `sender` wrote messages stored for the user, each once, in the order the
// rows are read.
Result<std::vector<std::string>, DbError> rooms_with_messages_from(const SqlExecutor& db,
                                                                   const std::string& login_uid,
                                                                   const std::string& sender);

// The OFFSET of a file-search page: (page - 1) x page_size, page 0 counting as 1, in 64 bits
// and capped at SQLite's largest integer.
std::uint64_t file_page_offset(std::uint32_t page, std::uint32_t page_size);

// The index that serves the file search: (login_uid, message_type, send_time). Created once
// per database file and process, outside the migrations as the paging index is; a failure is
// returned and the search still works, only slower.
Result<void, DbError> ensure_file_search_index(const configuration::DatabaseConnection& db);

// The newest send time stored for a room of this user; none when the room has no row or that
// row has no send time.
Result<std::optional<std::int64_t>, DbError> newest_send_time(const SqlExecutor& db,
                                                              const std::string& room_id,
                                                              const std::string& login_uid);

// The index that lets a page of a room be read in id order without sorting the whole room:
// (room_id, login_uid, CAST(id AS INTEGER)). Created once per database file and process; a
// failure is returned and paging still works, only slower.
Result<void, DbError> ensure_paging_index(const configuration::DatabaseConnection& db);

// How save_messages_in_batches stores one chunk; tests replace it.
using ChunkSaver = std::function<AppResult<void>(std::vector<MessageRow> chunk,
                                                 const configuration::Transaction& tx)>;

struct BatchSaveOptions {
  std::size_t chunk_size = 50;
  Clock::Duration limit = std::chrono::seconds(120);
  Clock* clock = nullptr;  // the system clock when null
  ChunkSaver save_chunk;   // save_fetched_messages when empty
};

// Stores fetched rows in chunks of 50, one after the other, under one time limit for the
// whole routine. A failed chunk stops the loop: "Failed to process batch {} of messages: {}".
// A limit that runs out during a chunk ends the routine when that chunk returns, with nothing
// further saved: "Batch save messages operation timeout, please check database connection status".
// Everything runs in the caller's transaction, which it rolls back on failure.
Awaitable<AppResult<void>> save_messages_in_batches(const configuration::Transaction& tx,
                                                    std::vector<MessageRow> rows,
                                                    BatchSaveOptions options = {});

}  // namespace zephyn::repository
