/*
 * Checks the layer that opens a user's SQLite database and the pool that lends its connections.
 * connect_database picks a file name from the user id, makes the folder and file private, sets
 * aside or recreates a damaged file, builds the message indexes and logs each step and failure.
 * DatabaseConnection::open gives a pool whose connections open as statements overlap and close or
 * are replaced as an injected clock passes their idle time or lifetime. Transactions from begin
 * and begin_unsynced change a connection's cache size or sync level only until they end, and
 * SyncCountingVfs, the default VFS while it lives, counts the syncs SQLite asks of files.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "configuration/database.h"
#include "configuration/database_pool.h"
#include "migration/src/lib.h"
#include "repository/db_fixture.h"

namespace zephyn::configuration {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Reads the whole file as bytes; a missing file reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content with the bytes, making the file if needed.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Unlike lstat, stat follows links; its result is not checked, so a missing path reads as mode 0,
// which fails any expected mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A fresh connection on a file holds a working schema.
void expect_usable(const DatabaseConnection& db) {
  // A fatal failure here returns from this helper only; the count passes only if migrations made
  // the im_user table.
  ASSERT_TRUE(migration::apply_pending_migrations(db).ok());
  auto n = db.query_one("SELECT count(*) AS n FROM im_user");
  ASSERT_TRUE(n.ok()) << n.error().text;
}

// While alive, the default VFS for new connections: the system's own, counting the syncs
// asked of every file it opens. Each file is the system's file with a copy of its methods
// whose xSync counts first; the copy and the original sit after it, in room this VFS asks for.
// One at a time.
class SyncCountingVfs {
 public:
  // Copies the current default VFS whole, then changes its name, its per-file size, its app data
  // and its open; registering with 1 makes the copy the default for connections opened afterwards.
  SyncCountingVfs() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    active_ = this;
    vfs_.zName = "sync-counting";
    // Each file SQLite allocates for this VFS gets the base file's bytes followed by a Tail.
    vfs_.szOsFile = base_->szOsFile + static_cast<int>(sizeof(Tail));
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Unregistering the copy and registering the base again with 1 makes the base the default once
  // more.
  ~SyncCountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
    active_ = nullptr;
  }
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  int syncs() const { return syncs_.load(); }

 private:
  // Sits right after the base file's bytes; counting is a per-file copy of the base's methods in
  // which only xSync differs, and original keeps the base's table to forward to.
  struct Tail {
    SyncCountingVfs* owner;
    const sqlite3_io_methods* original;
    sqlite3_io_methods counting;
  };
  // Finds the Tail through the live instance's base size, so it needs active_ set and only one
  // instance alive.
  static Tail* tail(sqlite3_file* f) {
    return reinterpret_cast<Tail*>(reinterpret_cast<char*>(f) + active_->base_->szOsFile);
  }
  // The base opens the file into the front of f; on failure, or when it set no methods, nothing is
  // wrapped and its code is returned as it was.
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags,
                  int* out_flags) {
    auto* self = static_cast<SyncCountingVfs*>(vfs->pAppData);
    const int rc = self->base_->xOpen(self->base_, name, f, flags, out_flags);
    if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
    Tail* t = tail(f);
    t->owner = self;
    t->original = f->pMethods;
    // Copying the whole table keeps every other method the base's own; only the sync entry points
    // here.
    t->counting = *f->pMethods;
    t->counting.xSync = &sync;
    f->pMethods = &t->counting;
    return rc;
  }
  // Counts first, then forwards with the same file, which the base's methods read as their own
  // since it starts with their bytes.
  static int sync(sqlite3_file* f, int flags) {
    Tail* t = tail(f);
    ++t->owner->syncs_;
    return t->original->xSync(f, flags);
  }

  // Read by tail(), which is static and reaches the base VFS only through it.
  static inline SyncCountingVfs* active_ = nullptr;
  sqlite3_vfs* base_;
  // SQLite keeps a pointer to this copy while it is registered, so it lives exactly as long as the
  // instance.
  sqlite3_vfs vfs_;
  // Atomic, so syncs from connections on different threads are all counted.
  std::atomic<int> syncs_{0};
};

// A user id of letters, digits, '-' and '_' goes into the name; no id, an empty one, or any other
// character, such as a dot, a space, a slash or a non-ASCII letter, falls back to db.sqlite.
TEST(DatabaseFileName, ChosenFromTheUserId) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "db.sqlite"},  {"", "db.sqlite"},     {"user-01_A", "db_user-01_A.sqlite"},
      {"12345", "db_12345.sqlite"}, {"a.b", "db.sqlite"},  {"a b", "db.sqlite"},
      {"zoë", "db.sqlite"},         {"../x", "db.sqlite"},
  };
  for (const auto& [uid, name] : cases) {
    EXPECT_EQ(database_file_name(uid), name) << uid.value_or("<none>");
  }
  // The set-aside path swaps the .sqlite ending for .corrupted in the same folder.
  EXPECT_EQ(set_aside_path("/d/db_u1.sqlite"), std::filesystem::path("/d/db_u1.corrupted"));
  EXPECT_EQ(set_aside_path("/d/db.sqlite"), std::filesystem::path("/d/db.corrupted"));
}

TEST(ConnectDatabase, NewUserFileIsCreatedPrivateAndLogged) {
  TempDir tmp;
  // Neither folder exists yet, so connect_database must make both levels.
  const auto dir = tmp.path() / "data" / "com.zephyn.pc";
  LogCapture logs;
  auto db = connect_database(dir, std::string("user-01_A"));
  ASSERT_TRUE(db.ok()) << db.error().text();
  const auto file = dir / "db_user-01_A.sqlite";
  EXPECT_TRUE(std::filesystem::exists(file));
  // The folder it made is 0700 and the new file 0600.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  expect_usable(*db);
  // Journal files take the database file's mode.
  EXPECT_EQ(mode_of(dir / "db_user-01_A.sqlite-wal"), 0600u);
  // The log names the chosen file and its full path, and reports no folder failure.
  EXPECT_TRUE(logs.has("Database filename: db_user-01_A.sqlite"));
  EXPECT_TRUE(logs.has("Database path: " + file.string()));
  EXPECT_TRUE(logs.has("Using app_data_dir database path: " + file.string()));
  EXPECT_FALSE(logs.has("Failed to create app_data_dir"));
  // Start-up needs one connection; the others open when statements first overlap.
  EXPECT_EQ(db->open_connections(), 1u);

  // A folder someone else created first is closed to other users too.
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
               std::filesystem::perms::others_exec);
  // Widens both the folder and the file beyond private; the next connect must bring them back.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write |
                                         std::filesystem::perms::others_read);
  // A second connect with the same id resets the folder to 0700 and the file to 0600.
  ASSERT_TRUE(connect_database(dir, std::string("user-01_A")).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

// One damaged start: the file's bytes and whether connect moves it aside.
struct DamagedCase {
  const char* name;
  std::string bytes;
  bool set_aside;  // moved to .corrupted (else deleted by the recovery, or kept)
};

TEST(ConnectDatabase, DamagedFilesAreSetAsideOrRecreated) {
  // The 16-byte header ends in a zero byte, hence the explicit length.
  const std::string header("SQLite format 3\0", 16);
  // An empty file or a wrong header is moved aside whole; a file holding a short header, or a full
  // one with damage after it, is not, and in every case connect then leaves a usable database.
  const DamagedCase cases[] = {
      {"empty file", "", true},
      {"wrong header", "this is not sqlite at all, clearly", true},
      {"fifteen header bytes", "SQLite format 3", false},
      {"header then damage", header + std::string(200, '\xff'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto file = tmp.path() / "db_u1.sqlite";
    const auto aside = tmp.path() / "db_u1.corrupted";
    write_file(file, c.bytes);
    auto db = connect_database(tmp.path(), std::string("u1"));
    ASSERT_TRUE(db.ok()) << db.error().text();
    // The set-aside copy holds the damaged bytes unchanged.
    EXPECT_EQ(std::filesystem::exists(aside), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(read_file(aside), c.bytes);
    }
    expect_usable(*db);
    // Whatever the start, the file begins with the full 16-byte header afterwards.
    EXPECT_EQ(read_file(file).substr(0, 16), header);
  }
}

TEST(ConnectDatabase, ExistingDatabaseIsKeptAndASecondSetAsideReplacesTheFirst) {
  TempDir tmp;
  {
    auto db = connect_database(tmp.path(), std::string("u1"));
    ASSERT_TRUE(db.ok());
    expect_usable(*db);
    ASSERT_TRUE(db->execute("INSERT INTO im_user (id) VALUES ('kept')").ok());
  }
  {
    // Reconnecting keeps the existing database and the row written through the first connection.
    auto again = connect_database(tmp.path(), std::string("u1"));
    ASSERT_TRUE(again.ok());
    auto row = again->query_one("SELECT id FROM im_user");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ(std::get<std::string>(*(*row)->find("id")), "kept");
  }
  const auto file = tmp.path() / "db_u1.sqlite";
  // Removing the -wal and -shm files too leaves only the junk, so no leftover journal meets it;
  // the second set-aside lands on the same path as the first.
  for (const char* junk : {"first junk", "second junk"}) {
    std::filesystem::remove(file);
    std::filesystem::remove(tmp.path() / "db_u1.sqlite-wal");
    std::filesystem::remove(tmp.path() / "db_u1.sqlite-shm");
    write_file(file, junk);
    ASSERT_TRUE(connect_database(tmp.path(), std::string("u1")).ok());
  }
  EXPECT_EQ(read_file(tmp.path() / "db_u1.corrupted"), "second junk");
}

TEST(ConnectDatabase, MessageIndexIsMadeAtOpenAndAfterMigrations) {
  TempDir tmp;
  const char* kIndex =
      "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = "
      "'idx_im_message_room_login_send_time'";
  {
    auto db = connect_database(tmp.path(), std::string("u1"));
    ASSERT_TRUE(db.ok());
    // The index needs im_message, which exists only after migrations, so a fresh open makes none.
    EXPECT_FALSE(db->query_one(kIndex)->has_value());  // no table yet
    ASSERT_TRUE(migration::apply_pending_migrations(*db).ok());
    auto idx = db->query_one(kIndex);
    ASSERT_TRUE(idx.ok() && idx->has_value());
    // After migrations the index is present with exactly this definition.
    EXPECT_EQ(std::get<std::string>(*(*idx)->find("sql")),
              "CREATE INDEX idx_im_message_room_login_send_time ON im_message (room_id, login_uid, "
              "send_time)");
    // Dropped here, it must be made again by the next connect.
    ASSERT_TRUE(db->execute("DROP INDEX idx_im_message_room_login_send_time").ok());
  }
  auto again = connect_database(tmp.path(), std::string("u1"));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->query_one(kIndex)->has_value());
}

// A first start syncs nothing before its first window: the new file holds nothing to lose.
// The first ordinary commit then makes it durable, and a later start writes nothing.
TEST(ConnectDatabase, FirstStartSyncsNothingUntilTheFirstOrdinaryCommit) {
  TempDir tmp;
  // Installed before connect, so every file of both starts goes through the counting VFS.
  SyncCountingVfs vfs;
  {
    auto db = connect_database(tmp.path(), std::string("u1"));
    ASSERT_TRUE(db.ok()) << db.error().text();
    ASSERT_TRUE(migration::apply_pending_migrations(*db).ok());
    // Opening a new file and running every migration asked for no sync.
    EXPECT_EQ(vfs.syncs(), 0);
    // An ordinary write through the pool, which syncs as usual.
    ASSERT_TRUE(db->execute("PRAGMA user_version = 7").ok());
    EXPECT_GT(vfs.syncs(), 0);
  }
  const int after_first = vfs.syncs();
  auto again = connect_database(tmp.path(), std::string("u1"));
  ASSERT_TRUE(again.ok()) << again.error().text();
  ASSERT_TRUE(migration::apply_pending_migrations(*again).ok());
  // The second start, with no pending migration, adds no sync.
  EXPECT_EQ(vfs.syncs(), after_first);
  auto version = again->query_one("PRAGMA user_version");
  // The value written before the restart reads back, so the first start's commit was kept.
  EXPECT_EQ(std::get<std::int64_t>((*version)->values().at(0)), 7);
}

TEST(ConnectDatabase, PagingIndexIsMadeBeforeAnyPageIsAskedFor) {
  TempDir tmp;
  // Looks an index up by name in sqlite_master; a failed query counts as absent.
  auto has = [](const DatabaseConnection& db, const char* name) {
    auto r = db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                          {sql_text(name)});
    return r.ok() && r->has_value();
  };
  {
    auto db = connect_database(tmp.path(), std::string("u1"));
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(migration::apply_pending_migrations(*db).ok());
    EXPECT_TRUE(has(*db, "idx_im_message_room_login_id_int_id"));
    // A database of an earlier version: its paging index lacks the id text.
    ASSERT_TRUE(db->execute("DROP INDEX idx_im_message_room_login_id_int_id").ok());
    ASSERT_TRUE(db->execute("CREATE INDEX idx_im_message_room_login_id_int "
                            "ON im_message (room_id, login_uid, CAST(id AS INTEGER))")
                    .ok());
  }
  auto again = connect_database(tmp.path(), std::string("u1"));
  ASSERT_TRUE(again.ok());
  // The next connect made the current index and removed the older one.
  EXPECT_TRUE(has(*again, "idx_im_message_room_login_id_int_id"));
  EXPECT_FALSE(has(*again, "idx_im_message_room_login_id_int"));
}

TEST(ConnectDatabase, FailuresKeepTheirTexts) {
  TempDir tmp;
  // A file where a folder is needed makes the folder creation fail.
  write_file(tmp.path() / "not-a-dir", "x");
  LogCapture logs;
  auto db = connect_database(tmp.path() / "not-a-dir" / "data", std::nullopt);
  ASSERT_FALSE(db.ok());
  // The reply keeps SQLite's code 14 text behind a fixed prefix, while the log adds the system's
  // reason.
  EXPECT_EQ(db.error().text(),
            "Database connection failed: Connection Error: error returned from database: (code: "
            "14) unable to open database file");
  EXPECT_TRUE(logs.has("Failed to create app_data_dir: Not a directory"));

  // When the folder itself cannot be found, its error text comes back behind "Request error" and
  // is logged.
  auto unresolved = connect_database(
      Result<std::filesystem::path, std::string>(Err(std::string("HOME is not set"))),
      std::string("u1"));
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().text(),
            "Request error: Failed to get app_data_dir: HOME is not set");
  EXPECT_TRUE(logs.has("Failed to get app_data_dir: HOME is not set"));
}

// The reply keeps SQLite's own text; one error line of the log names the file and adds what the
// system said of it.
TEST(ConnectDatabase, AFailedOpenLogsTheFileAndTheSystemsCause) {
  TempDir tmp;
  write_file(tmp.path() / "not-a-dir", "x");
  std::filesystem::create_directories(tmp.path() / "linked");
  // A link whose target lies in the missing folder "gone", so opening the file through it finds no
  // such directory.
  std::filesystem::create_symlink(tmp.path() / "gone" / "db.sqlite",
                                  tmp.path() / "linked" / "db.sqlite");
  struct Case {
    std::filesystem::path dir;
    std::string cause;
  };
  const std::vector<Case> cases{
      {tmp.path() / "not-a-dir" / "data", "Not a directory"},
      // The name leads into a folder that is not there.
      {tmp.path() / "linked", "No such file or directory"},
  };
  const std::string sqlite_text =
      "Connection Error: error returned from database: (code: 14) unable to open database file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    LogCapture logs;
    auto db = connect_database(c.dir, std::nullopt);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().text(), "Database connection failed: " + sqlite_text);
    // The single logged line names the module, the file, SQLite's text and the system's cause, in
    // that order.
    const std::string logged =
        "[zephyn_app_lib::configuration::database] Cannot open the database " +
        (c.dir / "db.sqlite").string() + ": " + sqlite_text + ": " + c.cause;
    // Exactly one such line, and it is at ERROR level.
    ASSERT_EQ(logs.count(logged), 1u) << ::testing::PrintToString(logs.lines());
    EXPECT_NE(logs.lines()[static_cast<std::size_t>(logs.index_of(logged))].find("ERROR"),
              std::string::npos);
  }
}

TEST(ConnectDatabase, OnlyNotADatabaseLeadsToDeletion) {
  // SQLite's own report carries the code, which decides whatever the message quotes; an error
  // without a code (text alone, however it reads) never sets the user's file aside.
  const std::tuple<std::optional<int>, const char*, bool> cases[] = {
      {26, "Connection Error: error returned from database: (code: 26) file is not a database",
       true},
      {26, "Connection Error: something else", true},
      {266, "Connection Error: disk I/O error; file is not a database", false},
      {261, "Connection Error: database is locked", false},
      {14,
       "Connection Error: error returned from database: (code: 14) unable to open database file",
       false},
      {std::nullopt,
       "Connection Error: error returned from database: (code: 26) file is not a database", false},
      {std::nullopt, "Connection Error: file is not a database", false},
      {std::nullopt, "Custom Error: file is not a database", false},
  };
  // Code 26 alone decides: with 26 the text does not matter, and any other code, or none, gives
  // false even when the text speaks of a file that is not a database.
  for (const auto& [code, text, expected] : cases) {
    // DbError is built from the text, an empty second member and the code.
    EXPECT_EQ(is_not_a_database_error(DbError{text, {}, code}), expected)
        << text << " code " << code.value_or(-1);
  }
}

// ---- Pool and transactions ----------------------------------------------------------------

class PoolTest : public ::testing::Test {
 protected:
  // Each test's files go in its own temporary folder.
  TempDir tmp;
  // The clock of a pool opened with clocked(), moved by the test.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The lambda holds its own copy of the shared pointer, so a pool opened with these options sees
  // each advance the test makes to *now.
  PoolOptions clocked() const {
    PoolOptions options;
    options.now = [now = now] { return *now; };
    return options;
  }
};

TEST_F(PoolTest, ConcurrentWritersAllLand) {
  auto db = testing::open_db(tmp.path() / "db.sqlite");
  ASSERT_TRUE(db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)").ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Six threads each insert 40 rows with keys t * 1000 + i, distinct across threads, 240 in all
  // through the one pool.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (!db.execute("INSERT INTO t (k, v) VALUES (?, ?)",
                        {sql_int(t * 1000 + i), sql_text("x")})
                 .ok())
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = db.query_one("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::get<std::int64_t>(*(*n)->find("n")), 240);
  // Concurrent writers opened more than one connection, but no more than 20.
  EXPECT_LE(db.open_connections(), 20u);
  EXPECT_GE(db.open_connections(), 2u);
}

TEST_F(PoolTest, TransactionsCommitOrRollBack) {
  auto db = testing::open_db(tmp.path() / "db.sqlite");
  ASSERT_TRUE(db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY)").ok());
  {
    auto tx = begin_transaction(db);
    ASSERT_TRUE(tx.ok()) << tx.error().text;
    ASSERT_TRUE(tx->execute("INSERT INTO t (k) VALUES (1)").ok());
    auto inside = tx->query_one("SELECT count(*) AS n FROM t");
    EXPECT_EQ(std::get<std::int64_t>(*(*inside)->find("n")), 1);
    // A statement on the pool meanwhile runs on another connection and does not see the
    // uncommitted row.
    auto outside = db.query_one("SELECT count(*) AS n FROM t");
    EXPECT_EQ(std::get<std::int64_t>(*(*outside)->find("n")), 0);
  }  // dropped: rolled back
  // Dropping the transaction without commit rolled the insert back.
  auto after_drop = db.query_one("SELECT count(*) AS n FROM t");
  EXPECT_EQ(std::get<std::int64_t>(*(*after_drop)->find("n")), 0);

  auto tx = db.begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->execute("INSERT INTO t (k) VALUES (2)").ok());
  ASSERT_TRUE(tx->commit().ok());
  // A committed transaction refuses further statements; the count shows only key 2 landed.
  EXPECT_FALSE(tx->execute("INSERT INTO t (k) VALUES (3)").ok());
  auto after_commit = db.query_one("SELECT count(*) AS n FROM t");
  EXPECT_EQ(std::get<std::int64_t>(*(*after_commit)->find("n")), 1);
}

// A transaction's wider cache lasts as long as the transaction, however it ends; a smaller
// request leaves the cache as it is.
TEST_F(PoolTest, WidenedCacheEndsWithItsTransaction) {
  PoolOptions one;
  one.max_connections = one.min_connections = 1;  // every statement below meets the same cache
  auto db = DatabaseConnection::open(tmp.path() / "db.sqlite", one);
  ASSERT_TRUE(db.ok());
  auto cache_size = [](const SqlExecutor& on) {
    auto r = on.query_one("PRAGMA cache_size");
    return r.ok() && *r ? std::get<std::int64_t>((*r)->values().at(0)) : 0;
  };
  // SQLite's default cache size is negative, meaning kibibytes rather than pages.
  const std::int64_t own = cache_size(*db);
  ASSERT_LT(own, 0);
  ASSERT_TRUE(db->execute("PRAGMA cache_size = 100").ok());  // in pages: 400 KiB

  enum class End { Commit, Rollback, Drop };
  for (const End end : {End::Commit, End::Rollback, End::Drop}) {
    SCOPED_TRACE(static_cast<int>(end));
    {
      auto tx = db->begin();
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(tx->widen_cache(200).ok());  // below what it has: left alone
      EXPECT_EQ(cache_size(*tx), 100);
      // 100 pages of 4096 bytes are 400 KiB, so 200 KiB was below it while 8192 KiB is above and
      // sets -8192; the later 4096 is below that and leaves it.
      ASSERT_TRUE(tx->widen_cache(8192).ok());
      ASSERT_TRUE(tx->widen_cache(4096).ok());
      EXPECT_EQ(cache_size(*tx), -8192);
      // A larger request widens the cache again.
      ASSERT_TRUE(tx->widen_cache(16384).ok());
      EXPECT_EQ(cache_size(*tx), -16384);
      if (end == End::Commit) {
        ASSERT_TRUE(tx->commit().ok());
      }
      if (end == End::Rollback) {
        ASSERT_TRUE(tx->rollback().ok());
      }
      if (end != End::Drop) {
        // After a commit or rollback the transaction refuses to widen.
        EXPECT_FALSE(tx->widen_cache(1 << 20).ok());
      }
    }
    // However it ended, the connection is back at 100 pages before the next round.
    EXPECT_EQ(cache_size(*db), 100);
  }
}

// A new file is switched to WAL without syncing, and every file's connection then syncs at
// SQLite's default level (FULL) in WAL mode, whether the file was new, empty or already there.
TEST_F(PoolTest, NewAndExistingFilesOpenInWalModeAtTheDefaultSyncLevel) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  // A file that does not exist, an empty file, and a file SQLite made in rollback-journal mode.
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}},
      {"empty", [](const std::filesystem::path& p) { std::ofstream(p).flush(); }},
      {"rollback journal",
       [](const std::filesystem::path& p) {
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open(p.c_str(), &raw), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (k INTEGER)", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(raw);
       }},
  };
  PoolOptions one;
  one.max_connections = one.min_connections = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tmp.path() / (std::string(c.name) + ".sqlite");
    c.make(path);
    auto db = DatabaseConnection::open(path, one);
    ASSERT_TRUE(db.ok()) << db.error().text;
    auto mode = db->query_one("PRAGMA journal_mode");
    EXPECT_EQ(std::get<std::string>((*mode)->values().at(0)), "wal");
    auto level = db->query_one("PRAGMA synchronous");
    // Level 2 is FULL.
    EXPECT_EQ(std::get<std::int64_t>((*level)->values().at(0)), 2);
    // The connection can still write after the switch to WAL.
    ASSERT_TRUE(db->execute("CREATE TABLE IF NOT EXISTS u (k INTEGER)").ok());
  }
}

// An unsynced transaction lowers the connection's sync level to NORMAL only in WAL mode and
// only from a stricter level, for as long as the transaction lasts; its writes land as usual.
TEST_F(PoolTest, UnsyncedTransactionLowersTheSyncLevelOnlyInWalModeUntilItEnds) {
  PoolOptions one;
  one.max_connections = one.min_connections = 1;  // every statement below meets the same setting
  auto db = DatabaseConnection::open(tmp.path() / "db.sqlite", one);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->execute("CREATE TABLE t (k INTEGER PRIMARY KEY)").ok());
  auto synchronous = [](const SqlExecutor& on) {
    auto r = on.query_one("PRAGMA synchronous");
    return r.ok() && *r ? std::get<std::int64_t>((*r)->values().at(0)) : -1;
  };
  enum class End { Commit, Rollback, Drop };
  struct Case {
    const char* journal;
    std::int64_t level;   // the connection's own
    std::int64_t inside;  // during the transaction
    End end;
  };
  // Inside, WAL at FULL (2) or EXTRA (3) drops to NORMAL (1); OFF (0) and NORMAL stay as they are,
  // and DELETE mode keeps any level.
  const Case cases[] = {
      {"WAL", 2, 1, End::Commit},    {"WAL", 2, 1, End::Rollback}, {"WAL", 2, 1, End::Drop},
      {"WAL", 3, 1, End::Commit},    {"WAL", 0, 0, End::Commit},   {"WAL", 1, 1, End::Commit},
      {"DELETE", 2, 2, End::Commit}, {"DELETE", 3, 3, End::Drop},
  };
  // Counts only committed inserts, since rollback and drop undo theirs.
  std::int64_t rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.journal) + " " + std::to_string(c.level) + " " +
                 std::to_string(static_cast<int>(c.end)));
    // Each case sets the mode and level on the single connection before its transaction.
    ASSERT_TRUE(db->execute(std::string("PRAGMA journal_mode = ") + c.journal).ok());
    ASSERT_TRUE(db->execute("PRAGMA synchronous = " + std::to_string(c.level)).ok());
    {
      auto tx = db->begin_unsynced();
      ASSERT_TRUE(tx.ok()) << tx.error().text;
      EXPECT_EQ(synchronous(*tx), c.inside);
      // The key rows + 1 is free in every round, since only a commit moves rows on.
      ASSERT_TRUE(tx->execute("INSERT INTO t (k) VALUES (?)", {sql_int(rows + 1)}).ok());
      if (c.end == End::Commit) {
        ASSERT_TRUE(tx->commit().ok());
        ++rows;
      }
      if (c.end == End::Rollback) {
        ASSERT_TRUE(tx->rollback().ok());
      }
    }
    // After the transaction the connection's own level is back.
    EXPECT_EQ(synchronous(*db), c.level);
    auto n = db->query_one("SELECT count(*) AS n FROM t");
    EXPECT_EQ(std::get<std::int64_t>(*(*n)->find("n")), rows);
  }
}

TEST_F(PoolTest, StatementsRunAgainAreKeptWithoutHoldingTheirTable) {
  auto db = testing::open_db(tmp.path() / "db.sqlite");
  ASSERT_TRUE(db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY)").ok());
  // One transaction: every statement below runs on the same connection.
  auto tx = db.begin();
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tx->execute("INSERT INTO t (k) VALUES (?)", {sql_int(i)}).ok());

  // Only the first row is read: the statement must still be finished before it is kept.
  auto first = tx->query_one("SELECT * FROM t ORDER BY k");
  // query_one reads only the first row, yet the statement is finished before it is kept, which the
  // final DROP needs.
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(std::get<std::int64_t>(*(*first)->find("k")), 0);

  // The same text after the table changed shape reads the new shape.
  ASSERT_TRUE(tx->execute("ALTER TABLE t ADD COLUMN v TEXT DEFAULT 'x'").ok());
  // The same text after the ALTER returns the new column v with its default.
  auto again = tx->query_one("SELECT * FROM t ORDER BY k");
  ASSERT_TRUE(again.ok() && again->has_value()) << again.error().text;
  ASSERT_NE((*again)->find("v"), nullptr);
  EXPECT_EQ(std::get<std::string>(*(*again)->find("v")), "x");

  // The same text run again from inside its own row callback.
  std::size_t inner = 0;
  // For each of the three outer rows the inner run of the same text, started while the outer one
  // is mid-step, returns keys 1 and 2: 3 × 2 = 6.
  auto nested = tx->query_each("SELECT k FROM t WHERE k >= ? ORDER BY k", {sql_int(0)},
                               [&](const Row&) -> Result<bool, DbError> {
                                 auto r = tx->query_all("SELECT k FROM t WHERE k >= ? ORDER BY k",
                                                        {sql_int(1)});
                                 if (!r) return Err(std::move(r).error());
                                 inner += r->size();
                                 return true;
                               });
  ASSERT_TRUE(nested.ok()) << nested.error().text;
  EXPECT_EQ(inner, 6u);

  // More distinct texts than are kept.
  for (int i = 0; i < 100; ++i) {
    // Each text differs, so each is compiled for itself; 2 + i shows no kept statement was reused
    // for another text.
    auto r = tx->query_one("SELECT k + " + std::to_string(i) + " AS n FROM t WHERE k = 2");
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ(std::get<std::int64_t>(*(*r)->find("n")), 2 + i);
  }

  // A statement left part-way would keep the table in use and the drop would fail.
  auto dropped = tx->execute("DROP TABLE t");
  // The drop succeeds only if no kept statement is left mid-run on t.
  EXPECT_TRUE(dropped.ok()) << dropped.error().text;
  ASSERT_TRUE(tx->commit().ok());
}

// Forwards rows only through query_each: the view every other executor gets by default.
class RowsOnly final : public SqlExecutor {
 public:
  // Holds a reference, so the executor passed in must outlive it.
  explicit RowsOnly(const SqlExecutor& inner) : inner_(inner) {}
  Result<std::uint64_t, DbError> execute(std::string_view sql,
                                         const SqlParams& params) const override {
    return inner_.execute(sql, params);
  }
  Result<void, DbError> query_each(
      std::string_view sql, const SqlParams& params,
      const std::function<Result<bool, DbError>(const Row&)>& on_row) const override {
    return inner_.query_each(sql, params, on_row);
  }
  // side_table_flags and in_transaction are forwarded too, so only the row-view path differs from
  // the inner executor.
  SideTableFlags& side_table_flags() const override { return inner_.side_table_flags(); }
  bool in_transaction() const override { return inner_.in_transaction(); }

 private:
  const SqlExecutor& inner_;
};

// A row seen in place holds what the copied row holds, column by column, through every kind of
// executor (texts with a zero byte or invalid UTF-8 too), and its copy is that row.
TEST_F(PoolTest, RowViewsReadWhatTheCopiedRowsHold) {
  auto db = testing::open_db(tmp.path() / "db.sqlite");
  ASSERT_TRUE(db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v)").ok());
  // Every column kind: null, the least 64-bit integer, a real, empty text, ASCII, multibyte UTF-8,
  // a blob, a one-byte text that is not valid UTF-8, and a text with a zero byte inside.
  const char* values[] = {"NULL",
                          "-9223372036854775808",
                          "1.5",
                          "''",
                          "'abc'",
                          "'你好 é'",
                          "X'00FF01'",
                          "CAST(X'FF' AS TEXT)",
                          "'a' || char(0) || 'b'"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string sql =
        "INSERT INTO t (k, v) VALUES (" + std::to_string(i) + ", " + values[i] + ")";
    ASSERT_TRUE(db.execute(sql).ok()) << sql;
  }
  const std::string select = "SELECT v, k AS key FROM t ORDER BY k";
  // The copied rows the views are checked against.
  auto expected = db.query_all(select);
  ASSERT_TRUE(expected.ok());
  ASSERT_EQ(expected->size(), std::size(values));

  auto tx = db.begin();
  ASSERT_TRUE(tx.ok());
  const RowsOnly rows_only(db);
  // The pool, a transaction on it, and the wrapper that uses the default query_each_view.
  const std::pair<const char*, const SqlExecutor*> executors[] = {
      {"pool", &db}, {"transaction", &*tx}, {"rows only", &rows_only}};
  for (const auto& [name, executor] : executors) {
    std::size_t n = 0;
    std::vector<std::string> texts;
    auto read =
        executor->query_each_view(select, {}, [&](const RowView& row) -> Result<bool, DbError> {
          const Row& want = (*expected)[n++];
          EXPECT_EQ(row.size(), 2u) << name;
          EXPECT_EQ(row.names(), (std::vector<std::string>{"v", "key"})) << name;
          for (std::size_t c = 0; c < row.size(); ++c) {
            const SqlValue& v = want.values()[c];
            // Kind's order matches SqlValue's alternatives, so a column's kind as a number equals
            // the index of its copied value.
            EXPECT_EQ(static_cast<std::size_t>(row.kind(c)), v.index()) << name << " row " << n;
            if (const auto* i = std::get_if<std::int64_t>(&v)) {
              EXPECT_EQ(row.integer(c), *i) << name;
            }
            if (const auto* s = std::get_if<std::string>(&v)) {
              EXPECT_EQ(row.text(c), *s) << name;
            }
          }
          // A copy made from the view equals the copied row in names and values.
          const Row copy = row.copy();
          EXPECT_EQ(copy.names(), want.names()) << name;
          EXPECT_EQ(copy.values(), want.values()) << name << " row " << n;
          if (row.kind(0) == RowView::Kind::Text) texts.emplace_back(row.text(0));
          return true;
        });
    ASSERT_TRUE(read.ok()) << name << ": " << read.error().text;
    EXPECT_EQ(n, std::size(values)) << name;
    // The five text rows in key order; the zero byte is kept, so that text is three bytes long.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"", "abc", "你好 é", "\xFF", std::string("a\0b", 3)}))
        << name;
  }
  ASSERT_TRUE(tx->commit().ok());
}

// A kept statement whose pattern is bound anew is not compiled again for each value, and
// each run still matches its own value.
TEST_F(PoolTest, KeptStatementsWithABoundPatternAreNotCompiledAgain) {
  // A single connection without the pool, so the same kept statement serves every run.
  auto conn = open_sqlite_connection(tmp.path() / "db.sqlite", PoolOptions{});
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto none = [](const Row&) -> Result<bool, DbError> { return true; };
  ASSERT_TRUE(run_execute(*conn, "CREATE TABLE t (k INTEGER PRIMARY KEY, body TEXT)", {}).ok());
  ASSERT_TRUE(
      run_execute(*conn, "INSERT INTO t (body) VALUES ('Hello'), ('report'), ('hello')", {}).ok());
  // One text with a bound pattern; the four patterns give their own rows, the last none.
  const std::string sql = "SELECT k FROM t WHERE LOWER(body) LIKE ? ORDER BY k";
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> runs{
      {"%hel%", {1, 3}}, {"%rep%", {2}}, {"%o%", {1, 2, 3}}, {"%x%", {}}};
  for (const auto& [pattern, want] : runs) {
    std::vector<std::int64_t> got;
    auto r =
        run_query(*conn, sql, {sql_text(pattern)}, [&](const Row& row) -> Result<bool, DbError> {
          got.push_back(std::get<std::int64_t>(*row.find("k")));
          return true;
        });
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(got, want) << pattern;
  }
  // take removes the kept statement for this text from the store and give_back returns it, so the
  // check leaves the store as it was.
  sqlite3_stmt* kept = conn->statements->take(sql);
  ASSERT_NE(kept, nullptr);
  // The recompile counter is zero: all four patterns ran on the first compilation.
  EXPECT_EQ(sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
  conn->statements->give_back(kept);
  // A change of the schema still compiles a kept statement again.
  ASSERT_TRUE(run_execute(*conn, "ALTER TABLE t ADD COLUMN v TEXT", {}).ok());
  ASSERT_TRUE(run_query(*conn, sql, {sql_text("%h%")}, none).ok());
  kept = conn->statements->take(sql);
  ASSERT_NE(kept, nullptr);
  // A schema change forces exactly one recompilation.
  EXPECT_EQ(sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_REPREPARE, 0), 1);
  conn->statements->give_back(kept);
}

TEST_F(PoolTest, FullPoolFailsAfterTheAcquireTimeout) {
  PoolOptions options;
  options.max_connections = 1;
  options.min_connections = 1;
  // A zero wait means a request fails at once when no connection is free.
  options.acquire_timeout = std::chrono::milliseconds(0);
  auto db = DatabaseConnection::open(tmp.path() / "db.sqlite", options);
  ASSERT_TRUE(db.ok());
  auto tx = db->begin();
  ASSERT_TRUE(tx.ok());
  // The transaction holds the only connection, so this statement cannot get one.
  auto r = db->execute("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Failed to acquire connection from pool: Connection pool timed out");
  ASSERT_TRUE(tx->commit().ok());
  // After the commit the connection is free again.
  EXPECT_TRUE(db->execute("SELECT 1").ok());
}

TEST_F(PoolTest, SurplusIdleConnectionsCloseAfterTheIdleTimeout) {
  auto db = DatabaseConnection::open(tmp.path() / "db.sqlite", clocked());
  ASSERT_TRUE(db.ok());
  // Hold three statements open at once through nested queries.
  auto nested = db->query_each("SELECT 1", {}, [&](const Row&) -> Result<bool, DbError> {
    // Each callback returns false after one row, so each query stops there; each level still holds
    // its connection while the next one runs.
    auto inner = db->query_each("SELECT 2", {}, [&](const Row&) -> Result<bool, DbError> {
      auto innermost = db->query_one("SELECT 3");
      if (!innermost) return Err(innermost.error());
      return false;
    });
    if (!inner) return Err(inner.error());
    return false;
  });
  ASSERT_TRUE(nested.ok());
  // Three overlapping statements needed three connections.
  EXPECT_EQ(db->open_connections(), 3u);
  *now += std::chrono::seconds(599);
  ASSERT_TRUE(db->execute("SELECT 1").ok());
  // At 599 idle seconds none has closed.
  EXPECT_EQ(db->open_connections(), 3u);
  *now += std::chrono::seconds(2);
  ASSERT_TRUE(db->execute("SELECT 1").ok());
  // At 601 seconds the surplus connection is closed on the next use and two remain, the minimum
  // the next test shows.
  EXPECT_EQ(db->open_connections(), 2u);
}

// The pool opens one connection; a statement that comes while it is lent out opens the
// second, which sees what the first committed, and both then stay open as the minimum.
TEST_F(PoolTest, SecondConnectionOpensAtFirstOverlapAndStays) {
  auto db = DatabaseConnection::open(tmp.path() / "db.sqlite", clocked());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->open_connections(), 1u);
  ASSERT_TRUE(db->execute("CREATE TABLE t (k INTEGER)").ok());
  ASSERT_TRUE(db->execute("INSERT INTO t (k) VALUES (7)").ok());
  EXPECT_EQ(db->open_connections(), 1u);  // one statement at a time needs no second

  auto tx = db->begin();  // holds the first connection
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->execute("INSERT INTO t (k) VALUES (8)").ok());
  auto seen = db->query_one("SELECT group_concat(k) AS ks FROM t");
  ASSERT_TRUE(seen.ok()) << seen.error().text;
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ(std::get<std::string>(*(*seen)->find("ks")), "7");  // the open transaction is not seen
  // The overlapping read opened the second connection.
  EXPECT_EQ(db->open_connections(), 2u);
  ASSERT_TRUE(tx->commit().ok());
  // Both are idle after the commit.
  EXPECT_EQ(db->idle_connections(), 2u);

  *now += std::chrono::seconds(601);
  auto after = db->query_one("SELECT group_concat(k) AS ks FROM t");
  ASSERT_TRUE(after.ok()) << after.error().text;
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ(std::get<std::string>(*(*after)->find("ks")), "7,8");
  // 601 idle seconds later both are still open, since two is the minimum.
  EXPECT_EQ(db->open_connections(), 2u);
}

TEST_F(PoolTest, ConnectionsPastTheirLifetimeAreReplaced) {
  auto db = DatabaseConnection::open(tmp.path() / "db.sqlite", clocked());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->execute("CREATE TABLE t (k INTEGER)").ok());
  auto tx = db->begin();  // lent out across the lifetime limit
  ASSERT_TRUE(tx.ok());
  *now += std::chrono::seconds(1801);
  // The idle one is past its lifetime too: dropped, and a new one opened for this statement.
  ASSERT_TRUE(db->query_one("SELECT 1").ok());
  // The transaction commits on its connection after the lifetime has passed.
  ASSERT_TRUE(tx->commit().ok());
  // Afterwards the pool holds two connections, both idle.
  EXPECT_EQ(db->open_connections(), 2u);
  EXPECT_EQ(db->idle_connections(), 2u);
}

}  // namespace
}  // namespace zephyn::configuration
