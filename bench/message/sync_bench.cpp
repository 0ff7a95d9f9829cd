// The first synchronisation of a new user through the command path (sync_user_messages: the
// request, the reply, the store in 50-row chunks in one transaction), against a loopback
// backend in a child process serving a generated list of 100,000 or 1,000,000 messages over
// 1,000 rooms, so that only the client's memory is measured. Counters:
//   reply_MB, rss_before_MB, peak_rss_MB (high-water mark during the run), held_MB (RSS after
//   the run minus before), peak_per_reply (peak RSS / reply size), store_rows_per_s (from the
//   first chunk to the last), total_s;
//   at 1,000,000 also: resync_s (a full synchronisation over the stored messages),
//   first_page_ms (the first page_msg afterwards), page_median_ms and page_p99_ms (500 pages,
//   first pages and deeper ones).
// Baseline in the same run: BM_PlainInsert, the same rows as plain prepared INSERTs in one
// transaction into a migrated database of the same schema.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "command/message_command.h"
#include "configuration/database.h"
#include "migration/src/lib.h"
#include "repository/im_message_repository.h"
#include "repository/im_user_repository.h"
#include "session/credentials.h"

namespace {

namespace fs = std::filesystem;
using namespace zephyn;
using Clock = std::chrono::steady_clock;

// Console logging is switched off during static initialisation, before any benchmark runs.
const bool kQuiet = (logging::set_console_enabled(false), true);

// Records are spread over the rooms by index modulo 1,000.
constexpr std::int64_t kRooms = 1'000;
// The send time of record i is kFirstTime + i × kStepMs, so records are 1 s apart.
constexpr std::int64_t kFirstTime = 1'700'000'000'000;
constexpr std::int64_t kStepMs = 1'000;
// Serves as both the signed-in user and the login_uid of the stored rows.
const std::string kUid = "bench";

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-sync-bench-XXXXXX").string();
    // mkdtemp fills in the six X characters in place in the writable buffer.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Removal errors are swallowed so the destructor never throws.
    fs::remove_all(path, ec);
  }
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// --- Memory of this process ----------------------------------------------------------------

double status_mb(const char* field) {
  // Values in /proc/self/status are in kB, hence the division by 1024. For example, "VmRSS:
  // 204800 kB" gives 200 MB. A missing field yields 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    // rfind at position 0 is a starts-with test. The colon in the prefix keeps a field name from
    // matching a longer one. stod skips the leading spaces and stops at " kB".
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0;
}
// Resets the high-water mark of the resident set to the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// --- The backend -----------------------------------------------------------------------------

// Message i of the list, as the backend writes it (keys in byte order).
void append_record(std::string& out, std::int64_t i) {
  // Worked example with i=1,234: id "1235", room "room-234", and both createTime and sendTime
  // 1,700,001,234,000.
  const std::string id = std::to_string(1 + i);
  const std::string t = std::to_string(kFirstTime + i * kStepMs);
  out += R"({"createId":"sender-1","createTime":)";
  out += t;
  out +=
      R"(,"fromUser":{"nickname":"Sender sender-1","uid":"sender-1"},"message":{"body":{"content":"message )";
  out += id;
  out += R"("},"id":")";
  out += id;
  out += R"(","roomId":"room-)";
  out += std::to_string(i % kRooms);
  out += R"(","sendTime":)";
  out += t;
  out += R"(,"type":1}})";
}

std::string list_reply(std::int64_t count) {
  std::string body = R"({"code":200,"data":[)";
  // About 240 bytes are reserved per record plus 64 for the envelope, so the string does not
  // reallocate repeatedly while a million records are appended.
  body.reserve(static_cast<std::size_t>(count) * 240 + 64);
  for (std::int64_t i = 0; i < count; ++i) {
    // A comma goes before every record except the first.
    if (i) body += ',';
    append_record(body, i);
  }
  body += "]}";
  return body;
}

// Serves the list to every request on a listening socket until killed: one request per
// connection, the body with its length. The reply's size goes to `ready` first.
[[noreturn]] void serve(int listener, int ready, std::int64_t count) {
  // The body is built once in the child, before the parent is told its size.
  const std::string body = list_reply(count);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  const std::uint64_t size = body.size();
  // The size travels as 8 raw bytes. If the write fails, the child exits without serving.
  if (::write(ready, &size, sizeof size) != sizeof size) ::_exit(1);
  for (;;) {
    const int c = ::accept(listener, nullptr, nullptr);
    // A failed accept is retried rather than ending the server.
    if (c < 0) continue;
    std::string request;
    char buf[4096];
    // The required length stays unknown until the headers are complete.
    std::size_t need = std::string::npos;
    for (;;) {
      // Reading stops when the peer closes or errors, or once headers plus Content-Length bytes
      // have arrived. For example, with headers ending at offset 150 and Content-Length 30, need
      // is 150 + 4 + 30 = 184.
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      const auto end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (need == std::string::npos) {
        std::size_t length = 0;
        // Both capitalisations are looked for; if both appear, the later one wins, and if neither
        // does, the body length is 0.
        for (const char* name : {"Content-Length: ", "content-length: "}) {
          const auto at = request.find(name);
          if (at != std::string::npos) length = std::stoul(request.substr(at + std::strlen(name)));
        }
        need = end + 4 + length;
      }
      if (request.size() >= need) break;
    }
    // Writes the head and then the body, looping over partial writes, and gives up on a part when
    // a write fails.
    for (const std::string* part : {&head, &body}) {
      std::size_t sent = 0;
      while (sent < part->size()) {
        const ssize_t n = ::write(c, part->data() + sent, part->size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(c);
  }
}

// Forks the serving process; the parent keeps only its URL and the reply size.
struct Backend {
  pid_t pid = -1;
  std::string base_url;
  std::size_t reply_bytes = 0;

  explicit Backend(std::int64_t count) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With the port left at zero, bind picks a free loopback port, which getsockname then reads
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int ready[2];
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(ready, O_CLOEXEC) != 0) {
      std::abort();
    }
    base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // The child never returns, because serve is noreturn.
    pid = ::fork();
    if (pid == 0) serve(listener, ready[1], count);
    ::close(listener);
    ::close(ready[1]);
    std::uint64_t size = 0;
    // Blocks until the child has built the whole reply, so the constructor returns only with the
    // server ready to answer.
    if (::read(ready[0], &size, sizeof size) != sizeof size) std::abort();
    ::close(ready[0]);
    reply_bytes = size;
  }
  // Kills the child and reaps it so that no zombie process remains.
  ~Backend() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// --- The application ---------------------------------------------------------------------------

template <class T>
T block_on(Runtime& rt, Awaitable<T> aw) {
  // The result is lifted into an optional and moved back out after the future completes; any
  // exception from the coroutine is rethrown by get().
  auto wrap = [](Awaitable<T> a) -> Awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  return std::move(
      *boost::asio::co_spawn(rt.executor(), wrap(std::move(aw)), boost::asio::use_future).get());
}

// Builds a migrated database that already holds the user row for kUid, with a session, a request
// client and credentials for that user.
AppData signed_in_app(const fs::path& dir, const std::string& base_url) {
  auto conn = configuration::connect_database(dir, kUid);
  if (!conn || !migration::apply_pending_migrations(*conn)) std::abort();
  if (!repository::insert_user(*conn, kUid)) std::abort();
  AppData data;
  data.db = std::make_shared<AsyncRwLock<configuration::DatabaseConnection>>(std::move(*conn));
  data.user_session = std::make_shared<AsyncMutex<UserSession>>(UserSession{kUid});
  im_request_client::HttpClientOptions options;
  // The client's stall timeout is set to 600 s.
  options.stall_timeout = std::chrono::seconds(600);
  data.request_client = std::make_shared<AsyncMutex<im_request_client::ImRequestClient>>(
      im_request_client::make_im_request_client(base_url, "Y2xpZW50OnNlY3JldA==", options));
  // The signed-in pair is the credentials'; the request client reads its token from them.
  data.credentials = std::make_shared<session::Credentials>();
  data.credentials->install(kUid, "tok", "ref");
  data.request_client->lock_blocking()->tokens = data.credentials;
  // The save lock is part of the AppData that commands are given.
  data.message_save_lock = std::make_shared<AsyncMutex<std::monostate>>();
  return data;
}

// When the store phase starts and ends, from the routine's own log lines.
struct StoreTimes {
  // Atomics, because the sink writes these while the benchmark thread reads them.
  std::atomic<std::int64_t> first{0}, last{0};
  // Microseconds since the steady clock's epoch; only differences between two values are used.
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
  }
  // Clears both stamps and installs a log sink. first is stamped when the line for batch 1
  // appears, and last when the completion line appears.
  void watch() {
    first = last = 0;
    logging::set_webview_sink([this](std::string_view line, logging::Level) {
      if (line.find("Processing batch 1 of messages") != std::string_view::npos) first = now();
      if (line.find("All message batch processing completed") != std::string_view::npos)
        last = now();
    });
  }
  // For example, first = 2,000,000 and last = 9,500,000 give 7.5 s.
  double seconds() const { return static_cast<double>(last - first) / 1e6; }
};

// Same index rule as elsewhere: with 500 pages the median is sample 250 and p99 is sample 495.
void report_pages(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["page_median_ms"] = ms[ms.size() / 2];
  state.counters["page_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_FirstSync(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  Backend backend(count);
  TempDir dir;
  // The backend, database and app are built before the loop, so only the sync itself is measured.
  Runtime rt(2, 2);
  AppData data = signed_in_app(dir.path, backend.base_url);
  StoreTimes store;
  store.watch();
  for (auto _ : state) {
    // A fresh sync state for each run.
    message_store::MessageSyncState sync_state;
    ::malloc_trim(0);
    const double before = status_mb("VmRSS");
    // Resetting the peak after reading RSS makes VmHWM cover only the sync.
    reset_peak();
    const auto t0 = Clock::now();
    // A nullopt parameter runs the ordinary first sync.
    auto run = block_on(rt, command::sync_user_messages(std::nullopt, data, sync_state));
    const double total = seconds_since(t0);
    if (!run) {
      // A failed sync marks the run with its error text and skips the rest.
      state.SkipWithError(run.error().text().c_str());
      break;
    }
    const double peak = status_mb("VmHWM");
    const double after = status_mb("VmRSS");
    const double reply_mb = static_cast<double>(backend.reply_bytes) / (1024.0 * 1024.0);
    state.counters["reply_MB"] = reply_mb;
    state.counters["rss_before_MB"] = before;
    state.counters["peak_rss_MB"] = peak;
    state.counters["held_MB"] = after - before;
    // For example, a 400 MB peak on a 200 MB reply gives 2.0.
    state.counters["peak_per_reply"] = peak / reply_mb;
    // The row count is divided by the span between the two log stamps, not by total time.
    state.counters["store_rows_per_s"] = static_cast<double>(count) / store.seconds();
    state.counters["total_s"] = total;

    if (count >= 1'000'000) {
      // A full synchronisation over the stored messages: each one deleted and stored again.
      message_store::MessageSyncState again;
      command::SyncMessagesParam full{std::nullopt, true, std::nullopt};
      const auto t1 = Clock::now();
      auto resync = block_on(rt, command::sync_user_messages(full, data, again));
      state.counters["resync_s"] = seconds_since(t1);
      // A failed resync is reported, but the page timings still run.
      if (!resync) state.SkipWithError(resync.error().text().c_str());

      std::mt19937 rng(7);
      // The first call always asks for room-0 with no cursor. Later calls pick a random room, and
      // half of them add a cursor between 1 and count. For example, a draw of 41 gives cursor
      // "42".
      auto page = [&](bool first_call) {
        model::CursorPageMessageParam p;
        // The ternary draws from the generator only for later calls, so the first page consumes no
        // random numbers.
        p.room_id = first_call ? "room-0" : "room-" + std::to_string(rng() % kRooms);
        p.base.page_size = 20;
        if (!first_call && rng() % 2)
          p.base.cursor = std::to_string(1 + rng() % static_cast<std::uint64_t>(count));
        const auto t = Clock::now();
        auto reply = block_on(rt, command::run_page_msg(data, p));
        if (!reply) std::abort();
        return seconds_since(t) * 1000.0;
      };
      // The first page is reported apart from the 500 that follow it.
      state.counters["first_page_ms"] = page(true);
      std::vector<double> ms;
      for (int i = 0; i < 500; ++i) ms.push_back(page(false));
      report_pages(state, std::move(ms));
    }
  }
  // The sink captures store, which dies when this function returns, so the sink is removed first.
  logging::set_webview_sink(nullptr);
}
// One run at 100,000 messages and one at 1,000,000, each with a single iteration.
BENCHMARK(BM_FirstSync)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// --- Baseline ----------------------------------------------------------------------------------

void exec(sqlite3* db, const char* sql) {
  // Any failure aborts without printing an error message.
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// The rows the synchronisation stores, as plain prepared INSERTs in one transaction.
void BM_PlainInsert(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  TempDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path file;
    {
      auto conn = configuration::connect_database(dir.path, kUid);
      if (!conn || !migration::apply_pending_migrations(*conn)) std::abort();
      file = conn->path();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      std::abort();
    exec(db, "PRAGMA journal_mode = WAL");
    sqlite3_stmt* stmt = nullptr;
    const char* sql =
        "INSERT INTO im_message (id, uid, nickname, room_id, send_time, message_type, body, "
        "message_marks, create_time, update_time, login_uid, send_status, time_block) VALUES "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?)";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    // Timing resumes only after setup and prepare, so BEGIN through COMMIT is what is measured.
    state.ResumeTiming();
    exec(db, "BEGIN");
    // The strings are reused across rows to avoid allocating new ones for every row.
    std::string id, room, body;
    for (std::int64_t i = 0; i < count; ++i) {
      // These are the same id, room, body text and time that append_record produces for index i.
      id = std::to_string(1 + i);
      room = "room-" + std::to_string(i % kRooms);
      body = R"({"content":"message )" + id + R"("})";
      const std::int64_t t = kFirstTime + i * kStepMs;
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, "sender-1", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, "Sender sender-1", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, room.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 5, t);
      sqlite3_bind_int64(stmt, 6, 1);
      sqlite3_bind_text(stmt, 7, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_null(stmt, 8);
      // create_time is bound to the send time.
      sqlite3_bind_int64(stmt, 9, t);
      sqlite3_bind_null(stmt, 10);
      sqlite3_bind_text(stmt, 11, kUid.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 12, "success", -1, SQLITE_STATIC);
      // Indices below 1,000 are each room's first row and store 1. Every later row stores 1,000 ×
      // 1,000 = 1,000,000, the gap between consecutive messages of one room: room-5 receives i=5,
      // 1005, 2005 and so on, which are 1,000 s apart.
      if (i < kRooms) {
        sqlite3_bind_int64(stmt, 13, 1);
      } else {
        sqlite3_bind_int64(stmt, 13, kRooms * kStepMs);
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    exec(db, "COMMIT");
    // Finalize and close are excluded from the timing.
    state.PauseTiming();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  // count multiplied by iterations and divided by elapsed time gives rows per second.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
// One iteration at each size, matching BM_FirstSync.
BENCHMARK(BM_PlainInsert)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
