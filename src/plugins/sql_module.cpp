#include "plugins/sql_module.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/json_write.h"
#include "base/safe_open.h"
#include "plugins/module_args.h"
#include "plugins/serial_queue.h"
#include "shell/app.h"
#include "shell/budget.h"
#include "shell/byte_array.h"
#include "shell/resources.h"

namespace zephyn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::Invocation;

constexpr std::string_view kScheme = "sqlite:";
constexpr int kBusyTimeoutMs = 5000;
// Virtual-machine steps between two looks at the clock: about a microsecond of work.
constexpr int kProgressSteps = 1000;
// Descriptors a loaded database holds: its file, its write-ahead log and the log's index.
constexpr std::uint64_t kDescriptorsPerDatabase = 3;

std::string quote_db(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string invalid_path_text(std::string_view db) {
  return fmt::format("invalid database path {}", quote_db(db));
}

std::string not_loaded_text(std::string_view db) {
  return fmt::format("database {} is not loaded", db);
}

// The file of "sqlite:<relative path>" below the config folder: plain names only, so the
// page can neither leave the folder nor name it through another spelling.
std::optional<fs::path> database_path(std::string_view db) {
  if (!db.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = db.substr(kScheme.size());
  if (rest.empty() || rest.front() == '/' || rest.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path out;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    out /= std::string(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// A link on the way, or something other than a folder where a folder must be.
bool names_a_link(const std::error_code& ec) {
  return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory ||
         ec == std::errc::cross_device_link;
}

// Set by the authorizer of a page connection: what it refused last, and whether the statement
// is running (else being prepared).
struct StatementGuard {
  std::string refused;
  bool running = false;
};

// What a page statement may do beyond its own database: read the schema through the pragmas
// below and nothing else. Other pragmas act on the whole process (heap limits, the temporary
// folder) or on files, some of them while the statement is prepared, so they are refused there,
// as are attaching a file, detaching, and loading an extension.
constexpr std::string_view kAllowedPragmas[] = {
    "foreign_key_list", "index_info", "index_list", "index_xinfo", "table_info", "table_xinfo",
};
// Read, never set: full-text search and R*Tree ask these of the database themselves.
constexpr std::string_view kReadPragmas[] = {"data_version", "page_size"};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int authorize(void* p, int action, const char* first, const char* second, const char*,
              const char*) {
  auto* guard = static_cast<StatementGuard*>(p);
  const std::string_view a = first ? first : "";
  const std::string_view b = second ? second : "";
  switch (action) {
    case SQLITE_PRAGMA:
      // The allowed ones only read; the value given is the table or index they describe.
      for (const std::string_view name : kAllowedPragmas)
        if (same_name(a, name)) return SQLITE_OK;
      for (const std::string_view name : kReadPragmas)
        if (!second && same_name(a, name)) return SQLITE_OK;
      guard->refused = "PRAGMA " + lower(a);
      return SQLITE_DENY;
    case SQLITE_ATTACH:
      // While a statement runs, only VACUUM attaches (its copy, or the file named by INTO).
      guard->refused = guard->running ? "VACUUM" : "ATTACH";
      return SQLITE_DENY;
    case SQLITE_DETACH:
      guard->refused = "DETACH";
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      if (same_name(b, "load_extension")) {
        guard->refused = "load_extension";
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

std::string not_allowed_text(std::string_view what) {
  return fmt::format("statement not allowed: {}", what);
}

struct Connection {
  sqlite3* handle = nullptr;
  ~Connection() {
    if (handle) sqlite3_close_v2(handle);
  }
};

// Creates the file and its folders when missing (folders 0700, the file 0600), refusing a link
// anywhere below the config folder, then opens it in WAL mode. SQLite is asked to refuse a link
// too, for a swap between the check and its own open.
Result<sqlite3*, std::string> open_database(const fs::path& folder, const fs::path& relative,
                                            std::string_view db, StatementGuard* guard) {
  auto failed = [&](std::string_view cause) -> Result<sqlite3*, std::string> {
    return Err(fmt::format("database {} cannot be opened: {}", quote_db(db), cause));
  };
  std::error_code ec;
  if (fs::create_directories(folder, ec))
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return failed(ec.message());
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return failed(ec.message());
  if (relative.has_parent_path()) {
    if (auto made = safe_open::make_folders_beneath(root, relative.parent_path(), 0700); !made) {
      if (names_a_link(made.error())) return Err(invalid_path_text(db));
      return failed(made.error().message());
    }
  }
  {
    auto fd = safe_open::open_without_links(root, relative,
                                            O_RDWR | O_CREAT | O_NOCTTY | O_NONBLOCK, 0600);
    if (!fd) {
      if (names_a_link(fd.error())) return Err(invalid_path_text(db));
      return failed(fd.error().message());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return failed("not a regular file");
  }
  Connection conn;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2((root / relative).c_str(), &conn.handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (conn.handle && sqlite3_extended_errcode(conn.handle) == SQLITE_CANTOPEN_SYMLINK)
      return Err(invalid_path_text(db));
    return failed(conn.handle ? sqlite3_errmsg(conn.handle) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(conn.handle, 1);
  sqlite3_busy_timeout(conn.handle, kBusyTimeoutMs);
  // ATTACH counts as read-only and would open or create any file the page names.
  sqlite3_limit(conn.handle, SQLITE_LIMIT_ATTACHED, 0);
  // No value, and no statement text, larger than a reply may be.
  sqlite3_limit(conn.handle, SQLITE_LIMIT_LENGTH, static_cast<int>(SqlModule::kMaxReplyBytes));
  sqlite3_limit(conn.handle, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(SqlModule::kMaxReplyBytes));
  for (const char* sql : {"PRAGMA journal_mode = WAL", "SELECT count(*) FROM sqlite_master"}) {
    if (sqlite3_exec(conn.handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      return failed(sqlite3_errmsg(conn.handle));
  }
  // The page's statements come after this: each is checked as it is prepared and as it runs.
  sqlite3_set_authorizer(conn.handle, &authorize, guard);
  sqlite3* out = conn.handle;
  conn.handle = nullptr;
  return out;
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

bool only_space(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The one statement of `sql`; text after it may hold nothing but space and comments.
Result<Statement, std::string> prepare_one(sqlite3* db, std::string_view sql,
                                           StatementGuard& guard) {
  if (sql.size() > SqlModule::kMaxReplyBytes) return Err(std::string("the query is too long"));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  guard.refused.clear();
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail) !=
      SQLITE_OK) {
    if (!guard.refused.empty()) return Err(not_allowed_text(guard.refused));
    return Err(std::string(sqlite3_errmsg(db)));
  }
  Statement stmt(raw);
  if (!stmt) return Err(std::string("the query holds no statement"));
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_space(rest)) {
    sqlite3_stmt* next = nullptr;
    const int rc =
        sqlite3_prepare_v3(db, rest.data(), static_cast<int>(rest.size()), 0, &next, nullptr);
    Statement second(next);
    guard.refused.clear();
    if (rc != SQLITE_OK || second)
      return Err(std::string("only one statement may be run at a time"));
  }
  return stmt;
}

// A byte array binds as a blob, the form a blob is read back in; another array or an object
// binds as its JSON text, for the json_* functions.
std::optional<std::string> as_blob(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::string bytes;
  bytes.reserve(value.size());
  for (const auto& b : value) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return std::nullopt;
    bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return bytes;
}

// Values bound in order: "?" and ":name" by place, "?NNN" by its number, "$N" as the Nth value.
// `keep` holds the texts and blobs while the statement runs.
Result<void, std::string> bind_values(sqlite3_stmt* stmt, const json& values,
                                      std::vector<std::string>& keep) {
  const int count = sqlite3_bind_parameter_count(stmt);
  std::vector<std::size_t> slot(static_cast<std::size_t>(count));
  std::size_t needed = 0;
  for (int i = 1; i <= count; ++i) {
    std::size_t index = static_cast<std::size_t>(i - 1);
    if (const char* name = sqlite3_bind_parameter_name(stmt, i); name && name[0] == '$') {
      const std::string_view digits(name + 1);
      if (!digits.empty() && digits.size() < 10 &&
          digits.find_first_not_of("0123456789") == std::string_view::npos) {
        const unsigned long n = std::stoul(std::string(digits));
        if (n > 0) index = n - 1;
      }
    }
    slot[static_cast<std::size_t>(i - 1)] = index;
    needed = std::max(needed, index + 1);
  }
  const std::size_t given = values.is_array() ? values.size() : 0;
  if (needed > given)
    return Err(fmt::format("the query needs {} values but {} were given", needed, given));
  keep.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    const json& v = values[slot[static_cast<std::size_t>(i - 1)]];
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (v.is_boolean()) {
      rc = sqlite3_bind_int(stmt, i, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      rc = sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
    } else if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      rc = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? sqlite3_bind_int64(stmt, i, static_cast<std::int64_t>(u))
               : sqlite3_bind_double(stmt, i, static_cast<double>(u));
    } else if (v.is_number_float()) {
      rc = sqlite3_bind_double(stmt, i, v.get<double>());
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto blob = as_blob(v)) {
      keep.push_back(std::move(*blob));
      rc = sqlite3_bind_blob64(stmt, i, keep.back().data(), keep.back().size(), SQLITE_STATIC);
    } else {
      keep.push_back(zephyn::json::dump(v));
      rc = sqlite3_bind_text64(stmt, i, keep.back().data(), keep.back().size(), SQLITE_STATIC,
                               SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Err(std::string(sqlite3_errstr(rc)));
  }
  return {};
}

// Looks at the clock every so many steps of a statement and stops it once its time is over.
struct Watch {
  const SqlModule::Clock* clock;
  std::chrono::steady_clock::time_point deadline;
  bool expired = false;

  static int check(void* p) {
    auto* w = static_cast<Watch*>(p);
    if ((*w->clock)() >= w->deadline) w->expired = true;
    return w->expired ? 1 : 0;
  }
};

std::string too_large_text() {
  return fmt::format("result larger than {} bytes", SqlModule::kMaxReplyBytes);
}

// Output columns: each distinct name once, where it first appears, holding the value of the
// last column of that name (an object has one member per name).
struct OutColumn {
  std::string key;  // "\"name\":"
  int column;
};

std::vector<OutColumn> out_columns(sqlite3_stmt* stmt) {
  std::vector<OutColumn> out;
  std::vector<std::string> names;
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    std::string s = name ? name : "";
    auto seen = std::find(names.begin(), names.end(), s);
    if (seen != names.end()) {
      out[static_cast<std::size_t>(seen - names.begin())].column = i;
      continue;
    }
    std::string key;
    zephyn::json::write_string(key, s);
    key += ':';
    out.push_back({std::move(key), i});
    names.push_back(std::move(s));
  }
  return out;
}

// Whether `more` bytes still fit in the reply.
bool fits(const std::string& out, std::size_t more) {
  return more <= SqlModule::kMaxReplyBytes && out.size() <= SqlModule::kMaxReplyBytes - more;
}

// Appends one column's value; false when the reply would pass the cap. A text or blob is
// measured as written before it takes any room.
bool append_value(std::string& out, sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      zephyn::json::write_int(out, sqlite3_column_int64(stmt, col));
      return true;
    case SQLITE_FLOAT:
      zephyn::json::write_double(out, sqlite3_column_double(stmt, col));
      return true;
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const std::string_view value(text ? text : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
      if (!fits(out, value.size()) || !fits(out, zephyn::json::string_size(value))) return false;
      zephyn::json::write_string(out, value);
      return true;
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, col));
      const std::string_view value(data ? data : "",
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
      if (!fits(out, value.size()) || !fits(out, shell::byte_array_text_size(value))) return false;
      shell::append_byte_array(out, value);
      return true;
    }
    default:
      out += "null";
      return true;
  }
}

// Runs one statement: the rows as an array of objects, or [rowsAffected, lastInsertId].
shell::InvokeReply run_statement(sqlite3* db, StatementGuard& guard, std::string_view sql,
                                 const json& values, bool read_only,
                                 const SqlModule::Clock& clock) {
  auto stmt = prepare_one(db, sql, guard);
  if (!stmt) return Err(stmt.error());
  if (read_only && !sqlite3_stmt_readonly(stmt->get()))
    return Err(std::string("select runs read-only statements only"));
  std::vector<std::string> keep;
  if (auto bound = bind_values(stmt->get(), values, keep); !bound) return Err(bound.error());

  Watch watch{&clock, clock() + SqlModule::kTimeLimit};
  sqlite3_progress_handler(db, kProgressSteps, &Watch::check, &watch);
  guard.running = true;
  struct Unwatch {
    sqlite3* db;
    StatementGuard& guard;
    ~Unwatch() {
      sqlite3_progress_handler(db, 0, nullptr, nullptr);
      guard.running = false;
    }
  } unwatch{db, guard};

  std::string out = "[";
  std::vector<OutColumn> columns;
  std::size_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    if (!read_only) continue;
    if (rows++ == 0) {
      columns = out_columns(stmt->get());
    } else {
      out += ',';
    }
    out += '{';
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!fits(out, columns[i].key.size() + 1)) return Err(too_large_text());
      if (i != 0) out += ',';
      out += columns[i].key;
      if (!append_value(out, stmt->get(), columns[i].column)) return Err(too_large_text());
    }
    out += '}';
    if (out.size() + 1 > SqlModule::kMaxReplyBytes) return Err(too_large_text());
  }
  if (rc != SQLITE_DONE) {
    if (watch.expired) return Err(std::string("query interrupted after 10 s"));
    if (!guard.refused.empty()) return Err(not_allowed_text(guard.refused));
    return Err(std::string(sqlite3_errmsg(db)));
  }
  if (!read_only) {
    out += std::to_string(sqlite3_changes64(db));
    out += ',';
    out += std::to_string(sqlite3_last_insert_rowid(db));
  }
  out += ']';
  return shell::raw_json(std::move(out));
}

}  // namespace

// One loaded database: its connection, used only by the jobs of its queue.
struct SqlModule::Database {
  std::shared_ptr<plugins::SerialQueue> queue = plugins::SerialQueue::make();
  sqlite3* handle = nullptr;
  std::string open_error;
  StatementGuard guard;  // the authorizer's, for as long as the connection lives
  // The descriptors it holds, taken from the budget of the page that loaded it.
  shell::Budget::Lease descriptors;

  void close() {
    if (handle) sqlite3_close_v2(handle);
    handle = nullptr;
    descriptors.release();
  }
  ~Database() { close(); }
};

SqlModule::SqlModule(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  const auto db = plugins::text<"db">;
  const auto query = plugins::text<"query">;
  commands_.on<&SqlModule::load>("load", this, db)
      .on<&SqlModule::run>("select", this, bind::given(true), db, query)
      .on<&SqlModule::run>("execute", this, bind::given(false), db, query)
      .on<&SqlModule::close>("close", this);
}

SqlModule::~SqlModule() = default;

Result<void, std::string> SqlModule::init(shell::ModuleContext& ctx) {
  if (auto dir = ctx.app().path().app_config_dir()) folder_ = *dir;
  return {};
}

void SqlModule::invoke(shell::App& app, Invocation& inv, std::string_view command) {
  commands_.invoke(app, inv, command);
}

std::size_t SqlModule::loaded_count() const {
  std::lock_guard lock(registry_->mu);
  return registry_->databases.size();
}

void SqlModule::load(std::string db, shell::Call& call) {
  shell::App& app = call.app;
  const Invocation& inv = call.inv;
  auto relative = database_path(db);
  if (!relative) return (void)inv.responder.reject(invalid_path_text(db));
  if (folder_.empty())
    return (void)inv.responder.reject(
        fmt::format("database {} cannot be opened: the config folder is unknown", quote_db(db)));
  const std::shared_ptr<shell::Budget> budget =
      app.resources(inv.webview_label).budgets().descriptors;
  std::shared_ptr<Database> database;
  bool opening = false;
  {
    std::lock_guard lock(registry_->mu);
    auto& databases = registry_->databases;
    auto it = databases.find(db);
    if (it == databases.end()) {
      auto lease = budget->try_take(kDescriptorsPerDatabase);
      if (!lease)
        return (void)inv.responder.reject(shell::too_many_resources_text(budget->limit()));
      it = databases.emplace(db, std::make_shared<Database>()).first;
      it->second->descriptors = std::move(*lease);
      opening = true;
    }
    database = it->second;
  }
  if (opening) {
    // A failed open leaves the map, so that a later load tries again.
    auto open = [registry = registry_, database, key = db, relative = std::move(*relative),
                 folder = folder_] {
      auto opened = open_database(folder, relative, key, &database->guard);
      if (opened) {
        database->handle = *opened;
        return;
      }
      database->open_error = opened.error();
      database->descriptors.release();
      std::lock_guard lock(registry->mu);
      auto& databases = registry->databases;
      if (auto it = databases.find(key); it != databases.end() && it->second == database)
        databases.erase(it);
    };
    database->queue->post(app.runtime(), std::move(open));
  }
  auto reply = [database, key = db, responder = inv.responder] {
    if (database->handle) return (void)responder.resolve(key);
    responder.reject(database->open_error.empty() ? not_loaded_text(key) : database->open_error);
  };
  database->queue->post(app.runtime(), std::move(reply));
}

void SqlModule::run(bool read_only, std::string db, std::string query, shell::Call& call) {
  shell::App& app = call.app;
  Invocation& inv = call.inv;
  nlohmann::json values = nlohmann::json::array();
  if (auto it = inv.args.find("values"); it != inv.args.end() && !it->is_null()) {
    if (!it->is_array())
      return (void)inv.responder.reject(
          fmt::format("invalid args `values` for command `{}`: expected an array", inv.command));
    values = std::move(*it);
  }
  std::shared_ptr<Database> database;
  {
    std::lock_guard lock(registry_->mu);
    auto& databases = registry_->databases;
    if (auto it = databases.find(db); it != databases.end()) database = it->second;
  }
  if (!database) return (void)inv.responder.reject(not_loaded_text(db));
  auto job = [database, key = db, query = std::move(query), values = std::move(values), read_only,
              clock = clock_, responder = inv.responder] {
    if (!database->handle) return (void)responder.reject(not_loaded_text(key));
    responder.reply(
        run_statement(database->handle, database->guard, query, values, read_only, clock));
  };
  database->queue->post(app.runtime(), std::move(job));
}

void SqlModule::close(shell::Call& call) {
  shell::App& app = call.app;
  const Invocation& inv = call.inv;
  std::vector<std::shared_ptr<Database>> closing;
  {
    std::lock_guard lock(registry_->mu);
    auto& databases = registry_->databases;
    auto it = inv.args.find("db");
    if (it != inv.args.end() && !it->is_null()) {
      if (!it->is_string())
        return (void)inv.responder.reject(
            fmt::format("invalid args `db` for command `{}`: expected a string", inv.command));
      auto found = databases.find(it->get_ref<const std::string&>());
      if (found == databases.end())
        return (void)inv.responder.reject(not_loaded_text(it->get_ref<const std::string&>()));
      closing.push_back(found->second);
      databases.erase(found);
    } else {
      for (auto& [key, database] : databases) closing.push_back(database);
      databases.clear();
    }
  }
  if (closing.empty()) return (void)inv.responder.resolve(true);
  // Each closes after the statements queued before; the reply waits for the last of them.
  auto left = std::make_shared<std::atomic<std::size_t>>(closing.size());
  for (auto& database : closing) {
    auto job = [database, left, responder = inv.responder] {
      database->close();
      if (left->fetch_sub(1) == 1) responder.resolve(true);
    };
    database->queue->post(app.runtime(), std::move(job));
  }
}

}  // namespace zephyn
