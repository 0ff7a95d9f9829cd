#include "repository/hidden_messages.h"

#include <charconv>

#include "base/log.h"
#include "entity/src/row_reader.h"

namespace zephyn::repository {

namespace {
constexpr std::string_view kTarget = "zephyn_app_lib::repository::im_message_repository";

Result<void, DbError> ensure(const SqlExecutor& db, std::atomic<bool>& flag, std::string_view sql) {
  if (flag.load()) return {};
  auto r = db.execute(sql);
  if (!r) return Err(std::move(r).error());
  if (!db.in_transaction()) flag.exchange(true);
  return {};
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
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value fits.
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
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
  if (*deleted) return true;

  if (auto r = ensure_room_clear_record_table(db); !r) return Err(std::move(r).error());
  auto clear = db.query_one(
      "SELECT cleared_at, last_cleared_msg_id FROM im_room_clear_record WHERE room_id = ? AND "
      "login_uid = ? LIMIT 1",
      {sql_text(room_id), sql_text(login_uid)});
  if (!clear) return Err(std::move(clear).error());
  if (!*clear) return false;

  auto cleared_at = entity::read_column<std::int64_t>(**clear, "cleared_at");
  if (!cleared_at) return Err(std::move(cleared_at).error());
  if (send_time && *send_time <= *cleared_at) return true;

  auto last_id = entity::read_column<std::optional<std::string>>(**clear, "last_cleared_msg_id");
  if (!last_id) return Err(std::move(last_id).error());
  if (!*last_id) return false;
  const auto message_id = parse_message_id(id);
  const auto bound = parse_message_id(**last_id);
  return message_id && bound && *message_id <= *bound;
}

}  // namespace zephyn::repository
