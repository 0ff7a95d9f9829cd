/*
 * Builds and runs the INSERT, UPDATE and DELETE statements the entities share, from a table name
 * and SlotViews. Identifiers pass through quote, and values are bound as positional ? parameters
 * given to SqlExecutor::execute, so values never enter the SQL text. The detail helpers name a
 * value's storage kind and phrase column decode errors.
 */
#include "entity/src/entity_support.h"

#include <algorithm>

#include "base/text.h"

namespace zephyn::entity {

namespace detail {

// Maps the SqlValue alternative index to a storage name, which assumes the alternatives are
// ordered null, integer, real, text. Any index past 3 reports BLOB.
std::string_view storage_name(const SqlValue& v) {
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "INTEGER";
    case 2:
      return "REAL";
    case 3:
      return "TEXT";
    default:
      return "BLOB";
  }
}

bool valid_utf8(std::string_view s) { return text::is_utf8(s); }

// For example, column name and reason bad give: error occurred while decoding column "name": bad.
DbError decode_error(std::string_view column, std::string_view reason) {
  return configuration::db_error::query_text("error occurred while decoding column \"" +
                                             std::string(column) + "\": " + std::string(reason));
}

}  // namespace detail

Result<std::uint64_t, DbError> insert_rows(const SqlExecutor& db, std::string_view table,
                                           const std::vector<std::vector<SlotView>>& rows) {
  // Columns in entity order that hold a value in at least one row.
  std::vector<std::string_view> columns;
  // Only the first row's slots supply column names and order, so every row must list the same
  // columns in the same order, as slots() does.
  if (!rows.empty()) {
    for (std::size_t c = 0; c < rows.front().size(); ++c) {
      const bool used = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
        // Example: row A has id Set and name NotSet, and row B sets both. Both columns are listed,
        // and row A binds NULL for name.
        return c < row.size() && row[c].state != SlotState::NotSet;
      });
      if (used) columns.push_back(rows.front()[c].column);
    }
  }
  std::string sql = "INSERT INTO " + quote(table);
  SqlParams params;
  // This covers no rows at all, or no value in any row. DEFAULT VALUES inserts one row of defaults
  // whatever the number of rows passed.
  if (columns.empty()) {
    sql += " DEFAULT VALUES";
  } else {
    sql += " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) sql += ", ";
      sql += quote(columns[i]);
    }
    sql += ") VALUES ";
    params.reserve(columns.size() * rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      sql += r ? ", (" : "(";
      bool first = true;
      for (const auto& slot : rows[r]) {
        // Columns unused by every row are skipped by name. A NotSet slot in a listed column binds
        // NULL, so each row gets one placeholder per listed column.
        if (std::find(columns.begin(), columns.end(), slot.column) == columns.end()) continue;
        if (!first) sql += ", ";
        first = false;
        sql += '?';
        params.push_back(slot.state == SlotState::NotSet ? SqlValue{} : slot.value);
      }
      sql += ')';
    }
  }
  return db.execute(sql, params);
}

Result<void, DbError> update_by_key(const SqlExecutor& db, std::string_view table,
                                    const std::vector<SlotView>& slots,
                                    const std::vector<std::pair<std::string_view, SqlValue>>& key) {
  std::string sql = "UPDATE " + quote(table) + " SET ";
  SqlParams params;
  bool any = false;
  for (const auto& slot : slots) {
    // Unchanged slots, such as those from into_active_model, are never written.
    if (slot.state != SlotState::Set) continue;
    const bool is_key =
        std::any_of(key.begin(), key.end(), [&](const auto& k) { return k.first == slot.column; });
    // Key columns only locate the row and stay out of SET even when they are Set.
    if (is_key) continue;
    if (any) sql += ", ";
    any = true;
    sql += quote(slot.column) + " = ?";
    params.push_back(slot.value);
  }
  // With nothing to write, this returns success without running a statement, so a missing row goes
  // undetected.
  if (!any) return {};
  for (std::size_t i = 0; i < key.size(); ++i) {
    sql += i ? " AND " : " WHERE ";
    sql += quote(table) + "." + quote(key[i].first) + " = ?";
    params.push_back(key[i].second);
  }
  auto n = db.execute(sql, params);
  if (!n) return Err(std::move(n).error());
  // A count of zero means no row matched the key.
  if (*n == 0) return Err(configuration::db_error::plain("None of the records are updated"));
  return {};
}

Result<std::uint64_t, DbError> delete_where(const SqlExecutor& db, std::string_view table,
                                            const std::string& condition, const SqlParams& params) {
  std::string sql = "DELETE FROM " + quote(table);
  // An empty condition deletes every row of the table. `params` must match the ? placeholders in
  // `condition`.
  if (!condition.empty()) sql += " WHERE " + condition;
  return db.execute(sql, params);
}

}  // namespace zephyn::entity
