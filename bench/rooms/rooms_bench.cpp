// Contacts and members, each beside a baseline measured in the same run:
//   contacts: decoding a reply of 5,000 contact records strictly and replacing the stored list
//             in one transaction, vs nlohmann::json::parse of the same body plus prepared
//             INSERTs of the same rows in one transaction through the SQLite C API
//             (goal: at most 2x the baseline);
//   members:  ordering 10,000 members (keys computed once), vs std::stable_sort over keys
//             computed beforehand (goal: under 50 ms; the ratio is the counter to record).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "command/room_member_command.h"
#include "configuration/database.h"
#include "entity/src/im_contact.h"
#include "im_request_client/model/api_result.h"
#include "migration/src/lib.h"
#include "repository/im_contact_repository.h"

namespace {

namespace fs = std::filesystem;
using namespace zephyn;
using entity::im_contact::Model;

// The comma expression turns the console log off during static initialisation, before any
// benchmark runs; the bool exists only to carry that call.
const bool kQuiet = (logging::set_console_enabled(false), true);
constexpr int kContacts = 5000;
constexpr int kMembers = 10000;

// mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer. The destructor
// removes the whole tree with an error_code, so a failed removal does not throw.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zephyn-rooms-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Built once, on first use, and shared by both contact benchmarks. Each record's id, detailId,
// roomId, account and name end in its index, so record 0 is "c0", "d0", "r0", and only records
// after the first get a leading comma.
const std::string& contact_body() {
  static const std::string body = [] {
    std::string out = R"({"success":true,"code":200,"msg":"ok","data":[)";
    for (int i = 0; i < kContacts; ++i) {
      const std::string n = std::to_string(i);
      if (i) out += ',';
      out += R"({"id":"c)" + n + R"(","detailId":"d)" + n + R"(","roomId":"r)" + n +
             R"(","type":1,"hotFlag":0,"top":false,"account":"acc)" + n +
             R"(","operate":1,"remark":"remark","myName":"me","muteNotification":0,"hide":false,)"
             R"("activeTime":1700000000000,"shield":false,"avatar":"https://x/a.png",)"
             R"("name":"Contact )" +
             n +
             R"(","text":"last message text","unreadCount":3,)"
             R"("createTime":1700000000000,"updateTime":1700000000001})";
    }
    return out + "]}";
  }();
  return body;
}

// Any failure to connect or migrate aborts the run, because neither contact benchmark can measure
// anything without the schema.
configuration::DatabaseConnection open_db(const fs::path& dir) {
  auto conn = configuration::connect_database(dir, std::string("bench"));
  if (!conn || !migration::apply_pending_migrations(*conn)) std::abort();
  return std::move(*conn);
}

// Every iteration replaces the stored list for login "bench", so the table holds the same 5,000
// rows after each pass rather than growing.
void BM_DecodeAndStoreContacts(benchmark::State& state) {
  TempDir dir;
  auto db = open_db(dir.path);
  const std::string& body = contact_body();
  for (auto _ : state) {
    auto envelope = model::decode_api_result<std::vector<Model>>(body);
    if (!envelope || !envelope->data) std::abort();
    if (!repository::replace_contacts(db, "bench", *envelope->data)) std::abort();
  }
  // With an iteration-invariant rate, 5,000 is multiplied by the iteration count and divided by
  // the time, giving rows per second.
  state.counters["rows_per_s"] =
      benchmark::Counter(kContacts, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeAndStoreContacts)->Unit(benchmark::kMillisecond)->UseRealTime();

// Any value that is not a string binds NULL, including the null that stands in for a missing key.
// SQLITE_TRANSIENT makes SQLite take its own copy of the text.
void bind_opt_text(sqlite3_stmt* st, int i, const nlohmann::json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st, i);
  }
}
// Booleans bind as 0 or 1, so "top":false stores 0. Integers bind as int64, and anything else
// binds NULL.
void bind_opt_int(sqlite3_stmt* st, int i, const nlohmann::json& v) {
  if (v.is_number_integer()) {
    sqlite3_bind_int64(st, i, v.get<std::int64_t>());
  } else if (v.is_boolean()) {
    sqlite3_bind_int(st, i, v.get<bool>() ? 1 : 0);
  } else {
    sqlite3_bind_null(st, i);
  }
}

// open_db runs only to create the schema. The file is then reopened as db_bench.sqlite without
// SQLITE_OPEN_CREATE, so the open fails unless that file already exists.
void BM_RawParseAndInsertContacts(benchmark::State& state) {
  TempDir dir;
  (void)open_db(dir.path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir.path / "db_bench.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK)
    std::abort();
  const std::string& body = contact_body();
  // kKeys and kText are parallel arrays. Key k goes to placeholder k + 1, and kText[k] chooses
  // text or integer binding; for example, k = 3 ("type") is bound as an integer.
  static const char* kKeys[] = {"id",         "detailId",    "roomId",           "type",
                                "hotFlag",    "top",         "account",          "operate",
                                "remark",     "myName",      "muteNotification", "hide",
                                "activeTime", "shield",      "avatar",           "name",
                                "text",       "unreadCount", "createTime",       "updateTime"};
  static const bool kText[] = {true,  true,  true,  false, false, false, true, false, true,  true,
                               false, false, false, false, true,  true,  true, false, false, false};
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(body);
    // BEGIN and COMMIT put the delete and all 5,000 inserts in one transaction, which matches what
    // the decode-and-store path is measured against.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "DELETE FROM im_contact WHERE login_uid = 'bench'", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO im_contact (id, detail_id, room_id, contact_type, hot_flag, "
                       "top, account, operate, remark, my_name, mute_notification, hide, "
                       "active_time, shield, avatar, contact_name, text, unread_count, "
                       "create_time, update_time, login_uid) VALUES "
                       "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &st, nullptr);
    for (const auto& c : parsed["data"]) {
      for (int k = 0; k < 20; ++k) {
        const auto it = c.find(kKeys[k]);
        // A key missing from a record becomes a null json value, which the bind helpers turn into
        // NULL.
        const nlohmann::json& v = it == c.end() ? nlohmann::json() : *it;
        if (kText[k]) {
          bind_opt_text(st, k + 1, v);
        } else {
          bind_opt_int(st, k + 1, v);
        }
      }
      // Placeholder 21, login_uid, is always "bench", so the delete above clears exactly these
      // rows. The literal outlives the statement, so SQLITE_STATIC is enough.
      sqlite3_bind_text(st, 21, "bench", 5, SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      // Resetting lets the one prepared statement serve every row; each binding is overwritten
      // before the next step.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_close(db);
  state.counters["rows_per_s"] =
      benchmark::Counter(kContacts, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RawParseAndInsertContacts)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<model::RoomMemberResponse> members() {
  // The fixed seed gives both member benchmarks the same list. About 3 in 4 members get a role_id
  // and about 2 in 3 get an active_status; the rest leave them empty. The names mix case and
  // scripts, so lowercasing changes the order.
  std::mt19937 rng(7);
  const char* names[] = {"Ann", "bob", "Émile", "ΟΔΟΣ", "zoe", "Zhang", "李雷", "ivan"};
  std::vector<model::RoomMemberResponse> out(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    auto& m = out[static_cast<std::size_t>(i)];
    m.id = std::to_string(i);
    if (rng() % 4) m.role_id = static_cast<std::int64_t>(rng() % 4);
    if (rng() % 3) m.active_status = static_cast<std::uint8_t>(rng() % 3);
    m.name = std::string(names[rng() % 8]) + std::to_string(rng() % 1000);
  }
  return out;
}

void BM_SortMembers(benchmark::State& state) {
  const auto input = members();
  for (auto _ : state) {
    // The copy falls outside the timed part. Each pass sorts a fresh, unsorted copy, because
    // sorting in place would leave the next pass already sorted.
    state.PauseTiming();
    auto list = input;
    state.ResumeTiming();
    command::sort_room_members(list);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_SortMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StableSortPrecomputedKeys(benchmark::State& state) {
  const auto input = members();
  using Key = std::tuple<bool, std::int64_t, std::uint8_t, std::string>;
  // Tuples compare left to right. Members with a role come first, because !role_id is false for
  // them; then roles ascend. A missing status counts as 255 and sorts after any set one, and
  // lowercased names decide last. For example, role 0 gives (false,0,…), which sorts before no
  // role, (true,0,…).
  std::vector<Key> keys;
  for (const auto& m : input)
    keys.emplace_back(!m.role_id, m.role_id.value_or(0), m.active_status.value_or(255),
                      text::to_lower(m.name));
  for (auto _ : state) {
    state.PauseTiming();
    auto list = keys;
    state.ResumeTiming();
    // stable_sort keeps the generated order among members whose keys are equal.
    std::stable_sort(list.begin(), list.end());
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_StableSortPrecomputedKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
