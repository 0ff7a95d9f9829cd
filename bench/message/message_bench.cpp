// The message store under load, each case beside raw SQLite doing the same work in the same run:
//   batch store: 100,000 fetched messages saved in 50-row batches in one transaction into a
//                database already holding 100,000, vs plain prepared INSERTs of the same rows;
//   page_msg:    20 messages of one room in a database of 1,000,000 messages over 1,000 rooms
//                (median and p99 as counters), vs the bare page query;
//   file search: one page over 100,000 messages with and without a keyword, vs a bare select
//                of the same page.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "command/message_command.h"
#include "configuration/database.h"
#include "migration/src/lib.h"
#include "repository/hidden_messages.h"
#include "repository/im_message_repository.h"

namespace {

namespace fs = std::filesystem;
using namespace zephyn;
using repository::MessageRow;

// The comma expression turns console logging off during static initialisation, before any
// benchmark starts; the bool exists only to carry that call.
const bool kQuiet = (logging::set_console_enabled(false), true);

// A unique scratch directory that lives as long as the object and is removed with everything in it
// when the object is destroyed.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-message-bench-XXXXXX").string();
    // mkdtemp replaces the trailing six X characters in place, which is why the writable buffer of
    // a non-const string is passed and then taken as the path.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor; such a
    // failure is ignored.
    fs::remove_all(path, ec);
  }
};

// Any failing statement prints the SQL with SQLite's message and aborts, so no benchmark ever goes
// on to measure a half-built database.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::abort();
  }
}

// The file must already exist, because SQLITE_OPEN_CREATE is not passed; the WAL journal is set on
// this raw connection before any baseline writes.
sqlite3* raw_open(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
  exec(db, "PRAGMA journal_mode = WAL");
  return db;
}

// Every fourth index gets a file-style body and the rest get a text body. For example, i=8 yields
// fileName "report-8.pdf" and i=9 yields content "hello there, message number 9".
std::string body_of(std::int64_t i) {
  if (i % 4 == 0) {
    return R"({"fileName":"report-)" + std::to_string(i) +
           R"(.pdf","size":12345,"url":"https://files.example/)" + std::to_string(i) + R"("})";
  }
  return R"({"content":"hello there, message number )" + std::to_string(i) + R"("})";
}

// Worked example with i=20 and rooms=1000: id "1000020", uid "sender-6" (20 % 7), room "room-20",
// message_type 4 (20 % 4 == 0), and time_block 600000 (20 % 10 == 0). The type-4 rows are exactly
// those with file bodies, and send times are 1 s apart.
MessageRow make_row(std::int64_t i, std::int64_t rooms, const std::string& login_uid) {
  MessageRow r;
  r.model.id = std::to_string(1'000'000 + i);
  r.model.uid = "sender-" + std::to_string(i % 7);
  r.model.nickname = "Sender";
  r.model.room_id = "room-" + std::to_string(i % rooms);
  r.model.send_time = 1'700'000'000'000 + i * 1'000;
  r.model.message_type = static_cast<std::uint8_t>(i % 4 == 0 ? 4 : 1);
  r.model.body = body_of(i);
  r.model.login_uid = login_uid;
  r.model.send_status = "success";
  r.model.time_block = i % 10 == 0 ? std::optional<std::int64_t>(600'000) : std::nullopt;
  return r;
}

// Inserts rows [from, to) with one prepared statement in one transaction.
void raw_insert(sqlite3* db, const std::vector<MessageRow>& rows) {
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "INSERT INTO im_message (id, uid, nickname, room_id, send_time, message_type, body, "
      "message_marks, "
      "create_time, update_time, login_uid, send_status, time_block) VALUES "
      "(?,?,?,?,?,?,?,?,?,?,?,?,?)";
  // One statement is prepared and then rebound for every row, so each row costs only its bindings
  // and a step.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  // All rows go into a single transaction, so the whole vector is written with one commit.
  exec(db, "BEGIN");
  for (const auto& r : rows) {
    const auto& m = r.model;
    // SQLITE_TRANSIENT makes SQLite copy each string at bind time, so the bound text need not
    // outlive the step.
    sqlite3_bind_text(stmt, 1, m.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, m.uid.c_str(), -1, SQLITE_TRANSIENT);
    // nickname, send_time, message_type and body are dereferenced without a check, so every row
    // passed here must have them set, as make_row does.
    sqlite3_bind_text(stmt, 3, m.nickname->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, m.room_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 5, *m.send_time);
    sqlite3_bind_int64(stmt, 6, *m.message_type);
    sqlite3_bind_text(stmt, 7, m.body->c_str(), -1, SQLITE_TRANSIENT);
    // message_marks, create_time and update_time are always written as NULL by this baseline.
    sqlite3_bind_null(stmt, 8);
    sqlite3_bind_null(stmt, 9);
    sqlite3_bind_null(stmt, 10);
    sqlite3_bind_text(stmt, 11, m.login_uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 12, m.send_status.c_str(), -1, SQLITE_TRANSIENT);
    // A row without a time_block stores NULL, mirroring the optional.
    if (m.time_block) {
      sqlite3_bind_int64(stmt, 13, *m.time_block);
    } else {
      sqlite3_bind_null(stmt, 13);
    }
    // Any step result other than SQLITE_DONE aborts the whole run.
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    // Reset makes the statement ready to step again; all 13 parameters are rebound on the next
    // pass, so no stale value carries over.
    sqlite3_reset(stmt);
  }
  exec(db, "COMMIT");
  sqlite3_finalize(stmt);
}

// Builds rows for indices from up to but not including to. The default login_uid "bench" is the
// value the paging and search queries below filter on.
std::vector<MessageRow> rows_range(std::int64_t from, std::int64_t to, std::int64_t rooms,
                                   const std::string& login_uid = "bench") {
  std::vector<MessageRow> out;
  out.reserve(static_cast<std::size_t>(to - from));
  for (std::int64_t i = from; i < to; ++i) out.push_back(make_row(i, rooms, login_uid));
  return out;
}

// A migrated user database holding `count` messages over `rooms` rooms.
fs::path make_database(const fs::path& dir, std::int64_t count, std::int64_t rooms) {
  auto conn = configuration::connect_database(dir, std::string("bench"));
  if (!conn) std::abort();
  if (!migration::apply_pending_migrations(*conn)) std::abort();
  // The path is read from the migrated connection, and the rows are then written through a second,
  // raw connection to that same file.
  const fs::path file = conn->path();
  sqlite3* db = raw_open(file);
  // Each chunk of at most 100,000 rows is its own transaction. For example, 250,000 rows are
  // written as [0,100k), [100k,200k) and [200k,250k).
  for (std::int64_t start = 0; start < count; start += 100'000) {
    raw_insert(db, rows_range(start, std::min(count, start + 100'000), rooms));
  }
  // A TRUNCATE checkpoint moves the WAL contents into the main file and empties the WAL, so
  // copying only the main file (as copy_database does) carries every row.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  return file;
}

// The target and its -wal and -shm files are removed first: copy_file with default options fails
// if the target exists, and a leftover WAL from an earlier iteration could otherwise be applied to
// the new copy.
void copy_database(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix, ec);
  fs::copy_file(from, to);
}

// Spawns the awaitable on the runtime's executor and blocks the calling thread on the future. The
// result is wrapped in an optional and moved back out, and an exception from the coroutine is
// rethrown by get().
template <class T>
T block_on(Runtime& rt, Awaitable<T> aw) {
  auto wrap = [](Awaitable<T> a) -> Awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  return std::move(
      *boost::asio::co_spawn(rt.executor(), wrap(std::move(aw)), boost::asio::use_future).get());
}

// Rows already present in the seed database.
constexpr std::int64_t kStored = 100'000;
// Rows saved per iteration. They start at index kStored, so their ids run from "1100000" to
// "1199999", after the seed's "1000000" to "1099999".
constexpr std::int64_t kFetched = 100'000;

struct BatchFixture {
  TempDir dir;
  fs::path seed;
  std::vector<MessageRow> fetched;
  BatchFixture() {
    // The seed lives in its own subdirectory so that work.sqlite, the per-iteration copy, never
    // touches it.
    fs::create_directories(dir.path / "seed");
    seed = make_database(dir.path / "seed", kStored, 1'000);
    // New messages, the same rows the baseline inserts.
    fetched = rows_range(kStored, kStored + kFetched, 1'000);
  }
  // Overwrites work.sqlite on every call, so each iteration starts from the same 100,000 rows.
  fs::path fresh_copy() {
    const fs::path file = dir.path / "work.sqlite";
    copy_database(seed, file);
    return file;
  }
};

// Function-local static, built on first use before any timed loop and shared by both batch
// benchmarks, so the seed and the fetched rows are made only once.
BatchFixture& batch_fixture() {
  static BatchFixture f;
  return f;
}

void BM_SaveFetchedMessagesInBatches(benchmark::State& state) {
  auto& f = batch_fixture();
  Runtime rt(2, 2);
  for (auto _ : state) {
    // Opening the copy and duplicating 100,000 rows fall outside the measured time.
    state.PauseTiming();
    auto conn = configuration::DatabaseConnection::open(f.fresh_copy());
    if (!conn) std::abort();
    // A copy is needed because the rows are moved into the save, while f.fetched must stay intact
    // for later iterations and for the raw baseline.
    auto rows = f.fetched;
    state.ResumeTiming();
    // As the synchronisation does: side tables made before its transaction begins.
    if (!repository::ensure_deleted_message_table(*conn) ||
        !repository::ensure_room_clear_record_table(*conn)) {
      std::abort();
    }
    // The commit is inside the timed region, just as the raw baseline times its COMMIT.
    auto tx = conn->begin();
    if (!tx) std::abort();
    auto saved = block_on(rt, repository::save_messages_in_batches(*tx, std::move(rows)));
    if (!saved || !tx->commit()) std::abort();
  }
  // An iteration-invariant rate is multiplied by the iteration count and divided by elapsed time.
  // For example, 3 iterations of 2 s each give 100,000 × 3 / 6 = 50,000 rows/s.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kFetched),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
// Three fixed iterations on wall-clock time, since the work runs on the runtime's threads and on
// disk.
BENCHMARK(BM_SaveFetchedMessagesInBatches)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Baseline: the same rows as plain prepared INSERTs in one transaction, into a copy of the
// same database.
void BM_RawPreparedInsert(benchmark::State& state) {
  auto& f = batch_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = raw_open(f.fresh_copy());
    state.ResumeTiming();
    raw_insert(db, f.fetched);
    // Closing is kept out of the timing, because closing the last connection may checkpoint the
    // WAL.
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kFetched),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RawPreparedInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// --- Paging ----------------------------------------------------------------------------

constexpr std::int64_t kPagingMessages = 1'000'000;
// 1,000,000 messages over 1,000 rooms gives 1,000 messages per room, because make_row assigns
// rooms by i % rooms.
constexpr std::int64_t kPagingRooms = 1'000;

struct PagingFixture {
  TempDir dir;
  fs::path file;
  PagingFixture() {
    file = make_database(dir.path, kPagingMessages, kPagingRooms);
    auto conn = configuration::DatabaseConnection::open(file);
    // The paging index is created here, outside any timing. The temporary connection closes when
    // the constructor returns.
    if (!conn || !repository::ensure_paging_index(*conn)) std::abort();
  }
};

PagingFixture& paging_fixture() {
  static PagingFixture f;
  return f;
}

// Takes the samples by value and sorts them. The median index is size/2, and the p99 index is
// size×99/100, capped at the last element. With 500 samples these are indices 250 and 495. An
// empty vector sets no counters.
void report_percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_PageMsg(benchmark::State& state) {
  auto& f = paging_fixture();
  auto conn = configuration::DatabaseConnection::open(f.file);
  if (!conn) std::abort();
  AppData data;
  // The connection is moved behind the async read-write lock that commands expect. The session uid
  // "bench" matches the login_uid of every stored row.
  data.db = std::make_shared<AsyncRwLock<configuration::DatabaseConnection>>(std::move(*conn));
  data.user_session = std::make_shared<AsyncMutex<UserSession>>(UserSession{"bench"});
  Runtime rt(2, 2);
  {
    // The first page of a database creates its paging index; that is not what is measured.
    model::CursorPageMessageParam first;
    first.room_id = "room-0";
    first.base.page_size = 20;
    if (!block_on(rt, command::run_page_msg(data, first))) std::abort();
  }
  // Seed 7 and the draw order (room, then coin, then cursor) match BM_RawPageQuery, so both
  // benchmarks page through the same sequence of rooms and cursors.
  std::mt19937 rng(7);
  std::vector<double> ms;
  for (auto _ : state) {
    model::CursorPageMessageParam p;
    p.room_id = "room-" + std::to_string(rng() % kPagingRooms);
    p.base.page_size = 20;
    // First pages and pages deeper in the room alike.
    p.base.cursor = rng() % 2 ? "" : std::to_string(1'000'000 + (rng() % kPagingMessages));
    // Only the command call is timed into the sample; the reply check follows the timing so it
    // stays out of the sample.
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = block_on(rt, command::run_page_msg(data, p));
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!reply) std::abort();
    benchmark::DoNotOptimize(reply);
  }
  report_percentiles(state, std::move(ms));
}
// 500 iterations give 500 samples for the percentiles.
BENCHMARK(BM_PageMsg)->Unit(benchmark::kMillisecond)->Iterations(500)->UseRealTime();

// Baseline: the page query alone on raw SQLite (first pages and cursor pages, each prepared once).
void BM_RawPageQuery(benchmark::State& state) {
  auto& f = paging_fixture();
  sqlite3* db = raw_open(f.file);
  // ids are stored as text, so the cast is what makes the order numeric.
  const char* first_sql =
      "SELECT * FROM im_message WHERE room_id = ? AND login_uid = ? ORDER BY CAST(id AS INTEGER) "
      "DESC LIMIT 20";
  // The cursor page holds rows strictly below the cursor id, newest first.
  const char* next_sql =
      "SELECT * FROM im_message WHERE room_id = ? AND login_uid = ? AND CAST(id AS INTEGER) < "
      "CAST(? AS INTEGER) "
      "ORDER BY CAST(id AS INTEGER) DESC LIMIT 20";
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* next = nullptr;
  if (sqlite3_prepare_v2(db, first_sql, -1, &first, nullptr) != SQLITE_OK) std::abort();
  if (sqlite3_prepare_v2(db, next_sql, -1, &next, nullptr) != SQLITE_OK) std::abort();
  std::mt19937 rng(7);
  std::vector<double> ms;
  for (auto _ : state) {
    const std::string room = "room-" + std::to_string(rng() % kPagingRooms);
    const std::string cursor =
        rng() % 2 ? "" : std::to_string(1'000'000 + (rng() % kPagingMessages));
    const auto t0 = std::chrono::steady_clock::now();
    // The same branch on an empty cursor as in the command path decides between the first-page
    // statement and the cursor statement.
    sqlite3_stmt* stmt = cursor.empty() ? first : next;
    sqlite3_bind_text(stmt, 1, room.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "bench", -1, SQLITE_STATIC);
    if (!cursor.empty()) sqlite3_bind_text(stmt, 3, cursor.c_str(), -1, SQLITE_TRANSIENT);
    int n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++n;
    // Reset leaves the bindings in place, but parameters 1 and 2, plus 3 for the cursor statement,
    // are rebound on every pass.
    sqlite3_reset(stmt);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(n);
  }
  sqlite3_finalize(first);
  sqlite3_finalize(next);
  sqlite3_close(db);
  report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_RawPageQuery)->Unit(benchmark::kMillisecond)->Iterations(500)->UseRealTime();

// --- File search ---------------------------------------------------------------------------

struct SearchFixture {
  TempDir dir;
  fs::path file;
  // 100,000 messages over 100 rooms. Every fourth one is type 4 with a file body, which gives
  // 25,000 file rows.
  SearchFixture() { file = make_database(dir.path, kStored, 100); }
};

SearchFixture& search_fixture() {
  static SearchFixture f;
  return f;
}

void BM_SearchFileMessages(benchmark::State& state) {
  auto& f = search_fixture();
  auto conn = configuration::DatabaseConnection::open(f.file);
  if (!conn) std::abort();
  const std::optional<std::string> keyword =
      state.range(0) ? std::optional<std::string>("REPORT-9") : std::nullopt;
  // Only type 4 appears in the seeded rows; no row has type 6.
  const std::optional<std::vector<std::uint8_t>> types = std::vector<std::uint8_t>{4, 6};
  for (auto _ : state) {
    auto r = repository::search_file_messages(*conn, "bench", std::nullopt, types, keyword, 1, 50);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
// The two arguments produce two runs labelled keyword=0 and keyword=1. With no fixed iteration
// count, the framework chooses how many iterations to run.
BENCHMARK(BM_SearchFileMessages)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"keyword"})
    ->Unit(benchmark::kMillisecond);

// Baseline: a bare select of the same first page of file messages, newest first.
void BM_RawFileSelect(benchmark::State& state) {
  auto& f = search_fixture();
  sqlite3* db = raw_open(f.file);
  sqlite3_stmt* stmt = nullptr;
  // The same user, the same two types and a newest-first page of 50 as the search call.
  const char* sql =
      "SELECT * FROM im_message WHERE login_uid = 'bench' AND (message_type = 4 OR message_type = "
      "6) "
      "ORDER BY send_time DESC LIMIT 50";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  // The one prepared statement is run to the end and reset each iteration, so every pass reads the
  // same page.
  for (auto _ : state) {
    int n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++n;
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(n);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_RawFileSelect)->Unit(benchmark::kMillisecond);

}  // namespace
