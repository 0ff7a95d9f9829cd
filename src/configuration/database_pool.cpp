#include "configuration/database_pool.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace zephyn::configuration {

namespace {

struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

enum class Kind { Execute, Query };

DbError sqlite_error(Kind kind, sqlite3* db, int rc) {
  // With extended result codes on, the connection's code is the extended one.
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if (code == SQLITE_OK) code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return kind == Kind::Execute ? db_error::execution(code, msg) : db_error::query(code, msg);
}

DbError param_count_error(Kind kind, int expected, std::size_t given) {
  auto text = fmt::format("{} values supplied for {} parameters", given, expected);
  return kind == Kind::Execute ? DbError{"Execution Error: " + text, {}}
                               : DbError{"Query Error: " + text, {}};
}

bool only_blank(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

// Prepares the first statement of `sql` at `offset`; `next` receives the offset after it.
Result<StmtPtr, DbError> prepare(Kind kind, sqlite3* db, std::string_view sql, std::size_t offset,
                                 std::size_t& next) {
  sqlite3_stmt* raw = nullptr;
  const char* start = sql.data() + offset;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, start, static_cast<int>(sql.size() - offset), &raw, &tail);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return Err(sqlite_error(kind, db, rc));
  next = tail ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  return stmt;
}

Result<void, DbError> bind(Kind kind, sqlite3* db, sqlite3_stmt* stmt, const SqlParams& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return Err(param_count_error(kind, expected, params.size()));
  }
  for (int i = 0; i < expected; ++i) {
    const auto& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, i + 1, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return Err(sqlite_error(kind, db, rc));
  }
  return {};
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return SqlValue{static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))};
    case SQLITE_FLOAT:
      return SqlValue{sqlite3_column_double(stmt, i)};
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return SqlValue{
          std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))};
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return SqlValue{Blob{std::vector<unsigned char>(p, p + n)}};
    }
    default:
      return SqlValue{};
  }
}

}  // namespace

namespace {

// A statement for one run: from the connection's cache, or prepared now (and kept when it is
// the whole text). Given back or finalized when the run ends.
class StatementUse {
 public:
  StatementUse(StatementCache* cache, sqlite3_stmt* stmt, bool kept)
      : cache_(cache), stmt_(stmt), kept_(kept) {}
  StatementUse(StatementUse&& other) noexcept
      : cache_(other.cache_), stmt_(std::exchange(other.stmt_, nullptr)), kept_(other.kept_) {}
  StatementUse& operator=(StatementUse&&) = delete;
  ~StatementUse() {
    if (stmt_ == nullptr) return;
    if (kept_) {
      cache_->give_back(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  StatementCache* cache_;
  sqlite3_stmt* stmt_;
  bool kept_;
};

// The first statement of `sql` at `offset`, through the cache when it is the whole text.
// `next` receives the offset after it; a null statement (a comment) comes back as nullopt.
Result<std::optional<StatementUse>, DbError> statement_for(Kind kind, PooledConnection& conn,
                                                           std::string_view sql, std::size_t offset,
                                                           std::size_t& next) {
  StatementCache* cache = conn.statements.get();
  if (offset == 0 && cache) {
    if (sqlite3_stmt* kept = cache->take(sql)) {
      next = sql.size();
      return std::optional<StatementUse>(std::in_place, cache, kept, true);
    }
  }
  auto stmt = prepare(kind, conn.db.get(), sql, offset, next);
  if (!stmt) return Err(std::move(stmt).error());
  if (!*stmt) return std::optional<StatementUse>();
  const bool whole =
      offset == 0 && only_blank(sql.data() + next, sql.data() + sql.size()) && cache != nullptr;
  if (whole && cache->keep(sql, stmt->get())) {
    return std::optional<StatementUse>(std::in_place, cache, stmt->release(), true);
  }
  return std::optional<StatementUse>(std::in_place, cache, stmt->release(), false);
}

}  // namespace

StatementCache::~StatementCache() {
  for (auto& [sql, e] : entries_) sqlite3_finalize(e.stmt);
}

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  // Heterogeneous lookup of unordered_map needs C++20 transparent hashing; one copy of the
  // text is cheap beside compiling it.
  auto it = entries_.find(std::string(sql));
  if (it == entries_.end() || it->second.in_use) return nullptr;
  it->second.in_use = true;
  it->second.last_used = ++clock_;
  return it->second.stmt;
}

bool StatementCache::keep(std::string_view sql, sqlite3_stmt* stmt) {
  std::string key(sql);
  if (entries_.count(key)) return false;
  if (entries_.size() >= kCapacity) evict_one();
  if (entries_.size() >= kCapacity) return false;  // every kept one is in use
  entries_.emplace(std::move(key), Entry{stmt, ++clock_, true});
  return true;
}

void StatementCache::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& [sql, e] : entries_) {
    if (e.stmt == stmt) {
      e.in_use = false;
      return;
    }
  }
}

void StatementCache::evict_one() {
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.in_use) continue;
    if (victim == entries_.end() || it->second.last_used < victim->second.last_used) victim = it;
  }
  if (victim == entries_.end()) return;
  sqlite3_finalize(victim->second.stmt);
  entries_.erase(victim);
}

Result<std::uint64_t, DbError> run_execute(PooledConnection& conn, std::string_view sql,
                                           const SqlParams& params) {
  sqlite3* db = conn.db.get();
  std::uint64_t changed = 0;
  std::size_t offset = 0;
  bool first = true;
  // A text of several statements runs them in order; the parameters belong to the first.
  while (offset < sql.size() && !only_blank(sql.data() + offset, sql.data() + sql.size())) {
    std::size_t next = sql.size();
    auto stmt = statement_for(Kind::Execute, conn, sql, offset, next);
    if (!stmt) return Err(std::move(stmt).error());
    offset = next;
    if (!*stmt) continue;  // a comment or a lone semicolon
    auto bound = bind(Kind::Execute, db, (*stmt)->get(), first ? params : SqlParams{});
    if (!bound) return Err(std::move(bound).error());
    first = false;
    int rc;
    while ((rc = sqlite3_step((*stmt)->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Err(sqlite_error(Kind::Execute, db, rc));
    changed += static_cast<std::uint64_t>(sqlite3_changes64(db));
  }
  return changed;
}

static_assert(std::is_same_v<std::variant_alternative_t<std::size_t(RowView::Kind::Text), SqlValue>,
                             std::string>);

std::size_t RowView::size() const {
  if (row_) return row_->values().size();
  return static_cast<std::size_t>(sqlite3_column_count(stmt_));
}

const std::vector<std::string>& RowView::names() const {
  if (row_) return row_->names();
  // Read once per run, from its first row on (see run_query_view).
  if (!*names_) {
    const int n = sqlite3_column_count(stmt_);
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name ? name : "");
    }
    *names_ = std::move(names);
  }
  return **names_;
}

RowView::Kind RowView::kind(std::size_t i) const {
  if (row_) return static_cast<Kind>(row_->values()[i].index());
  switch (sqlite3_column_type(stmt_, static_cast<int>(i))) {
    case SQLITE_INTEGER:
      return Kind::Integer;
    case SQLITE_FLOAT:
      return Kind::Float;
    case SQLITE_TEXT:
      return Kind::Text;
    case SQLITE_BLOB:
      return Kind::Blob;
    default:
      return Kind::Null;
  }
}

std::int64_t RowView::integer(std::size_t i) const {
  if (row_) {
    const auto* n = std::get_if<std::int64_t>(&row_->values()[i]);
    return n ? *n : 0;
  }
  return sqlite3_column_int64(stmt_, static_cast<int>(i));
}

std::string_view RowView::text(std::size_t i) const {
  if (row_) {
    const auto* s = std::get_if<std::string>(&row_->values()[i]);
    return s ? std::string_view(*s) : std::string_view();
  }
  // The text first, then its length, as SQLite asks.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, static_cast<int>(i)));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, static_cast<int>(i)));
  return p ? std::string_view(p, n) : std::string_view();
}

Row RowView::copy() const {
  if (row_) return *row_;
  names();
  const int n = sqlite3_column_count(stmt_);
  std::vector<SqlValue> values;
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(column_value(stmt_, i));
  return Row(*names_, std::move(values));
}

Result<void, DbError> run_query_view(
    PooledConnection& conn, std::string_view sql, const SqlParams& params,
    const std::function<Result<bool, DbError>(const RowView&)>& on_row) {
  sqlite3* db = conn.db.get();
  std::size_t next = 0;
  auto use = statement_for(Kind::Query, conn, sql, 0, next);
  if (!use) return Err(std::move(use).error());
  if (!*use) return {};
  sqlite3_stmt* stmt = (*use)->get();
  auto bound = bind(Kind::Query, db, stmt, params);
  if (!bound) return Err(std::move(bound).error());

  // The column names are read from the first row on: a kept statement is compiled again by its
  // first step after the schema changed, and `SELECT *` may then have gained a column.
  std::shared_ptr<const std::vector<std::string>> names;
  const RowView row(stmt, names);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Err(sqlite_error(Kind::Query, db, rc));
    auto more = on_row(row);
    if (!more) return Err(std::move(more).error());
    if (!*more) return {};
  }
}

Result<void, DbError> run_query(PooledConnection& conn, std::string_view sql,
                                const SqlParams& params,
                                const std::function<Result<bool, DbError>(const Row&)>& on_row) {
  return run_query_view(conn, sql, params, [&](const RowView& row) { return on_row(row.copy()); });
}

Result<PooledConnection, DbError> open_sqlite_connection(const std::filesystem::path& path,
                                                         const PoolOptions& options) {
  sqlite3* raw = nullptr;
  std::error_code size_ec;
  const auto size = std::filesystem::file_size(path, size_ec);
  const bool empty_file = size_ec || size == 0;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  PooledConnection conn;
  conn.db.reset(raw);
  auto fail = [&](int code) {
    int ext = raw ? sqlite3_extended_errcode(raw) : code;
    if (ext == SQLITE_OK) ext = code;
    const char* msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(code);
    DbError error = db_error::connection(ext, msg);
    // SQLite's text ("unable to open database file") leaves out what the system said.
    if (const int system = raw ? sqlite3_system_errno(raw) : 0; system != 0)
      error.causes.emplace_back(std::strerror(system));
    return Err(std::move(error));
  };
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_extended_result_codes(raw, 1);
  // With the planner's stability guarantee off, a statement with `LIKE ?` is compiled again
  // whenever a value is bound, so a kept one would gain nothing. No plan here depends on a
  // bound value (no LIKE on a bare column, no partial index, no statistics tables).
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
  // WAL lets readers run beside the one writer; the schema read makes a damaged file fail now.
  // A new, empty file is switched to WAL without syncing (four syncs of a rollback journal),
  // and its log's first frame is written then too (the log's header is otherwise synced, with
  // its folder, on the first write): it holds nothing to lose, and a file left damaged by a
  // power cut is set aside and made again at the next start. The connection then syncs at
  // SQLite's default level, so the first synced commit makes the log durable.
  const char* const new_file[] = {"PRAGMA synchronous = OFF", "PRAGMA journal_mode = WAL",
                                  "PRAGMA user_version = 0", "PRAGMA synchronous = FULL",
                                  "SELECT count(*) FROM sqlite_master"};
  const char* const old_file[] = {"PRAGMA journal_mode = WAL",
                                  "SELECT count(*) FROM sqlite_master"};
  for (const char* sql : empty_file ? std::span<const char* const>(new_file)
                                    : std::span<const char* const>(old_file)) {
    rc = sqlite3_exec(raw, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
  }
  conn.created = conn.last_used = options.now();
  return conn;
}

ConnectionPool::~ConnectionPool() = default;

bool ConnectionPool::expired(const PooledConnection& c,
                             std::chrono::steady_clock::time_point now) const {
  return now - c.created >= options_.max_lifetime;
}

Result<void, DbError> ConnectionPool::fill() {
  // One connection proves the file and serves start-up, which runs one statement at a time;
  // the rest of the minimum opens when statements first overlap and then stays open.
  auto c = open_sqlite_connection(path_, options_);
  if (!c) return Err(std::move(c).error());
  std::lock_guard lock(mutex_);
  ++open_;
  idle_.push_back(std::move(*c));
  return {};
}

Result<PooledConnection, DbError> ConnectionPool::acquire() {
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = options_.now();
    // Drop connections past their lifetime, and surplus ones idle too long.
    for (auto it = idle_.begin(); it != idle_.end();) {
      const bool idle_too_long =
          open_ > options_.min_connections && now - it->last_used >= options_.idle_timeout;
      if (expired(*it, now) || idle_too_long) {
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (!idle_.empty()) {
      PooledConnection c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    if (open_ < options_.max_connections) {
      ++open_;
      lock.unlock();
      auto c = open_sqlite_connection(path_, options_);
      if (!c) {
        lock.lock();
        --open_;
        returned_.notify_one();
        return Err(std::move(c).error());
      }
      return c;
    }
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_connections) {
      return Err(db_error::acquire_timeout());
    }
  }
}

void ConnectionPool::release(PooledConnection conn) {
  if (conn.db && !sqlite3_get_autocommit(conn.db.get())) {
    // A transaction left open must not leak into the next borrower's statements.
    sqlite3_exec(conn.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  const auto now = options_.now();
  bool below_minimum = false;
  {
    std::lock_guard lock(mutex_);
    if (!conn.db || expired(conn, now)) {
      --open_;
      below_minimum = open_ < options_.min_connections;
      if (below_minimum) ++open_;  // reserved for the replacement opened below
    } else {
      conn.last_used = now;
      idle_.push_back(std::move(conn));
    }
    returned_.notify_one();
  }
  if (below_minimum) {
    // A connection past its lifetime is replaced so that the minimum stays open.
    auto fresh = open_sqlite_connection(path_, options_);
    std::lock_guard lock(mutex_);
    if (fresh) {
      idle_.push_back(std::move(*fresh));
    } else {
      --open_;
    }
    returned_.notify_one();
  }
}

std::size_t ConnectionPool::open_count() {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

ConnectionLease::~ConnectionLease() {
  if (pool) pool->release(std::move(conn));
}

}  // namespace zephyn::configuration
