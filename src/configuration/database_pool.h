// Internal: the pool of SQLite connections behind DatabaseConnection, and the statement runner.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "configuration/database.h"

namespace zephyn::configuration {

// Prepared statements of one connection, kept by their SQL text so that a statement run
// again (each chunk of a large batch, say) is not compiled again. A statement handed out is
// reset and its bindings cleared when it comes back, so a kept one holds no lock; one asked
// for while already in use (a nested query) is prepared afresh and not kept.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // The kept statement for `sql`, marked in use, or nullptr.
  sqlite3_stmt* take(std::string_view sql);
  // Keeps a statement that was just prepared from the whole of `sql`, marked in use; false
  // when another one is kept for that text (the caller then finalizes its own).
  bool keep(std::string_view sql, sqlite3_stmt* stmt);
  // Resets a statement handed out by take() or keep(), ready for its next use.
  void give_back(sqlite3_stmt* stmt);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t last_used = 0;
    bool in_use = false;
  };
  void evict_one();

  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t clock_ = 0;
};

// One open SQLite connection with its bookkeeping.
struct PooledConnection {
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db;
  // Declared after `db`: its statements are finalized before the connection closes.
  std::unique_ptr<StatementCache> statements = std::make_unique<StatementCache>();
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point last_used;
};

// Opens one connection the way every pooled connection is opened: read-write, created when
// missing, extended result codes, busy timeout, WAL, the parameter limit, and a first read of
// the schema so that a file that is not a database fails here.
Result<PooledConnection, DbError> open_sqlite_connection(const std::filesystem::path& path,
                                                         const PoolOptions& options);

class ConnectionPool {
 public:
  ConnectionPool(std::filesystem::path path, PoolOptions options)
      : path_(std::move(path)), options_(std::move(options)) {}
  ~ConnectionPool();

  // Opens the first connection, or returns why it could not be opened. The others, up to
  // the minimum kept open and beyond, open as statements first need them.
  Result<void, DbError> fill();

  // A free connection, a new one when the pool may grow, or a wait of at most the acquire
  // timeout for one to come back.
  Result<PooledConnection, DbError> acquire();
  void release(PooledConnection conn);

  const std::filesystem::path& path() const { return path_; }
  SideTableFlags& flags() { return flags_; }
  std::size_t open_count();
  std::size_t idle_count();

 private:
  bool expired(const PooledConnection& c, std::chrono::steady_clock::time_point now) const;

  std::filesystem::path path_;
  PoolOptions options_;
  SideTableFlags flags_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<PooledConnection> idle_;
  std::size_t open_ = 0;
};

// A connection lent out of the pool, given back when the lease ends.
struct ConnectionLease {
  std::shared_ptr<ConnectionPool> pool;
  PooledConnection conn;
  ConnectionLease(std::shared_ptr<ConnectionPool> p, PooledConnection c)
      : pool(std::move(p)), conn(std::move(c)) {}
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease();
  sqlite3* handle() const { return conn.db.get(); }
  PooledConnection& connection() { return conn; }
};

// Statement runners on one connection; execute() failures are execution errors and
// query_each() failures query errors.
// A text holding one statement runs through the connection's statement cache.
Result<std::uint64_t, DbError> run_execute(PooledConnection& conn, std::string_view sql,
                                           const SqlParams& params);
Result<void, DbError> run_query(PooledConnection& conn, std::string_view sql,
                                const SqlParams& params,
                                const std::function<Result<bool, DbError>(const Row&)>& on_row);
Result<void, DbError> run_query_view(
    PooledConnection& conn, std::string_view sql, const SqlParams& params,
    const std::function<Result<bool, DbError>(const RowView&)>& on_row);

}  // namespace zephyn::configuration
