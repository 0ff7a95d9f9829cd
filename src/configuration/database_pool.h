// Internal: the pool of SQLite connections behind DatabaseConnection, and the statement runner.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "configuration/database.h"

namespace zephyn::configuration {

// One open SQLite connection with its bookkeeping.
struct PooledConnection {
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db;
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

  // Opens the minimum number of connections; the first failure is returned.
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
};

// Statement runners on one connection; execute() failures are execution errors and
// query_each() failures query errors.
Result<std::uint64_t, DbError> run_execute(sqlite3* db, std::string_view sql,
                                           const SqlParams& params);
Result<void, DbError> run_query(sqlite3* db, std::string_view sql, const SqlParams& params,
                                const std::function<Result<bool, DbError>(const Row&)>& on_row);

}  // namespace zephyn::configuration
