/*
 * Brings a SQLite file up to date. The bookkeeping table is created first in its own transaction.
 * Then the recorded versions are read, and the run stops if any recorded version is not the name
 * of a migration in Migrator's list. Each migration that is not recorded then runs in list order,
 * in a transaction of its own together with its bookkeeping row. Last, the message index is
 * attempted, and a failure there is only logged.
 */
#include "migration/src/lib.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "migration/src/m20220101_000001_create_table.h"
#include "migration/src/m20241220_000002_add_token_field.h"
#include "migration/src/m20241220_000003_add_refresh_token_field.h"
#include "migration/src/m20250917_000001_update_msg_table.h"
#include "migration/src/m20250917_000002_add_thumbnail_path.h"

namespace zephyn::migration {

namespace {

// Log target shared by every message of the migration runner.
constexpr std::string_view kTarget = "zephyn_app_lib::migration";

// ColumnDefinition fields run name, type, not_null, default, primary_key. So version is a NOT NULL
// primary key, which allows one row per version, and applied_at is a NOT NULL bigint.
std::string bookkeeping_create_sql() {
  ColumnDefinition version{"version", ColumnType::String, true, std::nullopt, true};
  ColumnDefinition applied_at{"applied_at", ColumnType::BigInteger, true, std::nullopt, false};
  return create_table_sql(kBookkeepingTable, {version, applied_at});
}

// The statement is CREATE TABLE IF NOT EXISTS, so it can run on every start; on a file that
// already has the table it changes nothing.
Result<void, DbError> ensure_bookkeeping(const configuration::SqlExecutor& db) {
  auto r = db.execute(bookkeeping_create_sql());
  if (!r) return Err(std::move(r).error());
  return {};
}

// Whole seconds since the Unix epoch by the system clock, stored as applied_at.
std::int64_t unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Each call builds a fresh list. Its order is the run order, and each name() is what gets recorded
// as a version, so renaming a migration that has already run makes later runs fail with "file is
// missing".
std::vector<std::unique_ptr<Migration>> Migrator::migrations() {
  std::vector<std::unique_ptr<Migration>> out;
  out.push_back(std::make_unique<M20220101CreateTable>());
  out.push_back(std::make_unique<M20241220AddTokenField>());
  out.push_back(std::make_unique<M20241220AddRefreshTokenField>());
  out.push_back(std::make_unique<M20250917UpdateMsgTable>());
  out.push_back(std::make_unique<M20250917AddThumbnailPath>());
  return out;
}

// Creating the table first means a new file yields an empty list instead of a query error. rowid
// breaks ties between migrations applied within the same second.
Result<std::vector<std::string>, DbError> applied_versions(const configuration::SqlExecutor& db) {
  if (auto r = ensure_bookkeeping(db); !r) return Err(std::move(r).error());
  auto rows =
      db.query_all("SELECT \"version\" FROM \"schema_migrations\" ORDER BY \"applied_at\", rowid");
  if (!rows) return Err(std::move(rows).error());
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    const auto* v = row.find("version");
    // One row whose version is absent or is not text fails the whole read; no partial list is
    // returned.
    if (v && std::holds_alternative<std::string>(*v)) {
      out.push_back(std::get<std::string>(*v));
    } else {
      return Err(configuration::db_error::query_text(
          "error occurred while decoding column \"version\": mismatched types"));
    }
  }
  return out;
}

namespace {

// Schema steps are not synced one by one (begin_unsynced): one lost in a power cut is found
// missing and done again by the next start, like a run that stopped there.
template <class Step>
Result<void, DbError> unsynced(const configuration::DatabaseConnection& db, Step step) {
  // Runs step inside an unsynced transaction. A step error is returned before commit is reached.
  auto tx = db.begin_unsynced();
  if (!tx) return Err(std::move(tx).error());
  if (auto r = step(*tx); !r) return r;
  return tx->commit();
}

// One migration and its record in one transaction. A failure commits what had completed
// before it, so the file ends as it would have without the transaction; only the record
// is missing and the next run tries the migration again.
Result<void, DbError> apply_one(const configuration::DatabaseConnection& db, const Migration& m) {
  auto tx = db.begin_unsynced();
  if (!tx) return Err(std::move(tx).error());
  // The manager wraps the transaction, so every statement of the migration runs inside it.
  const SchemaManager manager(*tx);
  logging::info(kTarget, "Applying migration '{}'", m.name());
  if (auto r = m.up(manager); !r) {
    (void)tx->commit();
    return r;
  }
  logging::info(kTarget, "Migration '{}' has been applied", m.name());
  // The version stored is the migration's name, with the current Unix seconds as applied_at.
  auto ins = tx->execute(
      "INSERT INTO \"schema_migrations\" (\"version\", \"applied_at\") VALUES (?, ?)",
      {configuration::sql_text(std::string(m.name())), configuration::sql_int(unix_seconds())});
  if (!ins) {
    (void)tx->commit();
    return Err(std::move(ins).error());
  }
  return tx->commit();
}

}  // namespace

Result<void, DbError> apply_pending_migrations(const configuration::DatabaseConnection& db) {
  // The bookkeeping table is committed before applied_versions reads it.
  if (auto r = unsynced(db, ensure_bookkeeping); !r) return r;
  logging::info(kTarget, "Applying all pending migrations");

  auto recorded = applied_versions(db);
  if (!recorded) return Err(std::move(recorded).error());
  const auto migrations = Migrator::migrations();

  // Every unknown version is gathered, one line each, so the error lists all of them at once
  // rather than only the first.
  std::string missing;
  for (const auto& version : *recorded) {
    const bool known = std::any_of(migrations.begin(), migrations.end(),
                                   [&](const auto& m) { return m->name() == version; });
    if (known) continue;
    if (!missing.empty()) missing += '\n';
    missing += "Migration file of version '" + version +
               "' is missing, this migration has been applied but its file is missing";
  }
  // Returned before any migration runs, so nothing is applied while an unknown version is
  // recorded.
  if (!missing.empty()) return Err(configuration::db_error::plain(missing));

  // Pending keeps list order, not the order of the records.
  std::vector<const Migration*> pending;
  for (const auto& m : migrations) {
    if (std::find(recorded->begin(), recorded->end(), m->name()) == recorded->end()) {
      pending.push_back(m.get());
    }
  }
  if (pending.empty()) {
    logging::info(kTarget, "No pending migrations");
  }

  // Stops at the first failing migration. Earlier ones stay committed and recorded, and later ones
  // are tried on the next run.
  for (const auto* m : pending) {
    if (auto r = apply_one(db, *m); !r) return r;
  }
  // Our own index, kept outside the migrations so their tables stay exactly as written.
  if (auto idx = unsynced(db, configuration::ensure_message_index); !idx) {
    // A failed index only produces a warning; the run still returns success.
    logging::warn(kTarget, "Failed to create message index: {}", idx.error().text);
  }
  return {};
}

}  // namespace zephyn::migration
