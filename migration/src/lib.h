// The migration list and the runner that brings a database file up to date.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "configuration/database.h"
#include "migration/src/schema.h"

namespace zephyn::migration {

// The bookkeeping table: one row per applied migration (version, applied_at in Unix seconds).
inline constexpr std::string_view kBookkeepingTable = "schema_migrations";

struct Migrator {
  // The five migrations in run order.
  static std::vector<std::unique_ptr<Migration>> migrations();
};

// Applies, in list order, every migration the bookkeeping table does not record. A recorded
// version that is none of ours fails the run before anything is applied. Each migration and
// its record are committed together (one disk sync, not one per statement); a migration
// that fails keeps the statements that completed and is not recorded.
Result<void, DbError> apply_pending_migrations(const configuration::DatabaseConnection& db);

// The recorded versions, in the order they were applied.
Result<std::vector<std::string>, DbError> applied_versions(const configuration::SqlExecutor& db);

}  // namespace zephyn::migration
