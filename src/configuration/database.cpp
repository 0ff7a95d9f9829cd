#include "configuration/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>

#include "base/log.h"
#include "configuration/database_pool.h"

namespace zephyn::configuration {

namespace {

constexpr std::string_view kTarget = "zephyn_app_lib::configuration::database";

}  // namespace

// ---- SqlExecutor --------------------------------------------------------------------------

Result<void, DbError> SqlExecutor::query_each_view(
    std::string_view sql, const SqlParams& params,
    const std::function<Result<bool, DbError>(const RowView&)>& on_row) const {
  return query_each(sql, params, [&](const Row& row) { return on_row(RowView(row)); });
}

Result<std::vector<Row>, DbError> SqlExecutor::query_all(std::string_view sql,
                                                         const SqlParams& params) const {
  std::vector<Row> rows;
  auto r = query_each(sql, params, [&](const Row& row) -> Result<bool, DbError> {
    rows.push_back(row);
    return true;
  });
  if (!r) return Err(std::move(r).error());
  return rows;
}

Result<std::optional<Row>, DbError> SqlExecutor::query_one(std::string_view sql,
                                                           const SqlParams& params) const {
  std::optional<Row> first;
  auto r = query_each(sql, params, [&](const Row& row) -> Result<bool, DbError> {
    first.emplace(row);
    return false;
  });
  if (!r) return Err(std::move(r).error());
  return first;
}

// ---- DatabaseConnection -------------------------------------------------------------------

Result<DatabaseConnection, DbError> DatabaseConnection::open(const std::filesystem::path& path,
                                                             PoolOptions options) {
  auto pool = std::make_shared<ConnectionPool>(path, std::move(options));
  auto filled = pool->fill();
  if (!filled) return Err(std::move(filled).error());
  return DatabaseConnection(std::move(pool));
}

Result<std::uint64_t, DbError> DatabaseConnection::execute(std::string_view sql,
                                                           const SqlParams& params) const {
  auto conn = pool_->acquire();
  if (!conn) return Err(std::move(conn).error());
  ConnectionLease lease(pool_, std::move(*conn));
  return run_execute(lease.connection(), sql, params);
}

Result<void, DbError> DatabaseConnection::query_each(
    std::string_view sql, const SqlParams& params,
    const std::function<Result<bool, DbError>(const Row&)>& on_row) const {
  auto conn = pool_->acquire();
  if (!conn) return Err(std::move(conn).error());
  ConnectionLease lease(pool_, std::move(*conn));
  return run_query(lease.connection(), sql, params, on_row);
}

Result<void, DbError> DatabaseConnection::query_each_view(
    std::string_view sql, const SqlParams& params,
    const std::function<Result<bool, DbError>(const RowView&)>& on_row) const {
  auto conn = pool_->acquire();
  if (!conn) return Err(std::move(conn).error());
  ConnectionLease lease(pool_, std::move(*conn));
  return run_query_view(lease.connection(), sql, params, on_row);
}

const std::filesystem::path& DatabaseConnection::path() const { return pool_->path(); }
SideTableFlags& DatabaseConnection::side_table_flags() const { return pool_->flags(); }
std::size_t DatabaseConnection::open_connections() const { return pool_->open_count(); }
std::size_t DatabaseConnection::idle_connections() const { return pool_->idle_count(); }

// ---- Transaction --------------------------------------------------------------------------

struct Transaction::Lease : ConnectionLease {
  using ConnectionLease::ConnectionLease;
  // The connection goes back to the pool with its own cache size, its extra pages freed.
  ~Lease() {
    if (cache_size_before) {
      const std::string sql = fmt::format("PRAGMA cache_size = {}", *cache_size_before);
      (void)sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, nullptr);
    }
    if (synchronous_before) {
      // Our own integer, read from the connection: no outside text reaches the PRAGMA.
      const std::string sql = fmt::format("PRAGMA synchronous = {}", *synchronous_before);
      (void)sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, nullptr);
    }
  }
  bool open = true;
  // The connection's cache_size setting before widen_cache() changed it.
  std::optional<std::int64_t> cache_size_before;
  // Its synchronous setting before begin_unsynced() lowered it.
  std::optional<std::int64_t> synchronous_before;
};

namespace {
Result<std::int64_t, DbError> pragma_value(PooledConnection& conn, std::string_view sql);
Result<std::string, DbError> journal_mode(PooledConnection& conn);
}  // namespace

Result<Transaction, DbError> DatabaseConnection::begin() const { return begin_with(false); }
Result<Transaction, DbError> DatabaseConnection::begin_unsynced() const { return begin_with(true); }

Result<Transaction, DbError> DatabaseConnection::begin_with(bool unsynced) const {
  auto conn = pool_->acquire();
  if (!conn) return Err(std::move(conn).error());
  auto lease = std::make_unique<Transaction::Lease>(pool_, std::move(*conn));
  // Only in WAL mode: with a rollback journal an unsynced commit can damage the file.
  auto mode = unsynced ? journal_mode(lease->connection()) : std::string();
  if (!mode) return Err(std::move(mode).error());
  if (*mode == "wal") {
    auto synchronous = pragma_value(lease->connection(), "PRAGMA synchronous");
    if (!synchronous) return Err(std::move(synchronous).error());
    // NORMAL (1) syncs the log only at checkpoints; the setting cannot change inside a
    // transaction, so it is lowered first and put back once the transaction has ended.
    if (*synchronous > 1) {
      auto lowered = run_execute(lease->connection(), "PRAGMA synchronous = NORMAL", {});
      if (!lowered) return Err(std::move(lowered).error());
      lease->synchronous_before = *synchronous;
    }
  }
  // IMMEDIATE takes the write lock now (waiting up to the busy timeout) instead of failing
  // later when a read snapshot cannot be upgraded.
  auto begun = run_execute(lease->connection(), "BEGIN IMMEDIATE", {});
  if (!begun) return Err(std::move(begun).error());
  return Transaction(std::move(lease));
}

Transaction::Transaction(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}
Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    (void)rollback();
    lease_ = std::move(other.lease_);
  }
  return *this;
}
Transaction::~Transaction() { (void)rollback(); }

Result<std::uint64_t, DbError> Transaction::execute(std::string_view sql,
                                                    const SqlParams& params) const {
  if (!lease_ || !lease_->open) return Err(db_error::custom("transaction is no longer open"));
  return run_execute(lease_->connection(), sql, params);
}

Result<void, DbError> Transaction::query_each(
    std::string_view sql, const SqlParams& params,
    const std::function<Result<bool, DbError>(const Row&)>& on_row) const {
  if (!lease_ || !lease_->open) return Err(db_error::custom("transaction is no longer open"));
  return run_query(lease_->connection(), sql, params, on_row);
}

Result<void, DbError> Transaction::query_each_view(
    std::string_view sql, const SqlParams& params,
    const std::function<Result<bool, DbError>(const RowView&)>& on_row) const {
  if (!lease_ || !lease_->open) return Err(db_error::custom("transaction is no longer open"));
  return run_query_view(lease_->connection(), sql, params, on_row);
}

SideTableFlags& Transaction::side_table_flags() const {
  // A finished transaction reaches no database; its flags are a throwaway set.
  static SideTableFlags detached;
  return lease_ ? lease_->pool->flags() : detached;
}

Result<void, DbError> Transaction::commit() {
  if (!lease_ || !lease_->open) return Err(db_error::custom("transaction is no longer open"));
  auto r = run_execute(lease_->connection(), "COMMIT", {});
  if (!r) return Err(std::move(r).error());  // still open: dropping it rolls back
  lease_->open = false;
  lease_.reset();
  return {};
}

Result<void, DbError> Transaction::rollback() {
  if (!lease_ || !lease_->open) return {};
  auto r = run_execute(lease_->connection(), "ROLLBACK", {});
  lease_->open = false;
  lease_.reset();
  if (!r) return Err(std::move(r).error());
  return {};
}

namespace {

// The integer a one-value PRAGMA reads back.
Result<std::int64_t, DbError> pragma_value(PooledConnection& conn, std::string_view sql) {
  std::int64_t value = 0;
  auto read = run_query(conn, sql, {}, [&](const Row& row) -> Result<bool, DbError> {
    if (const auto* n = std::get_if<std::int64_t>(&row.values().at(0))) value = *n;
    return false;
  });
  if (!read) return Err(std::move(read).error());
  return value;
}

Result<std::string, DbError> journal_mode(PooledConnection& conn) {
  std::string mode;
  auto read =
      run_query(conn, "PRAGMA journal_mode", {}, [&](const Row& row) -> Result<bool, DbError> {
        if (const auto* s = std::get_if<std::string>(&row.values().at(0))) mode = *s;
        return false;
      });
  if (!read) return Err(std::move(read).error());
  return mode;
}

}  // namespace

Result<void, DbError> Transaction::widen_cache(std::size_t kib) {
  if (!lease_ || !lease_->open) return Err(db_error::custom("transaction is no longer open"));
  auto& conn = lease_->connection();
  auto setting = pragma_value(conn, "PRAGMA cache_size");
  if (!setting) return Err(std::move(setting).error());
  // A negative setting is a size in KiB, a positive one a number of pages.
  std::int64_t current_kib = -*setting;
  if (*setting > 0) {
    auto page_size = pragma_value(conn, "PRAGMA page_size");
    if (!page_size) return Err(std::move(page_size).error());
    current_kib = *setting * *page_size / 1024;
  }
  const auto wanted = static_cast<std::int64_t>(kib);
  if (wanted <= current_kib) return {};
  // PRAGMA takes no bound values; the text holds only an integer of ours.
  const std::string sql = fmt::format("PRAGMA cache_size = {}", -wanted);
  if (const int rc = sqlite3_exec(lease_->handle(), sql.c_str(), nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return Err(db_error::execution(sqlite3_extended_errcode(lease_->handle()),
                                   sqlite3_errmsg(lease_->handle())));
  }
  if (!lease_->cache_size_before) lease_->cache_size_before = *setting;
  return {};
}

// ---- File name and opening ----------------------------------------------------------------

std::string database_file_name(const std::optional<std::string>& uid) {
  if (!uid || uid->empty()) return "db.sqlite";
  for (unsigned char c : *uid) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "db.sqlite";
  }
  return "db_" + *uid + ".sqlite";
}

std::filesystem::path set_aside_path(const std::filesystem::path& database_path) {
  auto p = database_path;
  p.replace_extension("corrupted");
  return p;
}

namespace {

constexpr std::array<char, 16> kHeader = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                          'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
  return std::filesystem::path(p.string() + suffix);
}

// The write-ahead log and its index belong to the file they sit beside: replayed into a
// fresh file they would bring back pages of the discarded one.
void move_companions(const std::filesystem::path& from,
                     const std::optional<std::filesystem::path>& to) {
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ec;
    const auto src = with_suffix(from, suffix);
    if (!std::filesystem::exists(src, ec)) continue;
    if (to) {
      std::filesystem::rename(src, with_suffix(*to, suffix), ec);
      if (!ec) continue;
    }
    std::filesystem::remove(src, ec);
  }
}

// Sets aside a file that does not begin with the SQLite header (an empty or short file too).
void check_header(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) return;
  std::array<char, 16> buf{};
  {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  if (buf == kHeader) return;
  const auto aside = set_aside_path(path);
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    std::filesystem::remove(path, ec);
    move_companions(path, std::nullopt);
  } else {
    move_companions(path, aside);
  }
}

// The folder holds every user's database: its owner's only, whoever created it first.
void restrict_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
    ::chmod(dir.c_str(), st.st_mode & 0700);
  }
}

// The file holds the user's tokens: readable by its owner only.
void restrict_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

bool is_not_a_database_error(const DbError& e) {
  // Only SQLite's own report carries a code; a text that merely quotes the words (a driver
  // message, our own wording) must never cost the user their history.
  return e.primary_code() == SQLITE_NOTADB;
}

namespace {

Result<DatabaseConnection, DbError> open_pool(const std::filesystem::path& path) {
  restrict_file(path);
  auto conn = DatabaseConnection::open(path);
  if (!conn) return conn;
  if (auto idx = ensure_message_index(*conn); !idx) {
    logging::warn(kTarget, "Failed to create message index: {}", idx.error().text);
  }
  return conn;
}

}  // namespace

AppResult<DatabaseConnection> connect_database(const std::filesystem::path& app_data_dir,
                                               std::optional<std::string> uid) {
  const std::string file_name = database_file_name(uid);
  logging::info(kTarget, "Database filename: {}", file_name);

  std::error_code ec;
  if (!std::filesystem::is_directory(app_data_dir, ec)) {
    std::filesystem::create_directories(app_data_dir, ec);
    if (ec) logging::warn(kTarget, "Failed to create app_data_dir: {}", ec.message());
  }
  restrict_directory(app_data_dir);

  const auto path = app_data_dir / file_name;
  logging::info(kTarget, "Using app_data_dir database path: {}", path.string());
  logging::info(kTarget, "Database path: {}", path.string());

  check_header(path);

  // The reply's text is SQLite's alone; the log names the file and what the system said.
  auto failed = [&](const DbError& err) {
    std::string system;
    for (const auto& cause : err.causes) system += ": " + cause;
    logging::error(kTarget, "Cannot open the database {}: {}{}", path.string(), err.text, system);
    return Err(AppError::wrapped_database("Database connection failed: " + err.text, err));
  };

  auto first = open_pool(path);
  if (first) return std::move(*first);

  const DbError& err = first.error();
  // Only SQLite's own verdict on the file leads to deletion; I/O and busy errors whose
  // extended codes merely begin with 26 must never cost the user their history.
  if (!is_not_a_database_error(err)) return failed(err);
  std::filesystem::remove(path, ec);
  move_companions(path, std::nullopt);
  auto second = open_pool(path);
  if (second) return std::move(*second);
  return failed(second.error());
}

AppResult<DatabaseConnection> connect_database(
    const Result<std::filesystem::path, std::string>& app_data_dir,
    std::optional<std::string> uid) {
  if (!app_data_dir) {
    logging::info(kTarget, "Database filename: {}", database_file_name(uid));
    auto text = "Failed to get app_data_dir: " + app_data_dir.error();
    logging::error(kTarget, "{}", text);
    return Err(AppError::request(std::move(text)));
  }
  return connect_database(app_data_dir.value(), std::move(uid));
}

Result<void, DbError> ensure_message_index(const SqlExecutor& db) {
  auto table =
      db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'im_message'");
  if (!table) return Err(std::move(table).error());
  if (!*table) return {};
  auto r = db.execute(
      "CREATE INDEX IF NOT EXISTS idx_im_message_room_login_send_time "
      "ON im_message (room_id, login_uid, send_time)");
  if (!r) return Err(std::move(r).error());

  // The index a page of a room is read through, in (integer value, id text) order. Made
  // here, when the database opens and after the migrations, so that no page request waits
  // while a large table is indexed. The index without the id text, of earlier versions, is
  // replaced: this one serves the same order.
  auto& created = db.side_table_flags().paging_index_created;
  if (created.load()) return {};
  r = db.execute(
      "CREATE INDEX IF NOT EXISTS idx_im_message_room_login_id_int_id "
      "ON im_message (room_id, login_uid, CAST(id AS INTEGER), id); "
      "DROP INDEX IF EXISTS idx_im_message_room_login_id_int");
  if (!r) return Err(std::move(r).error());
  created.store(true);
  return {};
}

}  // namespace zephyn::configuration
