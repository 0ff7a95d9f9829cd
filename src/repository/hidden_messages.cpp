/*
 * Decides whether a stored message stays hidden for a user by consulting two side tables: per-user
 * deleted message ids, and per-room clear records holding a clear time and an optional last
 * cleared id. Each table is created lazily through ensure, guarded by a per-database atomic flag
 * that reset_table_init_flags clears. is_message_hidden answers for one message with at most two
 * single-row queries. detail::hidden_flags answers for a batch: it first queries deletions grouped
 * by login_uid, then clear records only for rooms of rows not already deleted, and applies the
 * same rule to each row.
 */
#include "repository/hidden_messages.h"

#include <charconv>
#include <unordered_map>

#include "base/log.h"
#include "entity/src/row_reader.h"
#include "repository/message_keys.h"

namespace zephyn::repository {

namespace {
constexpr std::string_view kTarget = "zephyn_app_lib::repository::im_message_repository";

// When the flag is already set, no statement runs. A failed CREATE returns the error and leaves
// the flag unset, so the next call tries again. Inside a transaction the flag stays false, so
// later calls re-run the statement, which IF NOT EXISTS makes harmless. Two callers that both read
// false may both execute it for the same reason.
Result<void, DbError> ensure(const SqlExecutor& db, std::atomic<bool>& flag, std::string_view sql) {
  if (flag.load()) return {};
  auto r = db.execute(sql);
  if (!r) return Err(std::move(r).error());
  if (!db.in_transaction()) flag.exchange(true);
  return {};
}

// A room cleared up to `last_id` hides the messages whose ids are at most that one, when both
// parse as integers.
bool at_or_before(const std::string& id, const std::string& last_id) {
  const auto message_id = parse_message_id(id);
  const auto bound = parse_message_id(last_id);
  // Either id failing to parse means no hiding by id. For example, id "12" with bound "15" gives
  // true, while "abc" with any bound gives false.
  return message_id && bound && *message_id <= *bound;
}
}  // namespace

const std::string_view kCreateDeletedMessageTable =
    "CREATE TABLE IF NOT EXISTS im_deleted_message (\n"
    "            id TEXT NOT NULL,\n"
    "            room_id TEXT NOT NULL,\n"
    "            login_uid TEXT NOT NULL,\n"
    "            deleted_at INTEGER NOT NULL,\n"
    "            PRIMARY KEY (id, login_uid)\n"
    "        )";

const std::string_view kCreateRoomClearRecordTable =
    "CREATE TABLE IF NOT EXISTS im_room_clear_record (\n"
    "            room_id TEXT NOT NULL,\n"
    "            login_uid TEXT NOT NULL,\n"
    "            cleared_at INTEGER NOT NULL,\n"
    "            last_cleared_msg_id TEXT,\n"
    "            PRIMARY KEY (room_id, login_uid)\n"
    "        )";

Result<void, DbError> ensure_deleted_message_table(const SqlExecutor& db) {
  return ensure(db, db.side_table_flags().deleted_message_table_initialized,
                kCreateDeletedMessageTable);
}

Result<void, DbError> ensure_room_clear_record_table(const SqlExecutor& db) {
  return ensure(db, db.side_table_flags().room_clear_record_table_initialized,
                kCreateRoomClearRecordTable);
}

void reset_table_init_flags(const configuration::DatabaseConnection& db) {
  db.side_table_flags().deleted_message_table_initialized.store(false);
  db.side_table_flags().room_clear_record_table_initialized.store(false);
  logging::info(kTarget, "Table initialization flags have been reset");
}

std::optional<std::int64_t> parse_message_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // A leading '+' is accepted and dropped. The sign is stripped here because std::from_chars does
  // not accept '+'; a '-' is reattached below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A bare sign or an empty string has no digits and is rejected.
  if (digits.empty()) return std::nullopt;
  // Rejects whitespace, inner signs and any other non-digit, so only the full text can parse.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // Out-of-range values fail here. "9223372036854775808" is rejected, while "-9223372036854775808"
  // parses.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

Result<bool, DbError> is_message_hidden(const SqlExecutor& db, const std::string& id,
                                        const std::string& room_id, const std::string& login_uid,
                                        std::optional<std::int64_t> send_time) {
  using configuration::sql_text;
  if (auto r = ensure_deleted_message_table(db); !r) return Err(std::move(r).error());
  auto deleted =
      db.query_one("SELECT 1 FROM im_deleted_message WHERE id = ? AND login_uid = ? LIMIT 1",
                   {sql_text(id), sql_text(login_uid)});
  if (!deleted) return Err(std::move(deleted).error());
  // A deletion hides the message without reading the clear record or creating its table.
  if (*deleted) return true;

  if (auto r = ensure_room_clear_record_table(db); !r) return Err(std::move(r).error());
  auto clear = db.query_one(
      "SELECT cleared_at, last_cleared_msg_id FROM im_room_clear_record WHERE room_id = ? AND "
      "login_uid = ? LIMIT 1",
      {sql_text(room_id), sql_text(login_uid)});
  if (!clear) return Err(std::move(clear).error());
  // No clear record for this room and user means the message is visible.
  if (!*clear) return false;

  auto cleared_at = entity::read_column<std::int64_t>(**clear, "cleared_at");
  if (!cleared_at) return Err(std::move(cleared_at).error());
  // Both bounds are inclusive. With cleared_at 1000, a send_time of 1000 is hidden. A message
  // without a send time skips this test and falls through to the id bound.
  if (send_time && *send_time <= *cleared_at) return true;

  auto last_id = entity::read_column<std::optional<std::string>>(**clear, "last_cleared_msg_id");
  if (!last_id) return Err(std::move(last_id).error());
  // A NULL last_cleared_msg_id leaves only the time bound, which has already failed.
  if (!*last_id) return false;
  return at_or_before(id, **last_id);
}

Result<std::vector<bool>, DbError> detail::hidden_flags(const SqlExecutor& db,
                                                        const std::vector<MessageRow>& rows) {
  // The result has one flag per input row, in the same order. An empty input yields an empty
  // vector once the deleted-message table check has run.
  std::vector<bool> hidden(rows.size(), false);
  if (auto r = ensure_deleted_message_table(db); !r) return Err(std::move(r).error());
  std::unordered_map<std::string, std::vector<std::string>> ids_by_user;
  // Grouping by user lets each statement bind one login_uid plus a chunk of ids.
  for (const auto& r : rows) ids_by_user[r.model.login_uid].push_back(r.model.id);
  std::unordered_map<std::string, bool> deleted;
  auto found = detail::query_by_user(
      db, "SELECT id, login_uid FROM im_deleted_message WHERE ", "id", ids_by_user,
      [&](const configuration::Row& row) -> Result<bool, DbError> {
        auto id = entity::read_column<std::string>(row, "id");
        if (!id) return Err(std::move(id).error());
        auto uid = entity::read_column<std::string>(row, "login_uid");
        if (!uid) return Err(std::move(uid).error());
        deleted[detail::key_of(*id, *uid)] = true;
        return true;
      });
  if (!found) return Err(std::move(found).error());

  std::unordered_map<std::string, std::vector<std::string>> rooms_by_user;
  {
    std::unordered_map<std::string, bool> seen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& m = rows[i].model;
      // A row already known to be deleted needs no clear lookup. seen makes each (room, user) pair
      // appear only once in the room lists.
      if (deleted.count(detail::key_of(m.id, m.login_uid))) {
        hidden[i] = true;
      } else if (!seen[detail::key_of(m.room_id, m.login_uid)]) {
        seen[detail::key_of(m.room_id, m.login_uid)] = true;
        rooms_by_user[m.login_uid].push_back(m.room_id);
      }
    }
  }
  // If every row was deleted, the clear-record table is neither created nor queried.
  if (rooms_by_user.empty()) return hidden;
  if (auto r = ensure_room_clear_record_table(db); !r) return Err(std::move(r).error());
  struct Clear {
    std::int64_t cleared_at;
    std::optional<std::string> last_id;
  };
  std::unordered_map<std::string, Clear> clears;
  auto cleared = detail::query_by_user(
      db,
      "SELECT room_id, login_uid, cleared_at, last_cleared_msg_id FROM im_room_clear_record WHERE ",
      "room_id", rooms_by_user, [&](const configuration::Row& row) -> Result<bool, DbError> {
        auto room = entity::read_column<std::string>(row, "room_id");
        if (!room) return Err(std::move(room).error());
        auto uid = entity::read_column<std::string>(row, "login_uid");
        if (!uid) return Err(std::move(uid).error());
        auto at = entity::read_column<std::int64_t>(row, "cleared_at");
        if (!at) return Err(std::move(at).error());
        auto last = entity::read_column<std::optional<std::string>>(row, "last_cleared_msg_id");
        if (!last) return Err(std::move(last).error());
        clears[detail::key_of(*room, *uid)] = Clear{*at, std::move(*last)};
        return true;
      });
  if (!cleared) return Err(std::move(cleared).error());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (hidden[i]) continue;
    const auto& m = rows[i].model;
    auto it = clears.find(detail::key_of(m.room_id, m.login_uid));
    if (it == clears.end()) continue;
    // Same rule as is_message_hidden: the time bound is checked first, then the id bound when the
    // record has one.
    if (m.send_time && *m.send_time <= it->second.cleared_at) {
      hidden[i] = true;
    } else if (it->second.last_id) {
      hidden[i] = at_or_before(m.id, *it->second.last_id);
    }
  }
  return hidden;
}

}  // namespace zephyn::repository
