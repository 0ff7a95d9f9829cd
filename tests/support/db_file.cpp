/*
 * Reads a database file directly through SQLite. query_rows opens the file read-only, prepares and
 * steps one statement, and turns every cell into text. A failure is reported as a non-fatal gtest
 * failure, and the rows gathered so far are returned. query_value runs the same query and keeps
 * only its first cell.
 */
#include "support/db_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace zephyn::testing {

std::vector<std::vector<std::string>> query_rows(const std::filesystem::path& file,
                                                 const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // A handle can be allocated even when opening fails, so it is closed on that path as well.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  int rc = SQLITE_DONE;
  // When prepare fails, st is null: the loop is skipped and rc stays SQLITE_DONE, so only the
  // prepare failure is reported.
  while (st && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::string query_value(const std::filesystem::path& file, const std::string& sql) {
  auto rows = query_rows(file, sql);
  if (rows.empty() || rows.front().empty()) return "<none>";
  return std::move(rows.front().front());
}

}  // namespace zephyn::testing
