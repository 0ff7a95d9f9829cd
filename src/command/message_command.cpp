#include "command/message_command.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "command/token_helper.h"
#include "entity/src/im_message.h"
#include "im_request_client/async_request.h"
#include "im_request_client/message_list.h"
#include "repository/hidden_messages.h"
#include "repository/im_user_repository.h"
#include "repository/message_chunks.h"

namespace zephyn::command {

using im_request_client::ImRequestClient;
using repository::MessageRow;

namespace {

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// Compact JSON text, or nothing when the value cannot be written (text that is not UTF-8).
std::optional<std::string> compact(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// --- Rows and records ------------------------------------------------------------------

Result<model::MessageMarks, std::string> parse_message_marks(std::string_view text) {
  return model::decode_message_marks(text);
}

std::optional<std::string> extract_thumbnail_path(const std::optional<nlohmann::json>& body) {
  if (!body || !body->is_object()) return std::nullopt;
  auto camel = body->find("thumbnailPath");
  if (camel != body->end()) {
    if (camel->is_string()) return camel->get<std::string>();
    return std::nullopt;
  }
  auto snake = body->find("thumbnail_path");
  if (snake != body->end() && snake->is_string()) return snake->get<std::string>();
  return std::nullopt;
}

model::MessageResp message_from_row(MessageRow row, std::optional<std::string> old_msg_id) {
  auto& m = row.model;

  std::optional<nlohmann::json> body;
  if (!blank(m.body)) {
    try {
      body = nlohmann::json::parse(*m.body);
    } catch (const nlohmann::json::exception& e) {
      logging::debug(kMessageCommandTarget, "Failed to parse message body JSON for message {}: {}",
                     m.id, e.what());
      body = nlohmann::json{{"content", *m.body}};
    }
  }

  if (row.thumbnail_path && !row.thumbnail_path->empty() && body && body->is_object()) {
    auto it = body->find("thumbnailPath");
    const bool has_own =
        it != body->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    if (!has_own) (*body)["thumbnailPath"] = *row.thumbnail_path;
  }

  std::optional<model::MessageMarks> marks;
  if (!blank(m.message_marks)) {
    auto parsed = parse_message_marks(*m.message_marks);
    if (!parsed) {
      logging::debug(kMessageCommandTarget, "Failed to parse message marks JSON for message {}: {}",
                     m.id, parsed.error());
    } else if (!parsed->empty()) {
      marks = std::move(*parsed);
    }
  }

  model::MessageResp r;
  r.create_id = m.id;
  r.create_time = m.send_time;
  r.from_user.uid = std::move(m.uid);
  r.from_user.nickname = std::move(m.nickname);
  r.message.id = std::move(m.id);
  r.message.room_id = std::move(m.room_id);
  r.message.type = m.message_type;
  r.message.body = std::move(body);
  r.message.message_marks = std::move(marks);
  r.message.send_time = m.send_time;
  r.old_msg_id = std::move(old_msg_id);
  r.time_block = m.time_block;
  return r;
}

MessageRow message_resp_to_row(model::MessageResp record, const std::string& login_uid) {
  auto& msg = record.message;
  MessageRow row;
  row.thumbnail_path = extract_thumbnail_path(msg.body);
  auto& m = row.model;
  m.id = msg.id.value_or("");
  m.uid = std::move(record.from_user.uid);
  m.nickname = std::move(record.from_user.nickname);
  m.room_id = msg.room_id.value_or("");
  m.send_time = msg.send_time;
  m.message_type = msg.type;
  if (msg.body) m.body = compact(*msg.body);
  if (msg.message_marks) {
    try {
      m.message_marks = model::encode_message_marks(*msg.message_marks);
    } catch (const std::exception&) {
      m.message_marks.reset();
    }
  }
  m.create_time = record.create_time;
  m.update_time = record.update_time;
  m.login_uid = login_uid;
  m.send_status = "success";
  m.time_block = record.time_block;
  return row;
}

void sort_rows_by_send_time(std::vector<MessageRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const MessageRow& a, const MessageRow& b) {
    return a.model.send_time.value_or(0) < b.model.send_time.value_or(0);
  });
}

// --- Paging ------------------------------------------------------------------------------

namespace {

struct PageRows {
  std::uint64_t total = 0;
  std::vector<MessageRow> rows;
  std::string cursor;
  bool is_last = true;
};

Result<PageRows, std::string> read_page(const configuration::DatabaseConnection& db,
                                        const std::string& uid,
                                        const model::CursorPageMessageParam& param) {
  PageRows page;
  if (auto indexed = repository::ensure_paging_index(db); !indexed) {
    logging::warn(kMessageCommandTarget, "Failed to create the message paging index: {}",
                  indexed.error().text);
  }
  auto count = entity::im_message_select()
                   .eq("room_id", configuration::sql_text(param.room_id))
                   .eq("login_uid", configuration::sql_text(uid))
                   .count(db);
  if (!count) return Err(fmt::format("Failed to query message count: {}", count.error().text));
  page.total = *count;

  auto select = entity::im_message_select();
  select.eq("room_id", configuration::sql_text(param.room_id))
      .eq("login_uid", configuration::sql_text(uid));
  const std::string id_text = select.qualified("id");
  const std::string id_value = "CAST(" + id_text + " AS INTEGER)";
  // Ordered by integer value, so that ids of different lengths page right, then by the id
  // text: ids that are not numbers, or too large for 64 bits, share one value, and without
  // the second key a page boundary among them would skip some.
  if (!param.base.cursor.empty()) {
    const auto cursor = configuration::sql_text(param.base.cursor);
    // The first term lets the index seek; the second settles ties.
    select.filter(id_value + " <= CAST(? AS INTEGER) AND (" + id_value +
                      " < CAST(? AS INTEGER) OR " + id_text + " < ?)",
                  {cursor, cursor, cursor});
  }
  select.order_by(id_value + " DESC").order_by(id_text + " DESC").limit(param.base.page_size);
  auto rows = select.all(db);
  if (!rows) return Err(fmt::format("Failed to query message list: {}", rows.error().text));

  if (!rows->empty() && rows->size() >= param.base.page_size) {
    page.cursor = rows->back().id;
    page.is_last = false;
  }
  auto paired = repository::query_thumbnail_paths(db, std::move(*rows));
  if (!paired) return Err(AppError::database(std::move(paired).error()).text());
  page.rows = std::move(*paired);
  return page;
}

}  // namespace

// Time blocks of a page in send-time order: the first row opens one; every later row with a
// send time gets the block its room gives it (the whole room, not the page, decides).
Result<std::vector<std::optional<std::int64_t>>, std::string> page_time_blocks(
    const configuration::DatabaseConnection& db, const std::string& uid,
    const std::vector<MessageRow>& rows) {
  std::vector<std::optional<std::int64_t>> blocks;
  blocks.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& m = rows[i].model;
    if (i == 0) {
      blocks.emplace_back(1);
    } else if (m.send_time) {
      auto block = repository::check_time_block(db, m.room_id, m.id, uid, *m.send_time);
      if (!block) return Err(block.error().text());
      blocks.push_back(*block);
    } else {
      blocks.push_back(m.time_block);
    }
  }
  return blocks;
}

Awaitable<CommandResult> run_page_msg(AppData data, model::CursorPageMessageParam param) {
  std::string uid;
  {
    auto session = co_await data.user_session->lock();
    uid = session->uid;
  }

  Result<PageRows, std::string> page = Err(std::string());
  {
    auto db = co_await data.db->read();
    page = co_await blocking([&] { return read_page(*db, uid, param); });
  }
  if (!page) co_return Err(std::move(page).error());
  sort_rows_by_send_time(page->rows);

  // All checks of the page in one trip to the blocking pool, under one read lock.
  Result<std::vector<std::optional<std::int64_t>>, std::string> blocks = Err(std::string());
  {
    auto db = co_await data.db->read();
    blocks = co_await blocking([&] { return page_time_blocks(*db, uid, page->rows); });
  }
  if (!blocks) co_return Err(std::move(blocks).error());

  model::MessagePage reply;
  reply.cursor = std::move(page->cursor);
  reply.is_last = page->is_last;
  reply.total = page->total;
  reply.list.reserve(page->rows.size());
  for (std::size_t i = 0; i < page->rows.size(); ++i) {
    auto record = message_from_row(std::move(page->rows[i]), std::nullopt);
    record.time_block = (*blocks)[i];
    reply.list.push_back(std::move(record));
  }
  co_return reply_record(reply);
}

Awaitable<CommandResult> page_msg(CommandContext ctx) {
  auto data = ctx.app_data();
  if (!data) co_return Err(data.error());
  auto param = ctx.arg<model::CursorPageMessageParam>("param");
  if (!param) co_return Err(param.error());
  co_return co_await run_page_msg(std::move(*data), std::move(*param));
}

// --- Synchronisation ---------------------------------------------------------------------

const json::RecordInfo& describe(json::Tag<SyncMessagesParam>) {
  static const json::RecordInfo info =
      json::record("SyncMessagesParam", {json::field<&SyncMessagesParam::async_data>("asyncData"),
                                         json::field<&SyncMessagesParam::full_sync>("fullSync"),
                                         json::field<&SyncMessagesParam::uid>("uid")});
  return info;
}

MessageSyncState& MessageSyncState::shared() {
  static MessageSyncState state;
  return state;
}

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

AppError undecodable(const std::string& cause) {
  return AppError::wrapped(
      im_request_client::format_network_error(im_request_client::HttpError::decode(cause)));
}

}  // namespace

Awaitable<AppResult<void>> fetch_all_messages(ImRequestClient& client,
                                              const configuration::DatabaseConnection& db,
                                              std::string uid, bool async_data,
                                              const repository::BatchSaveOptions& batch) {
  logging::info(kMessageCommandTarget, "Starting to fetch all messages, uid: {}, async_data: {}",
                uid, async_data);

  const TokenSnapshot before{client.token, client.refresh_token};
  std::optional<nlohmann::json> body;
  if (async_data) body = nlohmann::json{{"async", true}};
  auto reply = co_await im_request_client::fetch_message_list(client, std::move(body));
  if (!reply) co_return Err(AppError::wrapped(reply.error().text()));

  // The database is already read-locked by the caller: the pair is saved on that connection.
  if (auto renewed = renewed_tokens(client, before, uid)) {
    co_await blocking([&] { (void)save_token_pair(db, *renewed, TokenReport::Logged); });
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

  // Each chunk is decoded, given its time blocks and turned into rows just before it is
  // stored; a record the strict decoder refuses fails the run as an undecodable reply.
  PreviousSendTimes previous;
  bool source_failed = false;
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
    std::vector<MessageRow> rows;
    rows.reserve(records.size());
    for (auto& r : records) rows.push_back(message_resp_to_row(std::move(r), uid));
    return rows;
  };

  auto rollback = [&]() -> Awaitable<void> { co_await blocking([&] { (void)tx.rollback(); }); };

  const std::size_t total = list->entries.size();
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
  if (reply_bytes >= kTrimAfterBytes) co_await blocking([] { (void)::malloc_trim(0); });
  co_return AppResult<void>{};
}

Awaitable<AppResult<void>> check_init_and_sync_messages_in(
    MessageSyncState& state, std::string uid, ImRequestClient& client,
    const configuration::DatabaseConnection& db, bool async_data, bool full_sync) {
  logging::info(kMessageCommandTarget,
                "Checking user initialization status and fetching messages, uid: {}", uid);
  const std::int64_t now = state.clock().now_millis();

  if (!full_sync) {
    if (auto last = state.last_run(uid); last && now - *last < kSyncCooldownMs) {
      logging::info(kMessageCommandTarget,
                    "Skip message sync due to cooldown (last={}ms, now={}ms, uid={})", *last, now,
                    uid);
      co_return AppResult<void>{};
    }
  }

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

  const bool initialising = full_sync || (*user)->is_init;
  if (initialising) {
    logging::info(kMessageCommandTarget,
                  "User {} needs initialization, starting to fetch all messages", uid);
  } else {
    logging::info(kMessageCommandTarget,
                  "User {} incremental/offline message update, async_data: {}", uid, async_data);
  }
  auto fetched = co_await fetch_all_messages(client, db, uid, async_data, state.batch_options);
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
  state.record_run(uid, now);
  co_return AppResult<void>{};
}

Awaitable<AppResult<void>> check_init_and_sync_messages(std::string uid, ImRequestClient& client,
                                                        const configuration::DatabaseConnection& db,
                                                        bool async_data, bool full_sync) {
  co_return co_await check_init_and_sync_messages_in(MessageSyncState::shared(), std::move(uid),
                                                     client, db, async_data, full_sync);
}

Awaitable<Result<void, std::string>> sync_user_messages(std::optional<SyncMessagesParam> param,
                                                        AppData data, MessageSyncState& state) {
  const bool async_data = param && param->async_data ? *param->async_data : true;
  const bool full_sync = param && param->full_sync ? *param->full_sync : false;

  std::string signed_in;
  {
    auto session = co_await data.user_session->lock();
    signed_in = session->uid;
  }
  std::string uid = signed_in;
  if (param && param->uid && !param->uid->empty()) {
    if (*param->uid != signed_in) {
      co_return Err(fmt::format("Cannot synchronise messages of user {}: not the signed-in user",
                                *param->uid));
    }
    uid = *param->uid;
  }

  auto client = co_await data.request_client->lock();
  auto db = co_await data.db->read();
  auto run = co_await check_init_and_sync_messages_in(state, std::move(uid), *client, *db,
                                                      async_data, full_sync);
  db.unlock();
  if (!run) co_return Err(run.error().text());
  co_return Result<void, std::string>{};
}

Awaitable<CommandResult> sync_messages(CommandContext ctx) {
  auto data = ctx.app_data();
  if (!data) co_return Err(data.error());
  auto param = ctx.arg<std::optional<SyncMessagesParam>>("param");
  if (!param) co_return Err(param.error());
  auto run = co_await sync_user_messages(std::move(*param), std::move(*data));
  if (!run) co_return Err(std::move(run).error());
  co_return nlohmann::json(nullptr);
}

void register_message_commands(CommandRegistry& registry) {
  registry.add_async("page_msg", &page_msg);
  registry.add_async("sync_messages", &sync_messages);
}

}  // namespace zephyn::command
