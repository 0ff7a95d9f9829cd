/*
 * Runs switch_to_user_database against real SQLite files in a temporary folder. Each test starts
 * from the shared db.sqlite behind an AsyncRwLock. A SwitchEnvironment can be told to fail the
 * settings load, and its connector counts how often it is called. A two-thread runtime drives the
 * switch coroutine while the test thread blocks on its future or polls the lock. The tests check
 * which file the lock holds afterwards, the order of the log lines, that every failure keeps the
 * old connection, how the switch queues against readers, and which pending sends get marked
 * failed.
 */
#include "repository/database_switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "entity/src/row_reader.h"
#include "migration/src/lib.h"
#include "repository/db_fixture.h"
#include "support/async_test.h"

namespace zephyn::repository {
namespace {

using configuration::DatabaseConnection;
using DbLock = AsyncRwLock<DatabaseConnection>;

// Spins (no sleeping) until `pred` holds; false after ten seconds.
template <class Pred>
bool eventually(Pred pred) {
  // The deadline is fixed once, before the first check; yielding instead of sleeping lets the loop
  // react as soon as a runtime thread changes the state it polls.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class DatabaseSwitchTest : public ::testing::Test {
 protected:
  // Each call builds a new environment. The lambdas capture this and read settings_error only when
  // invoked, so a test can change the error between two switches.
  SwitchEnvironment env() {
    SwitchEnvironment e;
    // An empty settings_error means success. Otherwise the message gets the same "Failed to load
    // configuration: " prefix that switch_environment is expected to give.
    e.load_settings = [this]() -> AppResult<void> {
      if (settings_error.empty()) return {};
      return Err(AppError::wrapped("Failed to load configuration: " + settings_error));
    };
    e.connect = [this](const std::string& uid) {
      // The counter goes up before the connection is tried, so it counts attempts, failed ones
      // included.
      ++connects;
      return configuration::connect_database(dir.path(), uid);
    };
    return e;
  }

  // Starts the coroutine on the runtime and blocks the test thread on get(). Passing false for
  // command_lines is what LoginFormWritesNoCommandLines checks.
  AppResult<void> switch_to(const std::string& uid, bool command_lines = true) {
    return testing::start_on(rt.executor(),
                             switch_to_user_database(current, uid, command_lines, env()))
        .get();
  }

  // The read guard is a temporary, released at the end of the full expression, so no lock is held
  // once this returns.
  std::filesystem::path current_path() { return current.read_blocking()->path(); }

  // Members are initialised in declaration order. dir must precede current, because current opens
  // db.sqlite inside dir.path().
  testing::TempDir dir;
  Runtime rt{2, 2};
  DbLock current{testing::open_db(dir.path() / "db.sqlite")};
  std::string settings_error;
  // Atomic because connect runs on a runtime thread while the test thread reads the count.
  std::atomic<int> connects{0};
};

TEST_F(DatabaseSwitchTest, SwitchMigratesTheUsersFileAndSwapsItIn) {
  testing::LogCapture logs;
  ASSERT_TRUE(switch_to("user-1").ok());
  EXPECT_EQ(current_path(), dir.path() / "db_user-1.sqlite");
  auto versions = migration::applied_versions(*current.read_blocking());
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->size(), 5u);

  // index_of gives -1 for an absent line. The GE check proves the first line exists, and each GT
  // proves the next one exists and comes later.
  const long switching = logs.index_of("Switching to user database for uid: user-1");
  const long migrated = logs.index_of("Database migration completed for user: user-1");
  const long reset = logs.index_of("Table initialization flags have been reset");
  const long done = logs.index_of("Successfully switched to database for user: user-1");
  EXPECT_GE(switching, 0);
  EXPECT_GT(migrated, switching);
  EXPECT_GT(reset, migrated);
  EXPECT_GT(done, reset);

  // An id the file name cannot carry falls back to the shared file.
  ASSERT_TRUE(switch_to("a.b").ok());
  EXPECT_EQ(current_path(), dir.path() / "db.sqlite");
}

TEST_F(DatabaseSwitchTest, FailuresLeaveTheOldConnectionCurrent) {
  settings_error = "missing field `backend`";
  auto r = switch_to("u1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Failed to load configuration: missing field `backend`");
  // Zero connects proves the settings are loaded before any connection attempt.
  EXPECT_EQ(connects.load(), 0);
  EXPECT_EQ(current_path(), dir.path() / "db.sqlite");

  settings_error.clear();
  // A folder where the file should be, that can neither be set aside nor deleted.
  for (const char* name : {"db_u2.sqlite", "db_u2.corrupted"}) {
    std::filesystem::create_directory(dir.path() / name);
    // The file inside makes each folder non-empty, so removing the folder as an empty directory
    // fails too.
    std::ofstream(dir.path() / name / "keep") << "x";
  }
  r = switch_to("u2");
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 is a starts-with test. Streaming the text shows the full error when it
  // fails.
  EXPECT_EQ(r.error().text().rfind("Database connection failed: ", 0), 0u) << r.error().text();
  EXPECT_EQ(current_path(), dir.path() / "db.sqlite");
}

TEST_F(DatabaseSwitchTest, FailedMigrationsOnlyWarn) {
  {
    // The scope closes this connection before the switch opens the same file.
    auto db = testing::open_db(dir.path() / "db_u1.sqlite");
    ASSERT_TRUE(migration::applied_versions(db).ok());
    // Records a version that has no migration file, which turns the migration step of the switch
    // into a warning.
    ASSERT_TRUE(
        db.execute("INSERT INTO schema_migrations VALUES ('m29990101_000001_future', 1)").ok());
  }
  testing::LogCapture logs;
  ASSERT_TRUE(switch_to("u1").ok());
  EXPECT_TRUE(
      logs.has("Database migration warning for user u1: Migration file of version "
               "'m29990101_000001_future' is missing, "
               "this migration has been applied but its file is missing"));
  // Completion is not logged after a warning, but the switch still finishes and swaps in the file.
  EXPECT_FALSE(logs.has("Database migration completed for user: u1"));
  EXPECT_TRUE(logs.has("Successfully switched to database for user: u1"));
  EXPECT_EQ(current_path(), dir.path() / "db_u1.sqlite");
}

TEST_F(DatabaseSwitchTest, LoginFormWritesNoCommandLines) {
  testing::LogCapture logs;
  ASSERT_TRUE(switch_to("u1", false).ok());
  EXPECT_FALSE(logs.has("Switching to user database for uid: u1"));
  EXPECT_FALSE(logs.has("Successfully switched to database for user: u1"));
  EXPECT_TRUE(logs.has("Table initialization flags have been reset"));
}

TEST_F(DatabaseSwitchTest, SwitchWaitsForReadersAndLaterReadersWaitBehindIt) {
  auto reader = current.read_blocking();  // a long operation on the old database
  auto old_path = reader->path();
  auto switched =
      testing::start_on(rt.executor(), switch_to_user_database(current, "u1", true, env()));
  // One waiter means the switch has queued for the write lock behind the held read guard.
  ASSERT_TRUE(eventually([&] { return current.waiting() == 1; }));

  // A reader arriving now queues behind the waiting switch and sees the new database.
  auto later =
      testing::start_on(rt.executor(), [](DbLock& lock) -> Awaitable<std::filesystem::path> {
        auto guard = co_await lock.read();
        co_return guard->path();
      }(current));
  // A second waiter shows the later read did not share the read lock that is still held. It queued
  // behind the writer.
  ASSERT_TRUE(eventually([&] { return current.waiting() == 2; }));
  // wait_for with zero duration polls the future without blocking.
  EXPECT_EQ(switched.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(later.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(reader->path(), old_path);

  // Releasing the guard lets the queued switch write first, so the later reader gets the new
  // file's path.
  reader.unlock();
  ASSERT_TRUE(switched.get().ok());
  EXPECT_EQ(later.get(), dir.path() / "db_u1.sqlite");
}

TEST(SwitchEnvironment, UnloadableSettingsOrAnUnresolvedFolderFailTheSwitch) {
  testing::TempDir dir;
  using Folder = Result<std::filesystem::path, std::string>;
  {
    // The empty temporary folder holds no settings, so loading fails with only the prefix fixed.
    auto env = switch_environment(dir.path(), dir.path());
    auto r = env.load_settings();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("Failed to load configuration: ", 0), 0u) << r.error().text();
  }
  {
    // An unresolved first folder breaks the settings load, and an unresolved second folder breaks
    // connect, each with its own error text.
    auto env = switch_environment(Folder(Err(std::string("no home"))), dir.path());
    auto r = env.load_settings();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "Failed to load configuration: missing configuration field \"resource not find: "
              "no home\"");
  }
  {
    auto env = switch_environment(dir.path(), Folder(Err(std::string("no home"))));
    auto r = env.connect("u1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Request error: Failed to get app_data_dir: no home");
    EXPECT_TRUE(switch_environment(dir.path(), dir.path()).connect("u1").ok());
    // With a resolved folder, connect creates db_<uid>.sqlite in it.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "db_u1.sqlite"));
  }
}

// Sends an earlier run left "pending" become "fail" when their user's database is opened;
// this run's own, other users' and finished ones stay as they are.
TEST_F(DatabaseSwitchTest, OpeningAUsersDatabaseFailsItsStalePendingSends) {
  // Used as pending_before_ms. "old" at kStart - 1 and the untimed row are stale, "this-run" at
  // exactly kStart is not. sent and failed are not pending, and "theirs" belongs to u2, so the
  // count is 2.
  constexpr std::int64_t kStart = 1'700'000'000'000;
  {
    // Seeded in its own scope so this connection is closed before the switch opens the file.
    auto seeded = configuration::connect_database(dir.path(), std::string("u1"));
    ASSERT_TRUE(seeded.ok());
    ASSERT_TRUE(migration::apply_pending_migrations(*seeded).ok());
    struct Row {
      const char* id;
      const char* login_uid;
      const char* status;
      std::optional<std::int64_t> created;
    } rows[] = {
        {"old", "u1", "pending", kStart - 1},  {"untimed", "u1", "pending", std::nullopt},
        {"this-run", "u1", "pending", kStart}, {"sent", "u1", "success", kStart - 9},
        {"failed", "u1", "fail", kStart - 9},  {"theirs", "u2", "pending", kStart - 1},
    };
    for (const auto& r : rows) {
      ASSERT_TRUE(
          seeded
              ->execute(
                  "INSERT INTO im_message (id, uid, room_id, login_uid, send_status, "
                  "create_time) VALUES (?, 'x', 'r', ?, ?, ?)",
                  {configuration::sql_text(r.id), configuration::sql_text(r.login_uid),
                   configuration::sql_text(r.status),
                   r.created ? configuration::sql_int(*r.created) : configuration::sql_null()})
              .ok());
    }
  }
  auto e = env();
  e.pending_before_ms = kStart;
  testing::LogCapture logs;
  ASSERT_TRUE(
      testing::start_on(rt.executor(), switch_to_user_database(current, "u1", true, e)).get().ok());
  EXPECT_EQ(logs.count("Marked 2 unfinished sends of user u1 as failed"), 1u);

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a lambda that
  // returns a value.
  auto status = [&](const char* id, const char* login_uid) {
    auto r = current.read_blocking()->query_one(
        "SELECT send_status FROM im_message WHERE id = ? AND login_uid = ?",
        {configuration::sql_text(id), configuration::sql_text(login_uid)});
    EXPECT_TRUE(r.ok() && r->has_value());
    return *entity::read_column<std::string>(**r, "send_status");
  };
  EXPECT_EQ(status("old", "u1"), "fail");
  EXPECT_EQ(status("untimed", "u1"), "fail");
  EXPECT_EQ(status("this-run", "u1"), "pending");
  EXPECT_EQ(status("sent", "u1"), "success");
  EXPECT_EQ(status("failed", "u1"), "fail");
  EXPECT_EQ(status("theirs", "u2"), "pending");

  // Opened again, nothing is left to mark and nothing is said.
  testing::LogCapture again;
  ASSERT_TRUE(
      testing::start_on(rt.executor(), switch_to_user_database(current, "u1", true, e)).get().ok());
  // The second open finds no stale pending rows, and no line about unfinished sends is written,
  // not even one with a zero count.
  for (const auto& line : again.lines())
    EXPECT_EQ(line.find("unfinished sends"), std::string::npos) << line;
}

}  // namespace
}  // namespace zephyn::repository
