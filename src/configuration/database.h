// The signed-in user's SQLite database: file naming, opening with recovery from a damaged
// file, and a small pool of connections behind a cheap-to-copy handle.
//
// Everything here blocks; code on the asynchronous runtime calls it through
// `co_await blocking(...)`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "configuration/database_value.h"

struct sqlite3_stmt;

namespace zephyn::configuration {

// Which side tables have been created in this database during this process. They belong to
// one pool: a task still working on a previous database cannot mark a table as present here.
struct SideTableFlags {
  std::atomic<bool> deleted_message_table_initialized{false};
  std::atomic<bool> room_clear_record_table_initialized{false};
  // The paging index on (room_id, login_uid, CAST(id AS INTEGER)) exists in this database.
  std::atomic<bool> paging_index_created{false};
  // The file-search index on (login_uid, message_type, send_time) exists in this database.
  std::atomic<bool> file_search_index_created{false};
};

// One result row seen in place, for a reader that writes out what it reads instead of keeping
// it: values are read from the statement as they are asked for, nothing is copied, and the
// texts handed out live only until the next row. Kinds and values are SqlValue's.
class RowView {
 public:
  enum class Kind { Null, Integer, Float, Text, Blob };

  explicit RowView(const Row& row) : row_(&row) {}
  // A row of `stmt`; `names` caches its column names for copy() across the rows of one run.
  RowView(sqlite3_stmt* stmt, std::shared_ptr<const std::vector<std::string>>& names)
      : stmt_(stmt), names_(&names) {}

  std::size_t size() const;
  // The column names, read once for all the rows of a run.
  const std::vector<std::string>& names() const;
  Kind kind(std::size_t i) const;
  // The value of an Integer column / the bytes of a Text column; nothing for other kinds.
  std::int64_t integer(std::size_t i) const;
  std::string_view text(std::size_t i) const;
  // The row as query_each hands it over.
  Row copy() const;

 private:
  const Row* row_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>>* names_ = nullptr;
};

// Statements run either on the pool (each statement on any free connection) or inside one
// transaction; repositories take this interface so they serve both.
class SqlExecutor {
 public:
  virtual ~SqlExecutor() = default;

  // Runs one statement; the number of rows it inserted, changed or deleted.
  // Failures are "Execution Error: ..." texts.
  virtual Result<std::uint64_t, DbError> execute(std::string_view sql,
                                                 const SqlParams& params = {}) const = 0;

  // Runs one query and hands each row to `on_row` until it returns false.
  // Failures are "Query Error: ..." texts; an error returned by `on_row` ends the query with it.
  virtual Result<void, DbError> query_each(
      std::string_view sql, const SqlParams& params,
      const std::function<Result<bool, DbError>(const Row&)>& on_row) const = 0;

  // The same, each row seen in place (RowView) instead of copied into a Row first.
  virtual Result<void, DbError> query_each_view(
      std::string_view sql, const SqlParams& params,
      const std::function<Result<bool, DbError>(const RowView&)>& on_row) const;

  Result<std::vector<Row>, DbError> query_all(std::string_view sql,
                                              const SqlParams& params = {}) const;
  // The first row only; the rest of the result is not read.
  Result<std::optional<Row>, DbError> query_one(std::string_view sql,
                                                const SqlParams& params = {}) const;

  // The side-table flags of the database these statements reach.
  virtual SideTableFlags& side_table_flags() const = 0;
  // Whether statements run inside a transaction that may still be rolled back.
  virtual bool in_transaction() const = 0;
};

struct PoolOptions {
  std::size_t max_connections = 20;
  std::size_t min_connections = 2;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds busy_timeout{5'000};
  // Time source for idle and lifetime limits; tests drive it.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class ConnectionPool;
class Transaction;

// A shared handle over a pool of connections to one database file. Copies share the pool;
// the last copy released closes its connections.
class DatabaseConnection : public SqlExecutor {
 public:
  // Opens the pool on `path` (created when missing) with one connection; more open as
  // statements overlap, and once open the minimum number stays open.
  static Result<DatabaseConnection, DbError> open(const std::filesystem::path& path,
                                                  PoolOptions options = {});

  Result<std::uint64_t, DbError> execute(std::string_view sql,
                                         const SqlParams& params = {}) const override;
  Result<void, DbError> query_each(
      std::string_view sql, const SqlParams& params,
      const std::function<Result<bool, DbError>(const Row&)>& on_row) const override;
  Result<void, DbError> query_each_view(
      std::string_view sql, const SqlParams& params,
      const std::function<Result<bool, DbError>(const RowView&)>& on_row) const override;
  using SqlExecutor::query_all;
  using SqlExecutor::query_one;

  // Begins a transaction on one pooled connection; it is rolled back unless committed.
  Result<Transaction, DbError> begin() const;
  // The same for work whose loss in a power cut is harmless because it is done again when
  // found missing (schema steps with their records): in WAL mode its commit is not synced to
  // disk, since a lost tail of the log drops whole transactions, newest first, and the next
  // synced commit makes it durable. The connection goes back to the pool syncing as before.
  Result<Transaction, DbError> begin_unsynced() const;

  const std::filesystem::path& path() const;
  SideTableFlags& side_table_flags() const override;
  bool in_transaction() const override { return false; }
  // Connections currently open (idle or lent out).
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  // Whether two handles share one pool.
  bool same_pool(const DatabaseConnection& other) const { return pool_ == other.pool_; }

 private:
  explicit DatabaseConnection(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}
  Result<Transaction, DbError> begin_with(bool unsynced) const;
  std::shared_ptr<ConnectionPool> pool_;
};

// A transaction on one pooled connection. Statements inside it see each other's changes;
// dropping it without commit() rolls everything back.
class Transaction : public SqlExecutor {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction() override;

  Result<std::uint64_t, DbError> execute(std::string_view sql,
                                         const SqlParams& params = {}) const override;
  Result<void, DbError> query_each(
      std::string_view sql, const SqlParams& params,
      const std::function<Result<bool, DbError>(const Row&)>& on_row) const override;
  Result<void, DbError> query_each_view(
      std::string_view sql, const SqlParams& params,
      const std::function<Result<bool, DbError>(const RowView&)>& on_row) const override;
  using SqlExecutor::query_all;
  using SqlExecutor::query_one;

  Result<void, DbError> commit();
  Result<void, DbError> rollback();

  // Lets the connection keep up to `kib` KiB of database pages in memory until the
  // transaction ends, when its own size comes back (SQLite's default is 2 MiB). A large batch
  // of writes spread over several indexes otherwise reads and spills the same pages again and
  // again. Never narrows the cache.
  Result<void, DbError> widen_cache(std::size_t kib);

  SideTableFlags& side_table_flags() const override;
  bool in_transaction() const override { return true; }

 private:
  friend class DatabaseConnection;
  struct Lease;
  explicit Transaction(std::unique_ptr<Lease> lease);
  std::unique_ptr<Lease> lease_;
};

// Free-function forms as the repositories call them.
inline Result<Transaction, DbError> begin_transaction(const DatabaseConnection& db) {
  return db.begin();
}

// "db_{uid}.sqlite" for an id of ASCII letters, digits, '-' and '_'; else "db.sqlite".
std::string database_file_name(const std::optional<std::string>& uid);

// The database path with its extension replaced by "corrupted".
std::filesystem::path set_aside_path(const std::filesystem::path& database_path);

// Whether an open failure is SQLite's verdict that the file is not a database (primary result
// code 26 as SQLite reported it), the one case in which the file is deleted and opened afresh.
// An error without a code is never that verdict, whatever its text says.
bool is_not_a_database_error(const DbError& e);

// Opens the user's database in `app_data_dir` (created with mode 0700 when missing): a file
// that does not start with the SQLite header is set aside first, and a file SQLite refuses as
// not a database is deleted and opened afresh once. Fails with "Database connection failed: {}".
AppResult<DatabaseConnection> connect_database(const std::filesystem::path& app_data_dir,
                                               std::optional<std::string> uid);

// The same, given the path resolver's answer: when it holds an error, fails with the request
// error "Failed to get app_data_dir: {}".
AppResult<DatabaseConnection> connect_database(
    const Result<std::filesystem::path, std::string>& app_data_dir, std::optional<std::string> uid);

// Creates the index that paging and time-block queries rely on, when `im_message` exists.
// Run when a connection opens and after the migrations.
Result<void, DbError> ensure_message_index(const SqlExecutor& db);

}  // namespace zephyn::configuration
